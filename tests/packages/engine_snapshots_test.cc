// Snapshots of running engines from the kit's packages, taken in-process
// through the service manager as its callers do (under the operation slot):
// Redis, PostgreSQL, Memcached, the RustFS stand-in and MariaDB with its
// read-lock audit and refusals. One MariaDB service serves every MariaDB
// case; each refusal leaves it as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/control/engine_commands.h"
#include "internal/control/engines.h"
#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/mysql_adapter.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DownloadServer;
using testing::readFile;
using testing::TempDir;

class EngineSnapshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    server = new DownloadServer({.root = testing::kitDir()});
    auto root = dir->sub("root");
    fs::create_directory(root);
    ::chmod(root.c_str(), 0700);
    manager = Manager::create(root).release();
    manager->options().catalog.baseURL = server->origin();
  }
  static void TearDownTestSuite() {
    manager->processes().drain();
    delete manager;
    delete server;
    delete dir;
  }

  static workspace::Service add(const std::string& kind, const std::string& name, Arguments more = {}) {
    more["kind"] = kind;
    more["name"] = name;
    if (!more.contains("port")) more["port"] = std::to_string(testing::freePort());
    auto added = manager->add(core::Context::background(), more);
    EXPECT_TRUE(added) << kind << ": " << added.error().message;
    return added ? *added : workspace::Service{};
  }
  static void start(const workspace::Service& s) {
    auto st = manager->start(core::Context::background(), s);
    ASSERT_TRUE(st) << s.kind << ": " << st.error().message;
    ASSERT_TRUE(manager->processes().running(s.id));
  }
  static Result<Backup> snapshot(const workspace::Service& s) {
    auto slot = manager->operation(core::Context::background());
    EXPECT_TRUE(slot);
    return manager->snapshot(core::Context::background(), s);
  }
  // Every file of the backup has the size and checksum of its source.
  static void expectCopyOf(const workspace::Service& s, const Backup& b) {
    auto stored = manager->snapshots().read(s, b.id);
    ASSERT_TRUE(stored) << stored.error().message;
    auto data = dataDir(manager->root, s);
    for (const auto& row : stored->manifest.files) {
      if (row.directory) continue;
      auto source = readFile(data + "/" + row.path);
      EXPECT_EQ(static_cast<std::int64_t>(source.size()), row.size) << row.path;
      EXPECT_EQ(catalog::sha256Hex(source), row.sha256) << row.path;
      EXPECT_EQ(catalog::sha256Hex(readFile(b.path + "/data/" + row.path)), row.sha256) << row.path;
    }
  }
  static nlohmann::json manifestOf(const Backup& b) { return nlohmann::json::parse(readFile(b.path + "/manifest.json")); }

  static TempDir* dir;
  static DownloadServer* server;
  static Manager* manager;
};

TempDir* EngineSnapshots::dir;
DownloadServer* EngineSnapshots::server;
Manager* EngineSnapshots::manager;

TEST_F(EngineSnapshots, RunningEnginesAreStoppedAndCopied) {
  auto redis = add("redis", "cache");
  auto postgres = add("postgresql", "pg");
  auto memcached = add("memcached", "memo");
  auto rustfs = add("rustfs", "objects", {{"secondary-port", std::to_string(testing::freePort())}});
  for (const auto& s : {redis, postgres, memcached, rustfs}) {
    ASSERT_FALSE(s.id.empty());
    start(s);
    auto b = snapshot(s);
    ASSERT_TRUE(b) << s.kind << ": " << b.error().message;
    EXPECT_FALSE(manager->processes().running(s.id)) << s.kind;
    EXPECT_EQ(b->method, s.kind == "memcached" ? "ephemeral-configuration" : "clean-shutdown-physical");
    auto manifest = manifestOf(*b);
    EXPECT_FALSE(manifest.contains("mysqlDataLayout")) << s.kind;
    if (s.kind == "memcached") EXPECT_TRUE(manifest["files"].is_null());
    else EXPECT_FALSE(manifest["files"].empty()) << s.kind;
    expectCopyOf(s, *b);
    auto listed = manager->snapshots().list(s);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front(), *b);
  }
  // RustFS: each metadata pair comes out as two independent files.
  int pairs = 0;
  auto copied = manager->snapshots().list(rustfs);
  ASSERT_TRUE(copied && !copied->empty());
  for (const auto& e : fs::recursive_directory_iterator(copied->front().path + "/data")) {
    if (e.path().filename() != "xl.meta.bkp") continue;
    auto meta = e.path().parent_path().parent_path() / "xl.meta";
    EXPECT_EQ(readFile(e.path()), readFile(meta));
    EXPECT_EQ(fs::hard_link_count(e.path()), 1u);
    ++pairs;
  }
  EXPECT_GT(pairs, 0);
}

class MariaDB : public EngineSnapshots {
 protected:
  static void SetUpTestSuite() {
    EngineSnapshots::SetUpTestSuite();
    maria = new workspace::Service(add("mariadb", "maria"));
  }
  static void TearDownTestSuite() {
    delete maria;
    EngineSnapshots::TearDownTestSuite();
  }
  static Result<std::string> sql(const std::string& query, const core::Context& ctx = core::Context::background()) {
    auto bound = manager->boundPackage(*maria);
    if (!bound) return std::unexpected(bound.error());
    auto program = executable(bound->dir, "mariadb", bound->package);
    if (!program) return std::unexpected(program.error());
    auto creds = manager->credentials(*maria);
    if (!creds) return std::unexpected(creds.error());
    MySQLClient client{"mariadb", *program, packageEnv(bound->dir), generationDir(manager->root, *maria), maria->port, ""};
    return runMySQLClient(core::systemProcesses(), ctx, client, (*creds)["password"], query);
  }
  static void expectRunningAndWritable() {
    EXPECT_TRUE(manager->processes().running(maria->id));
    auto wrote = sql("INSERT INTO t.x VALUES (2)");
    EXPECT_TRUE(wrote) << wrote.error().message;
  }
  static void expectNoAuditInstance() { EXPECT_FALSE(manager->processes().running("audit-" + maria->id)); }

  static workspace::Service* maria;
};

workspace::Service* MariaDB::maria;

TEST_F(MariaDB, RefusalsLeaveTheServiceRunningAndSnapshotsStopIt) {
  ASSERT_FALSE(maria->id.empty());
  start(*maria);
  ASSERT_TRUE(sql("CREATE DATABASE t; CREATE TABLE t.x (i INT) ENGINE=InnoDB; INSERT INTO t.x VALUES (1)"));
  auto data = dataDir(manager->root, *maria);

  // Persisted settings in any letter case: refused before any lock.
  testing::writeFile(data + "/MySQLd-Auto.Cnf", "{}");
  auto settings = snapshot(*maria);
  ASSERT_FALSE(settings);
  EXPECT_TRUE(settings.error().message.starts_with("MySQL has persisted settings")) << settings.error().message;
  ::unlink((data + "/MySQLd-Auto.Cnf").c_str());
  expectRunningAndWritable();

  // A memory-only table.
  ASSERT_TRUE(sql("CREATE TABLE t.m (i INT) ENGINE=MEMORY"));
  auto memory = snapshot(*maria);
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().message,
            "physical backups do not support external or memory-only SQL storage engines; use the database vendor "
            "logical backup tools");
  expectRunningAndWritable();
  ASSERT_TRUE(sql("DROP TABLE t.m"));

  // A tablespace outside the data directory leaves an .isl file in it.
  auto outside = dir->sub("outside");
  fs::create_directory(outside);
  auto external = sql("CREATE TABLE t.e (i INT) ENGINE=InnoDB DATA DIRECTORY='" + outside + "'");
  ASSERT_TRUE(external) << external.error().message;
  auto linked = snapshot(*maria);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().message.starts_with("MySQL has persisted settings or external tablespace")) << linked.error().message;
  expectRunningAndWritable();
  ASSERT_TRUE(sql("DROP TABLE t.e"));

  // A long write on another connection keeps the read lock from being
  // granted within the (shortened) limit. It lasts until it is killed: a
  // write of a few seconds can end before a busy machine's audit client has
  // even asked for the lock, which is then granted.
  manager->options().mysqlLockLimit = 2s;
  auto [longCtx, endLong] = core::Context::withCancel(core::Context::background());
  std::thread longQuery([ctx = longCtx] { (void)sql("UPDATE t.x SET i = i + SLEEP(600) WHERE i = 1", ctx); });
  // Only once the write runs can it hold the lock back.
  std::string writer;
  for (auto until = std::chrono::steady_clock::now() + vqx::testing::allowFor(60s); writer.empty() && std::chrono::steady_clock::now() < until;) {
    auto id = sql("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE t.x%'");
    if (id && !id->empty()) {
      writer = *id;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_FALSE(writer.empty()) << "the long write never ran";
  auto locked = snapshot(*maria);
  if (!writer.empty()) {
    EXPECT_TRUE(sql("KILL QUERY " + writer));
  }
  endLong();
  longQuery.join();
  manager->options().mysqlLockLimit = std::chrono::seconds(90);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message,
            "MySQL backup could not acquire its read lock within 2 seconds; retry after long transactions finish");
  EXPECT_TRUE(manager->processes().running(maria->id));

  // Success from the running service: stopped under the lock, then copied.
  auto taken = snapshot(*maria);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_FALSE(manager->processes().running(maria->id));
  EXPECT_EQ(manifestOf(*taken)["mysqlDataLayout"], "relative-self-contained-v1");
  expectCopyOf(*maria, *taken);

  // Stopped: audited through a temporary instance, which is gone afterwards.
  auto again = snapshot(*maria);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(manager->processes().running(maria->id));
  expectNoAuditInstance();

  // A failing audit of a stopped service stops the temporary instance too.
  start(*maria);
  ASSERT_TRUE(sql("CREATE TABLE t.m (i INT) ENGINE=MEMORY"));
  ASSERT_TRUE(manager->stopEngine(maria->id));
  auto refused = snapshot(*maria);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("physical backups do not support")) << refused.error().message;
  EXPECT_FALSE(manager->processes().running(maria->id));
  expectNoAuditInstance();

  auto listed = manager->snapshots().list(*maria);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

// The mysql kind, through the kit's wrappers, audited while stopped.
TEST_F(EngineSnapshots, MySQLThroughItsWrappers) {
  auto mysql = add("mysql", "my");
  ASSERT_FALSE(mysql.id.empty());
  auto b = snapshot(mysql);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_FALSE(manager->processes().running(mysql.id));
  EXPECT_FALSE(manager->processes().running("audit-" + mysql.id));
  EXPECT_EQ(manifestOf(*b)["mysqlDataLayout"], "relative-self-contained-v1");
  expectCopyOf(mysql, *b);
}

}  // namespace
}  // namespace vqx::control
