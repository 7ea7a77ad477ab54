// services.detect end to end: the daemon run as the test account inside a
// private network namespace, where Debian's MariaDB listens on
// 127.0.0.1:3306 and PostgreSQL on [::1]:5432 and nothing else of the
// machine is seen, asked through the built vqx.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/core/process.h"
#include "tests/support/account.h"
#include "tests/support/netns.h"
#include "tests/support/source_databases.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both servers are started once for the suite and shared through the static pointers, while each
// test starts its own daemon beside them in the namespace. What a test changes in a server stays
// for the tests after it: the MariaDB account made by the first test is what lets the second one
// count two reachable servers.
class ImportDetect : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here at once and leaves the later pointers null, which the
  // deletes in TearDownTestSuite accept.
  static void SetUpTestSuite() {
    auto account = testAccount();
    ASSERT_TRUE(account) << account.error().message;
    account_ = new core::Account(*account);
    dir_ = new AccountDir(*account_);
    ns_ = new NetworkNamespace("detect");
    auto maria = SourceDatabase::start(*account_, SourceDatabase::Kind::mariadb,
                                       {.dir = dir_->sub("maria"), .port = 3306, .netns = ns_->name()});
    ASSERT_TRUE(maria) << maria.error().message;
    // release() hands the server over to the raw static pointer, so from here on only
    // TearDownTestSuite ends it.
    maria_ = maria->release();
    auto pg = SourceDatabase::start(*account_, SourceDatabase::Kind::postgresql,
                                    {.dir = dir_->sub("pg"), .port = 5432, .address = "::1", .netns = ns_->name()});
    ASSERT_TRUE(pg) << pg.error().message;
    pg_ = pg->release();
  }
  static void TearDownTestSuite() {
    // The servers go first because they run in the namespace and keep their data under dir_; the
    // account, which everything else was made with, goes last.
    delete maria_;
    delete pg_;
    delete ns_;
    delete dir_;
    delete account_;
  }

  // A daemon of a fresh data root in the namespace, with the binds.
  struct Daemon {
    pid_t pid = 0;
    std::string root;
    ~Daemon() {
      // Zero means the spawn failed. Without this return, kill(0, SIGTERM) would signal the test's
      // own process group.
      if (pid == 0) return;
      ::kill(pid, SIGTERM);
      (void)core::waitChild(pid);
    }
  };
  // Failures are recorded with EXPECT, so the caller gets a Daemon even when none came up. Each
  // bind pair is a path of the machine followed by the path where the daemon sees it. Each test
  // passes its own name, which keeps the data roots apart.
  std::unique_ptr<Daemon> startDaemon(const std::string& name,
                                      const std::vector<std::pair<std::string, std::string>>& binds = {}) {
    auto d = std::make_unique<Daemon>();
    d->root = dir_->sub(name);
    makeAccountDir(*account_, d->root);
    core::SpawnOptions spawn;
    spawn.argv = asAccountArgv(*account_, {.argv = {vqxBinary(), "daemon", "run"}, .env = {"VQX_HOME=" + d->root},
                                           .binds = binds, .netns = ns_->name()});
    auto pid = core::spawn(spawn);
    EXPECT_TRUE(pid) << pid.error().message;
    if (pid) d->pid = *pid;
    // The spawn returns before the daemon can answer, so its status is polled until the command
    // exits with 0.
    EXPECT_TRUE(waitUntil([&] { return vqx(*d, {"daemon", "status"}).code == 0; }, 30s));
    return d;
  }
  struct Ran {
    int code = -1;
    std::string out, err;
  };
  // No namespace is given here: the command finds the daemon through VQX_HOME, and it is the
  // daemon that looks for the servers. If the command cannot be run at all, code is -1 and err
  // holds the reason.
  Ran vqx(const Daemon& d, std::vector<std::string> args) {
    args.insert(args.begin(), vqxBinary());
    auto r = runAsAccount(*account_, {.argv = args, .env = {"VQX_HOME=" + d.root}, .timeout = 60s});
    if (!r) return {-1, "", r.error().message};
    return {r->status.code, r->out, r->err};
  }
  nlohmann::json detect(const Daemon& d, bool includeStopped) {
    std::vector<std::string> args = {"service", "detect", "--json"};
    if (includeStopped) args.push_back("--include-stopped");
    auto r = vqx(d, args);
    EXPECT_EQ(r.code, 0) << r.err;
    // With exceptions off, bad output parses to a discarded value, which is not an object. The
    // caller then gets an empty object, and its lookups give null and fail as expectations instead
    // of throwing.
    auto reply = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(reply.is_object()) << r.out;
    return reply.is_object() ? reply : nlohmann::json::object();
  }

  static inline core::Account* account_ = nullptr;
  static inline AccountDir* dir_ = nullptr;
  static inline NetworkNamespace* ns_ = nullptr;
  static inline SourceDatabase* maria_ = nullptr;
  static inline SourceDatabase* pg_ = nullptr;
};

// There is no version key, so comparing a whole entry with this also checks that none is reported
// for PostgreSQL.
nlohmann::json postgresEntry() {
  return {{"kind", "postgresql"}, {"host", "::1"}, {"port", 5432}, {"databasesEnumerated", false},
          {"authenticationRequired", true}};
}

TEST_F(ImportDetect, ReportsTheServersThatGreetWithoutLoggingIn) {
  auto daemon = startDaemon("root");
  // MariaDB answers a client address it has no account for with an error
  // packet instead of its greeting: not reported.
  auto reply = detect(*daemon, false);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["message"], "Reachable local database servers. Authentication is required to read their databases.");
  EXPECT_EQ(reply["data"], nlohmann::json::array({postgresEntry()}));

  // An account for this client address is enough to get the greeting. Its password is never given
  // to the daemon.
  auto created = maria_->sql("CREATE USER 'app'@'127.0.0.1' IDENTIFIED BY 'app-pw'");
  ASSERT_TRUE(created) << created.error().message;
  reply = detect(*daemon, false);
  // Fatal, because the entries are indexed below.
  ASSERT_EQ(reply["data"].size(), 2u) << reply.dump();
  auto mysql = reply["data"][0];
  ASSERT_TRUE(mysql.contains("version")) << mysql.dump();
  // MariaDB puts 5.5.5- before its real version in the greeting. Only the release series is
  // checked, since the rest depends on the installed package; the key is then erased so that the
  // other fields can be compared exactly.
  EXPECT_TRUE(mysql["version"].get<std::string>().starts_with("5.5.5-10.11.")) << mysql["version"];
  mysql.erase("version");
  EXPECT_EQ(mysql, (nlohmann::json{{"kind", "mysql"}, {"host", "127.0.0.1"}, {"port", 3306},
                                   {"databasesEnumerated", false}, {"authenticationRequired", true}}));
  EXPECT_EQ(reply["data"][1], postgresEntry());

  // This machine's systemctl cannot list units without a system manager.
  reply = detect(*daemon, true);
  EXPECT_EQ(reply["message"],
            "Reachable local database servers. Authentication is required to read their databases. Installed systemd "
            "units are listed separately and do not prove databases are present.");
  // With --include-stopped, data is an object holding the server list under "reachable", no longer
  // the list itself.
  auto& data = reply["data"];
  EXPECT_EQ(data["reachable"].size(), 2u);
  // This directory exists only where systemd is the running init. There the result would depend on
  // the machine's own units, so it is checked only without it: null then means the units could not
  // be read, as opposed to an empty list.
  if (!fs::exists("/run/systemd/system")) {
    EXPECT_TRUE(data["installations"].is_null()) << data.dump();
    EXPECT_EQ(data["installationScanComplete"], false);
    EXPECT_EQ(data["installationNotice"], "systemd service metadata could not be read; no services were changed");
  }
}

TEST_F(ImportDetect, InstalledUnitsComeFromTheSystemManager) {
  // The system-scope stand-in over a private unit directory.
  auto units = dir_->sub("units");
  makeAccountDir(*account_, units, 0755);
  fs::create_directories(units + "/.vqx-standin");
  for (const char* unit : {"mysqld.service", "mariadb.service", "postgresql.service", "postgresql@.service",
                           "mysql.service", "redis-server.service"}) {
    writeFile(units + "/" + unit, "[Service]\nExecStart=/bin/true\n", 0644);
  }
  writeFile(units + "/.vqx-standin/postgresql.service.props", "ActiveState=active\nSubState=running\n", 0644);
  // The Id makes mysql.service an alias of mariadb.service, so it must not be listed a second
  // time.
  writeFile(units + "/.vqx-standin/mysql.service.props", "Id=mariadb.service\n", 0644);
  ::chmod((units + "/.vqx-standin").c_str(), 0777);
  std::string standin = std::string(std::getenv("VQX_BUILD_DIR")) + "/tests/support/vqx_system_systemctl";
  auto daemon = startDaemon("root-units", {{standin, "/usr/bin/systemctl"}, {units, "/etc/systemd/system"}});
  auto reply = detect(*daemon, true);
  auto& data = reply["data"];
  EXPECT_EQ(data["installationScanComplete"], true) << data.dump();
  EXPECT_FALSE(data.contains("installationNotice"));
  std::vector<std::string> got;
  for (const auto& u : data["installations"]) {
    got.push_back(u["unit"].get<std::string>() + " " + u["kind"].get<std::string>() + " " +
                  u["activeState"].get<std::string>() + "/" + u["subState"].get<std::string>() + " " +
                  (u["logicalImportSupported"].get<bool>() ? "logical" : "not-logical"));
  }
  // Six unit files give three entries: the alias, the postgresql@ template and the redis unit are
  // left out. Units without a props file count as inactive/dead. The order is compared too, and it
  // is by name, not the order of creation above.
  EXPECT_EQ(got, (std::vector<std::string>{"mariadb.service mariadb inactive/dead not-logical",
                                           "mysqld.service mysql inactive/dead logical",
                                           "postgresql.service postgresql active/running logical"}));
  EXPECT_EQ(data["reachable"].size(), 2u);
}

}  // namespace
}  // namespace vqx::testing
