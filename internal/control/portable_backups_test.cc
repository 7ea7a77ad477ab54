/*
 * Checks the rules for where a portable backup may be written and read from, and the JSON form of
 * its record. The path tests run tables of paths against a temporary data root and compare error
 * texts, with an empty text standing for success. No test carries an export or import through: the
 * import calls stop at the source path or at its bundle document.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/portable_backups.h"
#include "internal/core/text.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

namespace fs = std::filesystem;
using testing::message;

// Prepares one entry for each rule: an existing directory, a dangling link, a link to a real
// directory, a plain file and parents with different modes. The destinations themselves are only
// judged.
TEST(ExportDestination, OnlyANewDirectoryOutsideTheDataRootUnderSafeParents) {
  testing::TempDir dir;
  const auto root = dir.sub("data");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.sub("exists").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("nowhere", dir.sub("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.sub("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.sub("real").c_str(), dir.sub("link").c_str()), 0);
  testing::writeFile(dir.sub("file"), "x");
  // The mode is set by chmod because mkdir's is cut by the umask: with 022, 0775 would become 0755
  // and the directory would no longer be writable by its group.
  for (auto [name, mode] : {std::pair{"shared", 0775}, {"open", 0757}, {"sticky", 01777}}) {
    ASSERT_EQ(::mkdir(dir.sub(name).c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.sub(name).c_str(), mode), 0);
  }

  const std::string outside = "choose a new absolute export directory outside VQX's data root";
  const std::string exists = "export destination already exists; it was left untouched";
  const std::string link = "export destination may not traverse symbolic links";
  struct Case {
    std::string destination, error;
  };
  // The first group fails on the text alone: a doubled slash, a trailing slash and ".." all differ
  // from their clean form. dir.path() is refused for containing the data root, not for lying
  // inside it.
  std::vector<Case> cases{
      {"", outside},
      {"relative/new", outside},
      {"/", outside},
      {dir.sub("a/../new"), outside},
      {"/" + dir.sub("new"), outside},
      {dir.sub("new/"), outside},
      {root, outside},
      {root + "/inside", outside},
      {dir.path(), outside},
      {dir.sub("exists"), exists},
      {dir.sub("dangling"), exists},
      {dir.sub("link/new"), link},
      // Below a file the look-up fails with another error than "missing".
      {dir.sub("file/new"), exists},
      {dir.sub("shared/new"), "export parent is writable by another account"},
      {dir.sub("open/new"), "export parent is writable by another account"},
      {dir.sub("missing/new"), "lstat " + dir.sub("missing") + ": no such file or directory"},
      {dir.sub("sticky/new"), ""},
      {dir.sub("new"), ""},
      // Sticky, world-writable and root's: the system's temporary directory.
      {"/tmp/vqx-export-" + std::to_string(::getpid()), ""},
  };
  // The directory that holds this account's home belongs to root and has
  // no sticky bit.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // For root the parent would belong to this account and the expected error would not come. With a
  // HOME of "/home/user" the path tried is "/home/vqx-export-new".
  if (::geteuid() != 0 && !home.empty()) {
    cases.push_back({core::joinPath(core::dirName(home), "vqx-export-new"), "export parent must belong to this account"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(message(exportDestination(c.destination, root)), c.error) << c.destination;
    if (c.error.empty()) {
      // An accepted destination must still be absent afterwards: the check creates nothing.
      EXPECT_FALSE(fs::exists(c.destination)) << c.destination;
    }
  }
}

// The listed sources are empty, relative, not clean, or overlap the data root in either direction.
// They all give the same error, which comes before anything in the source is read.
TEST(ImportSource, OnlyAnAbsoluteDirectoryApartFromTheDataRoot) {
  testing::TempDir dir;
  const auto root = dir.sub("data");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  auto manager = Manager::create(root);
  for (const auto& source : std::vector<std::string>{"", "relative", dir.sub("a/../b"), dir.sub("b/"), root,
                                                      root + "/portable", dir.path(), "/"}) {
    EXPECT_EQ(message(importPortableBackup(*manager, core::Context::background(), {{"source", source}})),
              "choose a separate absolute portable-backup directory")
        << source;
  }
  // A bundle description nested past what any reader builds, in a member
  // the import never reads.
  const auto portable = dir.sub("portable");
  // The directory must exist and pass the checks on the source, or the import would stop before it
  // reaches the document.
  ASSERT_EQ(::mkdir(portable.c_str(), 0700), 0);
  // The brackets are balanced, so the text is well-formed JSON and only its depth can be the
  // reason for the refusal. The error comes from reading the document, before its members are
  // matched with the record.
  testing::writeFile(core::joinPath(portable, std::string(kBundleFile)),
                     R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_EQ(message(importPortableBackup(*manager, core::Context::background(), {{"source", portable}})),
            "JSON nesting is too deep");
}

// Encodes a record, reads it back, and then spoils one thing at a time.
TEST(PortableBundle, RoundTripsAndRefusesAnythingItCannotImport) {
  const PortableBackup bundle{.serviceID = std::string(32, 'a'),
                              .backupID = std::string(32, 'b'),
                              .kind = "redis",
                              .packageID = "redis-7.0.14-linux-amd64",
                              .manifestSHA256 = std::string(64, 'c')};
  const auto json = toJson(bundle);
  // The exact text fixes the order of the members and also the defaults for schemaVersion, format
  // and architecture, which the initialiser above leaves out.
  EXPECT_EQ(core::dumpCompact(json),
            "{\"schemaVersion\":1,\"format\":\"vqx-private-service-backup\",\"serviceID\":\"" + std::string(32, 'a') +
                "\",\"backupID\":\"" + std::string(32, 'b') +
                "\",\"kind\":\"redis\",\"packageID\":\"redis-7.0.14-linux-amd64\",\"architecture\":\"amd64\","
                "\"manifestSHA256\":\"" + std::string(64, 'c') + "\"}");
  auto back = portableBackupFromJson(json);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, bundle);

  using Edit = std::function<void(core::Json&)>;
  // Each edit works on a fresh copy, so a refusal can have only one cause. "1" has the right digit
  // but the wrong type, and 31 characters are one short. Erasing architecture must fail although
  // the struct defaults to amd64, because the reader starts that member empty.
  for (const auto& edit : std::vector<Edit>{
           [](core::Json& j) { j["architecture"] = "arm64"; },
           [](core::Json& j) { j.erase("architecture"); },
           [](core::Json& j) { j["schemaVersion"] = 2; },
           [](core::Json& j) { j["schemaVersion"] = "1"; },
           [](core::Json& j) { j.erase("format"); },
           [](core::Json& j) { j["format"] = "vqx-backup"; },
           [](core::Json& j) { j["serviceID"] = "../x"; },
           [](core::Json& j) { j["backupID"] = std::string(32, 'B'); },
           [](core::Json& j) { j["backupID"] = std::string(31, 'b'); },
           [](core::Json& j) { j["packageID"] = ""; },
           [](core::Json& j) { j = core::Json::array(); },
       }) {
    auto changed = json;
    edit(changed);
    EXPECT_EQ(message(portableBackupFromJson(changed)), "invalid backup bundle or different CPU architecture")
        << changed.dump();
  }
}

}  // namespace
}  // namespace vqx::control
