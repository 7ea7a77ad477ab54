/*
 * Exercises the dump copy, the fingerprint comparison and the importer's single steps on real
 * files in a temporary directory, with no engine or database server. Free space comes from a fake
 * whose hook lets a test act in the middle of a copy. The importer tests pass one run from step to
 * step, as each step reads what the earlier ones left in it, and compare the report on disk and a
 * log of host calls after them. The log is compared as a whole list, so an extra, missing or
 * reordered call fails the test.
 */
#include "internal/dbimport/import_pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"

#include "tests/support/context.h"
#include "tests/support/tempdir.h"

namespace vqx::dbimport {
namespace {

namespace fs = std::filesystem;

// Plenty of room, and a hook run at each question (the 16 MiB boundaries of
// the space writer among them).
struct HookedSpace : servicefiles::FileSystemSpace {
  // Empty unless a test sets it; query then just answers. It runs inside the copy, on the same
  // thread, so what it does to the files happens between two writes.
  std::function<void()> onAsk;
  // With a block size of 1, the available blocks are the free bytes: 1 << 40 is 1 TiB, far above
  // what a test writes.
  Result<struct statfs> query(const std::string&) const override {
    if (onAsk) onAsk();
    struct statfs st {};
    st.f_bsize = 1;
    st.f_bavail = 1ull << 40;
    return st;
  }
};

class ImportDumpCopy : public ::testing::Test {
 protected:
  // Makes the target's directory beforehand and gives the dump mode 0600, so that a test starts
  // from a copy that succeeds and spoils one condition at a time.
  void SetUp() override {
    fs::create_directories(dir.sub("root/services/x/import"));
    fs::create_directories(dir.sub("dumps"));
    dump = dir.sub("dumps/shop.dump");
    testing::writeFile(dump, "PGDMP archive");
    ::chmod(dump.c_str(), 0600);
  }
  // Folds the outcome into one string, "ok" or the error's message, so a test pins which rule
  // refused the file. An empty root stands for the fixture's own data root.
  std::string copy(const std::string& from, const std::string& root = "") {
    auto st = copyImportDump(testing::background(), from, target, root.empty() ? dir.sub("root") : root, space);
    return st ? "ok" : st.error().message;
  }
  testing::TempDir dir;
  HookedSpace space;
  std::string dump;
  // Initialised from dir, so it must stay declared after it: members are initialised in
  // declaration order.
  std::string target = dir.sub("root/services/x/import/shop.dump");
};

TEST_F(ImportDumpCopy, CopiesAnOwnedPrivateFileOnly) {
  EXPECT_EQ(copy(dump), "ok");
  EXPECT_EQ(testing::readFile(target), "PGDMP archive");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(copy(dump), "ok");  // the target exists
  EXPECT_EQ(testing::readFile(target), "PGDMP archive");
  // Frees the name again. The refusals below must leave nothing at the target, or the last copy of
  // this test would fail on an existing file.
  fs::remove(target);

  ::chmod(dump.c_str(), 0640);
  EXPECT_EQ(copy(dump), "dump contains private data; restrict its permissions to 0600 before importing");
  ::chmod(dump.c_str(), 0600);
  // First a link in a directory of the path, then one as the last component: both are refused with
  // the same message.
  fs::create_directory_symlink(dir.sub("dumps"), dir.sub("linked"));
  EXPECT_EQ(copy(dir.sub("linked/shop.dump")), "dump paths may not traverse symbolic links");
  fs::create_symlink(dump, dir.sub("dumps/link.dump"));
  EXPECT_EQ(copy(dir.sub("dumps/link.dump")), "dump paths may not traverse symbolic links");
  // The second name raises the link count of the dump itself to 2, so the original path is refused
  // too. It is removed afterwards to keep the later cases from failing for this reason.
  fs::create_hard_link(dump, dir.sub("dumps/second.dump"));
  EXPECT_EQ(copy(dump), "database files must be owned regular files without symlinks, hardlinks or external "
                        "tablespaces");
  fs::remove(dir.sub("dumps/second.dump"));
  EXPECT_EQ(copy(dir.sub("dumps")), "dump must be an owned regular file");
  const std::string kInside = "select a dump outside the VQX data directory";
  testing::writeFile(dir.sub("root/in.dump"), "x");
  EXPECT_EQ(copy(dir.sub("root/in.dump")), kInside);
  // Containment is checked both ways and on the paths, as this root lies below a regular file and
  // cannot exist.
  EXPECT_EQ(copy(dump, dir.sub("dumps/shop.dump/root")), kInside);  // a dump containing the root
  EXPECT_EQ(copy(dump, dir.sub("dumps")), kInside);
  // As plain text ".../dump" is a prefix of ".../dumps/shop.dump", so a comparison without regard
  // to path separators would refuse this one.
  EXPECT_EQ(copy(dump, dir.sub("dump")), "ok");  // a shared prefix is no containment
  EXPECT_FALSE(fs::exists(dir.sub("root/services/x/import/in.dump")));
}

TEST_F(ImportDumpCopy, ADumpAppendedToWhileCopiedIsRefused) {
  // 100 bytes past 16 MiB, so the copy crosses one boundary of the space writer and asks for the
  // space again with data already written.
  testing::writeFile(dump, std::string((16 << 20) + 100, 'd'));
  ::chmod(dump.c_str(), 0600);
  int asked = 0;
  space.onAsk = [&] {
    if (++asked == 2) {  // the first is the space check before the copy
      int fd = ::open(dump.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "more", 4), 4);
      ::close(fd);
    }
  };
  EXPECT_EQ(copy(dump), "dump changed while copying");
  // Proves that the hook got as far as the append, so the refusal above is not due to something
  // else.
  EXPECT_GE(asked, 2);
}

// Starts from equal tables and varies one thing at a time: a row count, an additional database,
// and the case of a database name.
TEST(ImportFingerprintTables, EqualOnlyWhenEveryValueIs) {
  ImportFingerprint a{"s", {{"public", "t", 2, "h"}}, "q", "l"};
  auto b = a;
  EXPECT_TRUE(sameImportFingerprints({{"shop", a}}, {{"shop", b}}));
  b.tables[0].rows = 3;
  EXPECT_FALSE(sameImportFingerprints({{"shop", a}}, {{"shop", b}}));
  EXPECT_FALSE(sameImportFingerprints({{"shop", a}}, {{"shop", a}, {"blog", a}}));
  EXPECT_FALSE(sameImportFingerprints({{"shop", a}}, {{"Shop", a}}));
}

// The importer's steps one at a time, over a host that records what it was
// asked and a data root of a temporary directory. The source is a dump, so
// no database server is needed.
class ImporterSteps : public ::testing::Test {
 protected:
  // Sets only the hooks these tests reach; catalog, initialize and credentials stay unset, so a
  // step that went on to use them would not end as expected.
  void SetUp() override {
    fs::create_directories(dir.sub("dumps"));
    dump = dir.sub("dumps/shop.dump");
    testing::writeFile(dump, "PGDMP archive");
    host.root = dir.sub("root");
    host.space = &space;
    host.step = [this](std::string_view step) { calls.push_back("step " + std::string(step)); };
    host.stopEngine = [this](const std::string& id) -> Status {
      calls.push_back("stop " + id);
      return {};
    };
    host.boundPackage = [this](const workspace::Service&) -> Result<catalog::InstalledPackage> {
      return catalog::InstalledPackage{.dir = dir.sub("root/packages/p")};
    };
    host.freePort = []() -> Result<int> { return 15433; };
    // Logs the call and then fails, which ends verify at the start of the engine, before anything
    // would have to be restored.
    host.startAs = [this](const core::Context&, const std::string& id, const workspace::Service& s) -> Status {
      calls.push_back("start " + id + " on " + std::to_string(s.port));
      return core::fail("engine did not become ready");
    };
    // Answers that the name is taken for whatever it is asked, which makes prepare stop at its
    // conflict check.
    host.nameOrPortTaken = [](const workspace::State&, const workspace::Service&) { return true; };
    host.registerService = [this](const core::Context&, const workspace::Service& s, std::string_view conflict) {
      calls.push_back("register " + s.name + ": " + std::string(conflict));
      return Status{};
    };
    request.kind = "postgresql";
    request.name = "shop-copy";
    request.dump = dump;
    request.databases = {"shop"};
    service.id = "0123456789abcdef0123";
    service.name = "shop-copy";
    service.kind = "postgresql";
    fs::create_directories(dir.sub("root/services/" + service.id));
    fs::permissions(dir.sub("root"), fs::perms::owner_all);
    fs::permissions(dir.sub("root/services"), fs::perms::owner_all);
    fs::permissions(dir.sub("root/services/" + service.id), fs::perms::owner_all);
  }
  // Parses the file afresh at each call, so the checks see what was written to disk and not the
  // report held in the run.
  nlohmann::json report(const ImportRun& run) { return nlohmann::json::parse(testing::readFile(run.reportPath)); }

  testing::TempDir dir;
  HookedSpace space;
  // Each test copies it into its Importer, so hooks must be set before that; the copies still log
  // into this fixture's calls through the captured pointer.
  Host host;
  std::vector<std::string> calls;
  std::string dump;
  ImportRequest request;
  workspace::Service service;
};

TEST_F(ImporterSteps, ValidateAndPrepareRefuseBeforeWritingAnything) {
  Importer importer(host);
  auto invalid = importer.validate({{"kind", "redis"}});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("logical import supports MySQL and PostgreSQL"));
  // A taken name stops the preparation before the catalog (unset here) is
  // asked; a missing workspace.json is the empty state.
  workspace::Service prepared;
  auto st = importer.prepare(testing::background(), request, prepared);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "a managed service already uses that target name or port");
  // The record gets its id as soon as one exists, so an empty id shows that the refusal came
  // before that point.
  EXPECT_TRUE(prepared.id.empty());
}

TEST_F(ImporterSteps, TheReportGrowsWithEachStepAndAFailureStopsTheInstance) {
  Importer importer(host);
  auto run = importer.begin(request, service);
  EXPECT_EQ(run.dir, fs::absolute(dir.sub("root/services/" + service.id)).string());
  EXPECT_EQ(run.processID, "import-" + service.id);
  EXPECT_FALSE(fs::exists(run.reportPath));

  ASSERT_TRUE(importer.inspectSource(testing::background(), run));
  // The first report is written before the databases are known.
  auto first = report(run);
  EXPECT_EQ(first["status"], "preparing");
  EXPECT_FALSE(first.contains("databases"));
  // The exact count also catches a member written too early that no check names.
  EXPECT_EQ(first.size(), 7u) << first.dump();
  EXPECT_EQ(run.names, (std::vector<std::string>{"shop"}));
  EXPECT_TRUE(fs::is_directory(run.importDir));

  ASSERT_TRUE(importer.copyDatabase(testing::background(), run, "shop"));
  EXPECT_EQ(testing::readFile(run.importDir + "/shop.dump"), "PGDMP archive");
  catalog::Sha256 hash;
  // 13 is the length of "PGDMP archive", 5 + 1 + 7 characters; the expected digest is computed
  // here from the text and not taken from the copy.
  hash.update("PGDMP archive", 13);
  ASSERT_TRUE(run.dumps.contains("shop"));
  EXPECT_EQ(run.dumps["shop"].bytes, 13u);
  EXPECT_EQ(run.dumps["shop"].sha256, hash.hex());
  EXPECT_FALSE(report(run).contains("dumps"));  // recorded once verified

  // The temporary instance starts on the host's fresh port; its failure is
  // the step's, and the failure after it stops the instance.
  auto st = importer.verify(testing::background(), run);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "engine did not become ready");
  // Set even though the start failed, since a failed start may leave something running; fail
  // relies on this flag to know that it has to stop the instance.
  EXPECT_TRUE(run.instance);
  auto error = importer.fail(run, st.error());
  EXPECT_EQ(error.message, "import failed: engine did not become ready. The source is unchanged; unpublished target "
                           "data is retained at " + run.dir);
  EXPECT_EQ(calls, (std::vector<std::string>{"start import-" + service.id + " on 15433", "stop import-" + service.id}));
  auto failed = report(run);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["databases"], nlohmann::json::array({"shop"}));
  // The report carries a fixed sentence, while the engine's own message goes only into the error
  // returned to the caller.
  EXPECT_EQ(failed["failure"], "Import did not complete. Source data and the unpublished target were retained.");
  EXPECT_EQ(failed["sourceUntouched"], true);
  EXPECT_EQ(failed["sourceAccountsCopied"], false);
}

TEST_F(ImporterSteps, RegistrationFollowsTheFlushAndNotAnEndedRequest) {
  Importer importer(host);
  auto run = importer.begin(request, service);
  ASSERT_TRUE(importer.registerImport(testing::background(), run));
  EXPECT_EQ(calls, (std::vector<std::string>{"step flushed",
                                             "register shop-copy: target name or port was registered while importing"}));
  calls.clear();
  // Cancelled before the call: the directories are still flushed and the step is announced, but
  // the context is checked before registerService, so the service stays unregistered and the
  // context's own error comes back.
  auto [ctx, cancel] = core::Context::withCancel(testing::background());
  cancel();
  auto st = importer.registerImport(ctx, run);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, ctx.err().message);
  EXPECT_EQ(calls, (std::vector<std::string>{"step flushed"}));

  // Set by hand because verify did not run here; result is static and builds the reply from the
  // run alone, with the service's name in the command.
  run.report.status = "verified";
  auto result = Importer::result(run);
  EXPECT_EQ(result.credentialsCommand, "vqx service env shop-copy");
  EXPECT_EQ(result.report, run.reportPath);
}

}  // namespace
}  // namespace vqx::dbimport
