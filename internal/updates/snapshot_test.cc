/*
 * Tests how update planning gathers its input: the runtime version pinned by a site's project, the
 * identity of the running executable, and the snapshot of workspace, web and daemon state. The pin
 * and executable tests work on small file trees in temporary directories. The equality test
 * changes one detail at a time in a hand-built snapshot, because sameUpdateSnapshot has to notice
 * each of them. The last tests call snapshotUpdates itself, first on a data root that does not
 * exist, then on one with an installed Redis package and a fake daemon answering its requests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "internal/updates/plan.h"
#include "internal/catalog/client.h"
#include "internal/catalog/sha256.h"
#include "internal/core/context.h"
#include "internal/catalog/install.h"
#include "internal/control/protocol.h"
#include "internal/runtimes/small_catalog_test.h"
#include "internal/workspace/workspace.h"
#include "tests/support/fake_daemon.h"
#include "tests/support/tempdir.h"

namespace vqx::updates {
namespace {

using testing::TempDir;
using testing::writeFile;

// Each row places at most one pin file and sets the site root to app/public, so the row with
// app/.php-version passes only if the lookup climbs to the parent. Exactly one of want and error
// is meaningful; both empty means that finding no pin is a success with an empty string.
TEST(UpdatePin, NearestPinFileDecidesAndUnsafeOnesFailTheSnapshot) {
  struct Row {
    std::string name;
    std::string kind;
    std::string file;     // relative to the temporary directory; "" for none
    std::string content;
    unsigned mode;
    std::string want;     // the pin
    std::string error;    // or the error
  };
  // Surrounding blanks are trimmed but a leading v stays: " 8.3 \n" yields "8.3", while "v8.3.5\n"
  // yields "v8.3.5". The same text 8.4.0RC1 is accepted for php and refused for node, so the
  // site's kind takes part in the check. The 129-byte row gets the size error rather than the one
  // for an invalid pin.
  const std::vector<Row> rows = {
      {"no pin anywhere below the directory", "php", "", "", 0600, "", ""},
      {"pin in the root", "php", "app/public/.php-version", " 8.3 \n", 0600, "8.3", ""},
      {"parent's pin", "php", "app/.php-version", "v8.3.5\n", 0600, "v8.3.5", ""},
      {"php pre-release", "php", "app/.php-version", "8.4.0RC1", 0600, "8.4.0RC1", ""},
      {"node with v", "node", "app/.node-version", "v22\n", 0600, "v22", ""},
      {"pre-release is php only", "node", "app/.node-version", "8.4.0RC1", 0600, "", "invalid project runtime pin"},
      {"words", "php", "app/.php-version", "latest", 0600, "", "invalid project runtime pin"},
      {"group writable", "php", "app/.php-version", "8.3", 0664, "",
       "unsafe project runtime pin; leave it unchanged and inspect its ownership"},
      {"129 bytes", "php", "app/.php-version", std::string(129, '8'), 0600, "", "oversized project runtime pin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row keeps one row's pin file from being found by the next.
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.sub("app").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.sub("app/public").c_str(), 0700), 0);
    if (!row.file.empty()) {
      writeFile(dir.sub(row.file), row.content, row.mode);
      // The mode given at creation is subject to the umask, which would commonly turn 0664 into
      // 0644 and hide the group-writable case; chmod sets the exact bits.
      ASSERT_EQ(::chmod(dir.sub(row.file).c_str(), row.mode), 0);
    }
    web::Site site;
    site.kind = row.kind;
    site.root = dir.sub("app/public");
    auto pin = projectUpdatePin(site);
    if (!row.error.empty()) {
      ASSERT_FALSE(pin);
      EXPECT_EQ(pin.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(pin) << pin.error().message;
    EXPECT_EQ(*pin, row.want);
  }
}

// The link's target holds a valid pin, so a lookup that followed it would succeed with 8.3. ELOOP
// shows that the link itself stopped the read and that the system's error code reaches the caller.
TEST(UpdatePin, LinkIsRefusedWithTheOpenError) {
  TempDir dir;
  writeFile(dir.sub("elsewhere"), "8.3");
  ASSERT_EQ(::symlink(dir.sub("elsewhere").c_str(), dir.sub(".php-version").c_str()), 0);
  web::Site site;
  site.kind = "php";
  site.root = dir.path();
  auto pin = projectUpdatePin(site);
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().code, ELOOP);
}

// The identity joins inode and device with a digest of the content, so it can tell a replaced file
// from one rewritten in place. The expected values come from an independent stat and from hashing
// the same literal.
TEST(UpdateExecutable, IdentityIsTheFileAndItsDigest) {
  TempDir dir;
  writeFile(dir.sub("vqx"), "program bytes", 0700);
  auto identity = updateExecutableIdentity(dir.sub("vqx"));
  ASSERT_TRUE(identity) << identity.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("vqx").c_str(), &st), 0);
  EXPECT_EQ(identity->inode, st.st_ino);
  EXPECT_EQ(identity->device, st.st_dev);
  EXPECT_EQ(identity->sha256, catalog::sha256Hex("program bytes"));

  auto directory = updateExecutableIdentity(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "VQX executable is not a bounded regular file");
  // The link points at the very file accepted above, so the refusal can only come from the link.
  ASSERT_EQ(::symlink(dir.sub("vqx").c_str(), dir.sub("link").c_str()), 0);
  EXPECT_FALSE(updateExecutableIdentity(dir.sub("link")));
}

// Builds a snapshot with several optional parts filled. Each call allocates its own envelope, so
// two results are equal only if sameUpdateSnapshot compares the envelope text and not the shared
// pointers.
UpdateSnapshot richSnapshot() {
  UpdateSnapshot s;
  s.state.runtimes = {{"php-8.3.6", "php", "8.3.6", "8.3"}};
  catalog::Package p;
  p.id = "php-8.3.6";
  p.kind = "php";
  p.version = "8.3.6";
  p.compatibilityLine = "8.3";
  p.envelope = std::make_shared<const std::string>("{\"payload\":\"abc\"}");
  s.packages[p.id] = p;
  web::State web;
  web::Site site;
  site.id = std::string(32, 'a');
  site.memoryLimit = "256M";
  web.sites = {site};
  s.web = web;
  s.workerRunning[site.id] = true;
  s.helpers["php/8.3"] = {{"task shop.test queue", "php-8.3.6"}};
  return s;
}

// The first check guards the rest: if two untouched snapshots already differed, every row below
// would pass without proving anything.
TEST(UpdateSnapshotEquality, AnyChangeOfWhatThePlanReadIsSeen) {
  EXPECT_TRUE(sameUpdateSnapshot(richSnapshot(), richSnapshot()));
  const std::vector<std::pair<std::string, std::function<void(UpdateSnapshot&)>>> changes = {
      {"envelope byte",
       [](UpdateSnapshot& s) {
         // The envelope is shared as const, so the change swaps in a new string rather than
         // editing the old one. Only one letter differs, abc against abd, and the length stays the
         // same.
         s.packages.begin()->second.envelope = std::make_shared<const std::string>("{\"payload\":\"abd\"}");
       }},
      {"memory limit", [](UpdateSnapshot& s) { s.web->sites[0].memoryLimit = "512M"; }},
      {"worker stopped", [](UpdateSnapshot& s) { s.workerRunning.begin()->second = false; }},
      {"helper started", [](UpdateSnapshot& s) { s.helpers["php/8.3"].push_back({"share shop.test", "php-8.3.6"}); }},
      {"composer appeared", [](UpdateSnapshot& s) { s.composer = devtools::ComposerRelease{}; }},
      {"service answer", [](UpdateSnapshot& s) { s.services["x"].error = "VQX is not running"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Starting again from a fresh snapshot leaves exactly one difference per row, so a failure
    // names the detail that the comparison missed.
    UpdateSnapshot changed = richSnapshot();
    change(changed);
    EXPECT_FALSE(sameUpdateSnapshot(richSnapshot(), changed));
  }
}

TEST(UpdateSnapshot, MissingDataRootReadsAsEmptyAndCreatesNothing) {
  TempDir dir;
  const std::string root = dir.sub("data");
  auto snapshot = snapshotUpdates(core::Context::background(), root, catalog::defaultClient());
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_TRUE(snapshot->state.runtimes.empty());
  EXPECT_FALSE(snapshot->web.has_value());
  EXPECT_FALSE(snapshot->composer.has_value());
  EXPECT_TRUE(sameUpdateSnapshot(*snapshot, *snapshotUpdates(core::Context::background(), root,
                                                              catalog::defaultClient())));
  struct stat st {};
  // lstat must still fail after two snapshots, which proves that reading does not create the data
  // root as a side effect.
  EXPECT_NE(::lstat(root.c_str(), &st), 0);
}

}  // namespace
}  // namespace vqx::updates

namespace vqx::updates {
namespace {

// A data root with one registered Redis service on an installed package.
struct ServiceRoot {
  runtimes::SmallCatalog catalog;
  TempDir dir;
  // Members are initialised in declaration order, so dir has to stay above root, whose initialiser
  // uses it.
  std::string root = dir.sub("data");
  catalog::Client client;
  workspace::Service service;

  // The order matters: the package is published before the client fetches the manifest, and
  // installed before the saved state names it. The checks are EXPECT because the ASSERT macros
  // return from the function, which a constructor does not allow.
  ServiceRoot() {
    auto redis = catalog.add("redis", "7.0.14", "7.0");
    catalog.publish();
    client = catalog.client();
    EXPECT_TRUE(workspace::ensure(root));
    auto manifest = client.fetch(core::Context::background(), false);
    EXPECT_TRUE(manifest) << manifest.error().message;
    for (const auto& p : manifest->packages) {
      if (p.id != redis.id) continue;
      auto installed = catalog::install(client, core::Context::background(), root, p);
      EXPECT_TRUE(installed) << installed.error().message;
    }
    service = {std::string(32, 'c'), "cache", "redis", redis.id, "7.0.14", "7.0", 6390};
    workspace::State state;
    state.services = {service};
    EXPECT_TRUE(workspace::save(root, state));
  }
  Result<UpdateSnapshot> snapshot() { return snapshotUpdates(core::Context::background(), root, client); }
};

// Without a daemon the snapshot still succeeds and the service entry carries the not-running text.
// The rows then cover what a daemon may answer, each time as data in the service entry and not as
// a failed snapshot.
TEST(UpdateSnapshot, DaemonAnswersFillTheServiceReadinessAndNeverFailIt) {
  ServiceRoot host;
  auto alone = host.snapshot();
  ASSERT_TRUE(alone) << alone.error().message;
  EXPECT_EQ(alone->packages.size(), 1u);
  EXPECT_EQ(alone->services.at(host.service.id).error, std::string(control::kNotRunning));

  struct Row {
    std::string name;
    std::string info;  // the services.info reply data
    bool checkRefused;
    UpdateServiceStatus want;
    std::size_t requests;
  };
  // A service that needs recovery stops after one request, with its status left empty although the
  // daemon said stopped. Otherwise a second request asks about the update: its answer supplies the
  // ready flag and package id, and a refusal keeps the status running and stores the refusal text
  // as the error.
  const std::vector<Row> rows = {
      {"recovery required", R"({"status":"stopped","recoveryRequired":true})", false,
       {"", false, "", "Finish service recover before updating this service."}, 1},
      {"ready", R"({"status":"recovering","recoveryRequired":false,"name":"cache"})", false,
       {"recovering", true, "redis-7.0.15", ""}, 2},
      {"update check refused", R"({"status":"running"})", true, {"running", false, "", "unknown command"}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FakeDaemon daemon(host.root, [&row](const std::string& line) {
      if (line.find("\"services.info\"") != std::string::npos) return testing::FakeDaemon::reply(line, true, "", row.info);
      if (row.checkRefused) return testing::FakeDaemon::reply(line, false, "unknown command");
      return testing::FakeDaemon::reply(line, true, "",
                                        std::string(R"({"supportsPinnedUpdate":true,"packageID":"redis-7.0.15"})"));
    });
    auto snapshot = host.snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(snapshot->services.at(host.service.id), row.want);
    // Counted before the second snapshot below, which sends requests of its own to the same
    // daemon.
    EXPECT_EQ(daemon.requests().size(), row.requests);
    auto again = host.snapshot();
    ASSERT_TRUE(again);
    EXPECT_TRUE(sameUpdateSnapshot(*snapshot, *again));
  }
}

}  // namespace
}  // namespace vqx::updates
