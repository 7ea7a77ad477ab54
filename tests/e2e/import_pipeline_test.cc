// services.import end to end: a PostgreSQL 15 source of the source-database
// fixture copied into a new service of the catalog kit's 17-labelled
// PostgreSQL package (the variant document served as the stable catalog),
// and a MariaDB source reporting MySQL 8.4.3 into the kit's MySQL package.
// The service manager runs in a child of this root test as the account and
// is called directly; the parent starts the source and reads the results.
// The kill table kills that child while the import's engine starts and
// starts the built `vqx daemon run` over the same data root after it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/control/registration.h"
#include "internal/dbimport/import_client.h"
#include "internal/dbimport/import_pipeline.h"
#include "internal/dbimport/import_request.h"
#include "internal/workspace/state.h"
#include "internal/workspace/workspace.h"
#include "tests/support/account.h"
#include "tests/support/context.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/root_processes.h"
#include "tests/support/source_databases.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ImportPipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto account = testAccount();
    ASSERT_TRUE(account) << account.error().message;
    account_ = new core::Account(*account);
    dir_ = new AccountDir(*account_);
    makeAccountDir(*account_, dir_->sub("data"));
    auto pg = SourceDatabase::start(*account_, SourceDatabase::Kind::postgresql,
                                    {.dir = dir_->sub("pg-source"), .port = freePort()});
    ASSERT_TRUE(pg) << pg.error().message;
    source_ = pg->release();
    ASSERT_TRUE(source_->sql("CREATE DATABASE shop"));
  }
  static void TearDownTestSuite() {
    delete source_;
    delete dir_;
    delete account_;
  }

  // Runs the import as the account through a fresh manager of the data
  // root; with hook, the manager's import step hook. The reply as JSON:
  // {"ok": ..., "message" or "result", "running": the import process}.
  static json import(const dbimport::Arguments& arguments,
                     const std::function<void(std::string_view)>& hook = {}) {
    const auto kit = kitDir();
    auto out = inAccountChild(*account_, {}, {}, [&] { return runImport(kit, arguments, hook); });
    auto parsed = json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
    return parsed;
  }
  // The import itself, in a child of the test that is the account already
  // (whose environment no longer names the kit).
  static std::string runImport(const std::string& kit, const dbimport::Arguments& arguments,
                               const std::function<void(std::string_view)>& hook = {}) {
    const auto variant = readFile(kit + "/variants/postgresql-17.json");
    DownloadServer server(DownloadServer::Options{.root = kit});
    server.setRule("/linux/v1/catalog-stable.json", DownloadServer::Rule{.body = variant});
    auto manager = control::Manager::create(dir_->sub("data"));
    manager->options().catalog.baseURL = server.origin();
    if (hook) manager->options().importStepHook = hook;
    auto r = manager->importer().run(background(), arguments);
    json reply = {{"ok", r.has_value()}};
    if (r) {
      reply["result"] = json::parse(core::dumpCompact(dbimport::toJson(*r)));
      reply["running"] = manager->processes().running("import-" + r->service.id);
    } else {
      reply["message"] = r.error().message;
    }
    return reply.dump();
  }
  // The registrations as the account reads them: "name version autostart;" each.
  static std::string registrations() {
    return inAccountChild(*account_, {}, {}, [&] {
      auto state = workspace::load(dir_->sub("data"));
      if (!state) return state.error().message;
      std::string out;
      for (const auto& s : state->services) {
        out += s.name + " " + s.version + " " + (s.autoStart ? "on" : "off") + ";";
      }
      return out;
    });
  }
  static dbimport::Arguments arguments(const std::string& name, int port) {
    return {{"kind", "postgresql"},
            {"name", name},
            {"trust-source", "yes"},
            {"source-host", "127.0.0.1"},
            {"source-port", std::to_string(source_->port())},
            {"source-user", "postgres"},
            {"source-password", SourceDatabase::superuserPassword()},
            {"databases", "shop"},
            {"port", std::to_string(port)}};
  }

  // The database's custom archive, made by Debian's pg_dump with the extra
  // option (none when empty) as the account, private.
  static std::string pgDump(const std::string& database, const std::string& option = "") {
    makeAccountDir(*account_, dir_->sub("dumps"));
    const auto dump = dir_->sub("dumps/" + database + ".dump");
    auto made = inAccountChild(*account_, {}, {}, [&] {
      const auto command = "PGPASSWORD=" + SourceDatabase::superuserPassword() +
                           " /usr/lib/postgresql/15/bin/pg_dump --format=custom " + option + " -h 127.0.0.1 -p " +
                           std::to_string(source_->port()) + " -U postgres -f " + dump + " " + database +
                           " && chmod 0600 " + dump;
      return std::to_string(std::system(command.c_str()));
    });
    EXPECT_EQ(made, "0");
    return dump;
  }

  static inline core::Account* account_ = nullptr;
  static inline AccountDir* dir_ = nullptr;
  static inline SourceDatabase* source_ = nullptr;
};

TEST_F(ImportPipeline, PostgreSQLServerImportIsVerifiedAndRegisteredStopped) {
  ASSERT_TRUE(source_->sql("CREATE TYPE mood AS ENUM ('ok','sad')", "shop"));
  ASSERT_TRUE(source_->sql("CREATE TABLE items (id serial PRIMARY KEY, name text, m mood); INSERT INTO items (name, "
                           "m) VALUES ('a','ok'),('b','sad'); CREATE VIEW names AS SELECT name FROM items; "
                           "SELECT lo_from_bytea(0, 'large')",
                           "shop"));
  auto args = arguments("shop-copy", freePort());
  args["app-user"] = "shopapp";
  args["app-password"] = "app-'secret'";
  auto reply = import(args);
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  const auto& result = reply["result"];
  EXPECT_EQ(result["verification"], "schema-and-row-fingerprints-match-source");
  EXPECT_EQ(result["sourceUntouched"], true);
  EXPECT_EQ(result["sourceAccountsCopied"], false);
  EXPECT_EQ(result["databases"], json::array({"shop"}));
  EXPECT_EQ(result["credentialsCommand"], "vqx service env shop-copy");
  EXPECT_EQ(result["service"]["autoStart"], false);
  EXPECT_FALSE(reply["running"]);
  const std::string id = result["service"]["id"];
  const auto serviceDir = dir_->sub("data/services/" + id);
  EXPECT_EQ(result["report"], serviceDir + "/import-report.json");

  auto report = json::parse(readFile(serviceDir + "/import-report.json"));
  EXPECT_EQ(report["status"], "verified");
  EXPECT_EQ(report["applicationUser"], "shopapp");
  EXPECT_EQ(report["dumps"]["shop"]["bytes"], fs::file_size(serviceDir + "/import/shop.dump"));
  EXPECT_EQ(report["dumps"]["shop"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(report["fingerprints"]["shop"].contains("largeObjectsSHA256"));
  EXPECT_FALSE(report.contains("storedObjectDefiners"));
  EXPECT_EQ(fs::status(serviceDir + "/import-report.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_NE(registrations().find("shop-copy 17.6.0 off;"), std::string::npos);

  // The same name again fails in preparation: no new service directory.
  const auto before = std::distance(fs::directory_iterator(dir_->sub("data/services")), fs::directory_iterator());
  reply = import(arguments("shop-copy", freePort()));
  EXPECT_EQ(reply["message"], "a managed service already uses that target name or port");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_->sub("data/services")), fs::directory_iterator()), before);
}

TEST_F(ImportPipeline, ASourceChangedDuringTheExportIsNotRegistered) {
  ASSERT_TRUE(source_->sql("CREATE TABLE IF NOT EXISTS busy (a int)", "shop"));
  auto reply = import(arguments("busy-copy", freePort()), [&](std::string_view step) {
    if (step != "exported") return;
    // A write of the application between the export and the second look.
    dbimport::ImportConnection c;
    c.kind = "postgresql";
    c.host = "127.0.0.1";
    c.port = source_->port();
    c.user = "postgres";
    c.password = SourceDatabase::superuserPassword();
    c.directory = dir_->sub("data");
    for (const auto& e : fs::directory_iterator(dir_->sub("data/packages"))) {
      if (e.path().filename().string().starts_with("postgresql-17")) c.packageDirectory = e.path();
    }
    c.package.executables = {{"psql", "bin/psql"}};
    (void)c.query(background(), "shop", "INSERT INTO public.busy VALUES (1)");
  });
  ASSERT_FALSE(reply["ok"]) << reply.dump();
  const std::string message = reply["message"];
  EXPECT_TRUE(message.starts_with("import failed: the source changed during export; pause application writes and "
                                  "schema changes, then retry. The source is unchanged; unpublished target data is "
                                  "retained at " + dir_->sub("data/services/")))
      << message;
  const auto serviceDir = message.substr(message.rfind(' ') + 1);
  auto report = json::parse(readFile(serviceDir + "/import-report.json"));
  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["failure"], "Import did not complete. Source data and the unpublished target were retained.");
  EXPECT_TRUE(fs::exists(serviceDir + "/import/shop.dump"));
  EXPECT_EQ(registrations().find("busy-copy"), std::string::npos);
}

// The source database's own settings reach the copy, also after one that
// makes it read-only, which the application login's grant in it then
// meets; those the copy's owner may not set and a role's settings in the
// database are named in the result and the report.
TEST_F(ImportPipeline, TheSourceDatabasesSettingsReachTheCopyOrAreNamed) {
  ASSERT_TRUE(source_->sql("CREATE DATABASE tuned"));
  ASSERT_TRUE(source_->sql("CREATE SCHEMA app; CREATE TABLE app.items (id int); ALTER DATABASE tuned SET "
                           "search_path = app, public; ALTER DATABASE tuned SET default_transaction_read_only = on; "
                           "ALTER DATABASE tuned SET log_min_duration_statement = 250; ALTER DATABASE tuned SET "
                           "bytea_output = 'escape'; ALTER ROLE postgres IN DATABASE tuned SET work_mem = '8MB'",
                           "tuned"));
  auto args = arguments("tuned-copy", freePort());
  args["databases"] = "tuned";
  args["app-user"] = "tunedapp";
  args["app-password"] = "app-secret";
  auto reply = import(args);
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  const json lacking = {{"tuned", {"log_min_duration_statement", "work_mem for role postgres"}}};
  EXPECT_EQ(reply["result"]["settingsNotCarried"], lacking) << reply.dump();
  const std::string id = reply["result"]["service"]["id"];
  auto report = json::parse(readFile(dir_->sub("data/services/" + id + "/import-report.json")));
  EXPECT_EQ(report["status"], "verified");
  EXPECT_EQ(report["settingsNotCarried"], lacking);
  EXPECT_NE(registrations().find("tuned-copy"), std::string::npos);
}

// A setting that changes how the source answers (here how string constants
// are printed) and is not carried, being the source login's own in the
// database, is named when the copy is refused.
TEST_F(ImportPipeline, ASettingTheCopyLacksIsNamedWhenItIsRefused) {
  ASSERT_TRUE(source_->sql("CREATE DATABASE notes"));
  ASSERT_TRUE(source_->sql("CREATE TABLE notes (body text DEFAULT 'a\\b'); ALTER ROLE postgres IN DATABASE notes "
                           "SET standard_conforming_strings = off; ALTER DATABASE notes SET bytea_output = 'escape'",
                           "notes"));
  auto args = arguments("notes-copy", freePort());
  args["databases"] = "notes";
  auto reply = import(args);
  ASSERT_FALSE(reply["ok"]) << reply.dump();
  const std::string message = reply["message"];
  EXPECT_NE(message.find("schema or row fingerprints differ after restore; the new service was not registered; the "
                         "source sets standard_conforming_strings for database notes, which the copy does not carry"
                         ". The source is unchanged"),
            std::string::npos)
      << message;
  EXPECT_EQ(registrations().find("notes-copy"), std::string::npos);
}

// A database's archive as pg_dump makes it with the database's creation
// (-C): the copy, started as a service, answers an application's
// unqualified query in the source's schema with the source database's
// settings; what its owner may not set and a role's setting in the database
// are named in the result and the report.
TEST_F(ImportPipeline, ADumpsDatabaseSettingsReachTheCopyOrAreNamed) {
  ASSERT_TRUE(source_->sql("CREATE DATABASE shelf"));
  ASSERT_TRUE(source_->sql("CREATE SCHEMA app; CREATE TABLE app.items (id int, b bytea); INSERT INTO app.items VALUES "
                           "(1, '\\x41ff'), (2, NULL); ALTER DATABASE shelf SET search_path = app, public; ALTER "
                           "DATABASE shelf SET bytea_output = 'escape'; ALTER DATABASE shelf SET "
                           "default_transaction_read_only = on; ALTER DATABASE shelf SET log_min_duration_statement "
                           "= 250; ALTER ROLE postgres IN DATABASE shelf SET work_mem = '8MB'",
                           "shelf"));
  const auto dump = pgDump("shelf", "-C");
  const int port = freePort();
  const dbimport::Arguments args = {{"kind", "postgresql"},  {"name", "shelf-copy"},      {"trust-source", "yes"},
                                    {"dump", dump},          {"databases", "stock"},       {"port", std::to_string(port)},
                                    {"app-user", "shelfapp"}, {"app-password", "app-secret"}};
  const auto kit = kitDir();
  const std::string kQuery =
      "SELECT count(*), string_agg(b::text, ','), current_setting('transaction_read_only') FROM items";
  auto out = inAccountChild(*account_, {}, {}, [&] {
    auto reply = json::parse(runImport(kit, args));
    if (!reply["ok"]) return reply.dump();
    // The copy as the application meets it: the service started, a session
    // of the application's login with its own settings only.
    auto manager = control::Manager::create(dir_->sub("data"));
    auto state = workspace::load(dir_->sub("data"));
    if (!state) return state.error().message;
    const std::string id = reply["result"]["service"]["id"];
    auto service = std::find_if(state->services.begin(), state->services.end(),
                                [&](const workspace::Service& s) { return s.id == id; });
    if (service == state->services.end()) return std::string("not registered");
    if (auto st = manager->start(background(), *service); !st) return st.error().message;
    const auto command = "PGPASSWORD=app-secret /usr/lib/postgresql/15/bin/psql -XAt -h 127.0.0.1 -p " +
                         std::to_string(port) + " -U shelfapp -d stock -c \"" + kQuery + "\" 2>&1";
    std::string answer;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[512];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) answer.append(buffer, n);
      ::pclose(pipe);
    }
    (void)manager->stopEngine(id);
    reply["answer"] = answer;
    return reply.dump();
  });
  auto reply = json::parse(out, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << out;
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  EXPECT_EQ(reply["answer"], "2|A\\377|on\n");
  const json lacking = {{"stock", {"log_min_duration_statement", "work_mem for role postgres"}}};
  EXPECT_EQ(reply["result"]["settingsNotCarried"], lacking) << reply.dump();
  const std::string id = reply["result"]["service"]["id"];
  auto report = json::parse(readFile(dir_->sub("data/services/" + id + "/import-report.json")));
  EXPECT_EQ(report["status"], "verified");
  EXPECT_EQ(report["verification"], "dump-restored-and-schema-row-inventory-recorded; original-source-not-available");
  EXPECT_EQ(report["settingsNotCarried"], lacking);
}

// A trusted dump is restored and inventoried without a source to compare
// with; a registration of the same name made meanwhile keeps it unregistered.
// Its database has no settings of its own: none is named.
TEST_F(ImportPipeline, DumpImportLosesARegistrationRaceAndKeepsItsData) {
  const auto dump = pgDump("shop");
  const int port = freePort();
  auto reply = import({{"kind", "postgresql"},
                       {"name", "dump-copy"},
                       {"trust-source", "yes"},
                       {"dump", dump},
                       {"databases", "shop"},
                       {"port", std::to_string(port)}},
                      [&](std::string_view step) {
                        if (step != "verified") return;
                        workspace::Service rival;
                        rival.id = workspace::id();
                        rival.name = "dump-copy";
                        rival.kind = "redis";
                        rival.packageID = "redis-7.0.15-linux-amd64";
                        rival.version = "7.0.15";
                        rival.compatibilityLine = "7.0";
                        rival.port = freePort();
                        (void)control::registerService(background(), dir_->sub("data"), rival, "taken");
                      });
  ASSERT_FALSE(reply["ok"]) << reply.dump();
  const std::string message = reply["message"];
  EXPECT_TRUE(message.starts_with("import failed: target name or port was registered while importing. The source is "
                                  "unchanged; unpublished target data is retained at " +
                                  dir_->sub("data/services/")))
      << message;
  const auto serviceDir = message.substr(message.rfind(' ') + 1);
  auto report = json::parse(readFile(serviceDir + "/import-report.json"));
  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["verification"],
            "dump-restored-and-schema-row-inventory-recorded; original-source-not-available");
  EXPECT_TRUE(report["fingerprints"]["shop"].contains("schemaSHA256"));
  EXPECT_EQ(report["dumps"]["shop"]["bytes"], fs::file_size(dump));
  EXPECT_FALSE(report.contains("settingsNotCarried"));
  EXPECT_EQ(readFile(serviceDir + "/import/shop.dump"), readFile(dump));
  const auto registered = registrations();
  EXPECT_NE(registered.find("dump-copy 7.0.15 "), std::string::npos) << registered;  // the rival only
  EXPECT_EQ(registered.find("dump-copy 17.6.0 "), std::string::npos) << registered;
}

TEST_F(ImportPipeline, MySQLServerImportNamesTheApplicationAsDefiner) {
  // MariaDB reporting the MySQL version the importer requires.
  auto started = SourceDatabase::start(*account_, SourceDatabase::Kind::mariadb,
                                       {.dir = dir_->sub("maria"), .port = freePort(), .extra = {"--version=8.4.3"}});
  ASSERT_TRUE(started) << started.error().message;
  auto maria = std::move(*started);
  auto created = maria->sql(
      "CREATE USER 'importer'@'127.0.0.1' IDENTIFIED BY 'imp-pw'; GRANT ALL PRIVILEGES ON *.* TO "
      "'importer'@'127.0.0.1'; CREATE DATABASE shop; CREATE TABLE shop.items (id int PRIMARY KEY AUTO_INCREMENT, "
      "price decimal(6,2)) ENGINE=InnoDB; INSERT INTO shop.items (price) VALUES (9.99), (10.00); "
      "CREATE VIEW shop.cheap AS SELECT id FROM shop.items WHERE price < 10; CREATE TRIGGER shop.keep BEFORE INSERT "
      "ON shop.items FOR EACH ROW SET NEW.price = NEW.price; CREATE PROCEDURE shop.one() SELECT 1; CREATE FUNCTION "
      "shop.two() RETURNS int DETERMINISTIC RETURN 2; CREATE EVENT shop.daily ON SCHEDULE EVERY 1 DAY STARTS "
      "'2026-01-01 00:00:00' DO DELETE FROM shop.items WHERE price IS NULL");
  ASSERT_TRUE(created) << created.error().message;
  const int port = freePort();
  auto reply = import({{"kind", "mysql"},
                       {"name", "mysql-copy"},
                       {"trust-source", "yes"},
                       {"source-host", "127.0.0.1"},
                       {"source-port", std::to_string(maria->port())},
                       {"source-user", "importer"},
                       {"source-password", "imp-pw"},
                       {"databases", "shop"},
                       {"port", std::to_string(port)},
                       {"app-user", "app"},
                       {"app-password", "app-pw"}});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  EXPECT_EQ(reply["result"]["verification"], "schema-and-row-fingerprints-match-source");
  EXPECT_FALSE(reply["running"]);
  const std::string id = reply["result"]["service"]["id"];
  const auto serviceDir = dir_->sub("data/services/" + id);
  auto report = json::parse(readFile(serviceDir + "/import-report.json"));
  EXPECT_EQ(report["storedObjectDefiners"],
            json({{"count", 5}, {"mappedTo", "'app'@'127.0.0.1'"}, {"restrictedToSelectedDatabases", true}}));
  EXPECT_EQ(report["fingerprints"]["shop"].contains("sequencesSHA256"), false);
  const auto copy = readFile(serviceDir + "/import/shop.dump.restricted.sql");
  std::size_t owners = 0;
  for (auto at = copy.find("DEFINER='app'@'127.0.0.1'"); at != std::string::npos;
       at = copy.find("DEFINER='app'@'127.0.0.1'", at + 1)) {
    ++owners;
  }
  EXPECT_EQ(owners, 5u);
  EXPECT_NE(registrations().find("mysql-copy 8.4.3 off;"), std::string::npos);
}

// A daemon killed while its import's temporary engine starts, or while the
// bootstrap server of the import's first initialisation runs, and a new
// daemon started over the same data root: the process is gone (the one its
// receipt names and any other process of the root), no initialiser's file
// holding the password is left, nothing is registered, and the new daemon
// answers. MariaDB is killed once it blocks SIGTERM in
// its start-up: a stop signal that reaches it then is swallowed and leaves
// a server that never starts and ignores every later SIGTERM.
struct KillCase {
  std::string kind;
  int blockedSignal;    // the daemon dies once the process blocks it; 0: once it runs
  std::string process;  // the processID prefix of the receipt that names it
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.kind << " " << c.process; }

class ImportKill : public ImportPipeline, public ::testing::WithParamInterface<KillCase> {
 protected:
  struct Engine {
    pid_t pid = 0;
    std::string processID;
  };
  // The running process of an import in the data root whose owned-process
  // receipt's processID begins with the prefix; none while there is none.
  static Engine importEngine(const std::string& root, const std::string& prefix) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + "/services", ec)) {
      auto receipt = json::parse(readFile(e.path().string() + "/owned-process.json"), nullptr, false);
      if (!receipt.is_object() || !receipt.value("processID", "").starts_with(prefix)) continue;
      const pid_t pid = receipt.value("pid", 0);
      if (pid > 1 && alive(pid)) return {pid, receipt["processID"].get<std::string>()};
    }
    return {};
  }
  // `vqx daemon run` over the root as the account; its pid once it answers
  // `vqx daemon status`, or 0.
  static pid_t startDaemon(const std::string& root) {
    core::SpawnOptions options;
    options.argv = asAccountArgv(*account_, {.argv = {vqxBinary(), "daemon", "run"}, .env = {"VQX_HOME=" + root}});
    auto pid = core::spawn(options);
    if (!pid) return 0;
    const bool ready = waitUntil(
        [&] {
          auto r = runAsAccount(*account_, {.argv = {vqxBinary(), "daemon", "status"}, .env = {"VQX_HOME=" + root},
                                            .timeout = 5s});
          return r && r->status.success();
        },
        30s);
    return ready ? *pid : 0;
  }
};

TEST_P(ImportKill, TheTemporaryEngineEndsWithItsDaemonAndNothingIsRegistered) {
  const auto& c = GetParam();
  const std::string root = dir_->sub("data"), name = "killed-" + c.kind;
  std::unique_ptr<SourceDatabase> maria;
  dbimport::Arguments args;
  if (c.kind == "mysql") {
    auto started = SourceDatabase::start(*account_, SourceDatabase::Kind::mariadb,
                                         {.dir = dir_->sub("kill-maria-" + c.process), .port = freePort(), .extra = {"--version=8.4.3"}});
    ASSERT_TRUE(started) << started.error().message;
    maria = std::move(*started);
    auto created = maria->sql(
        "CREATE USER 'importer'@'127.0.0.1' IDENTIFIED BY 'imp-pw'; GRANT ALL PRIVILEGES ON *.* TO "
        "'importer'@'127.0.0.1'; CREATE DATABASE shop; CREATE TABLE shop.items (id int PRIMARY KEY) ENGINE=InnoDB; "
        "INSERT INTO shop.items VALUES (1)");
    ASSERT_TRUE(created) << created.error().message;
    args = {{"kind", "mysql"},        {"name", name},           {"trust-source", "yes"},
            {"source-host", "127.0.0.1"}, {"source-port", std::to_string(maria->port())},
            {"source-user", "importer"},  {"source-password", "imp-pw"}, {"databases", "shop"},
            {"port", std::to_string(freePort())}};
  } else {
    ASSERT_TRUE(source_->sql("CREATE TABLE IF NOT EXISTS kept (a int)", "shop"));
    args = arguments(name, freePort());
  }

  const auto kit = kitDir();
  const pid_t daemon = startInAccountChild(*account_, {}, [&] { std::fputs(runImport(kit, args).c_str(), stderr); });
  ASSERT_GT(daemon, 0);
  Engine engine;
  bool ended = false;
  const bool starting = waitUntil(
      [&] {
        if (::waitpid(daemon, nullptr, WNOHANG) == daemon) return ended = true;
        engine = importEngine(root, c.process);
        return engine.pid != 0 && (c.blockedSignal == 0 || blocksSignal(engine.pid, c.blockedSignal));
      },
      120s);
  if (!ended) {
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
  }
  ASSERT_TRUE(starting && !ended) << "the import ended or never started its engine";

  const pid_t next = startDaemon(root);
  ASSERT_GT(next, 0) << readFile(root + "/daemon.log");
  EXPECT_TRUE(waitUntil([&] { return !alive(engine.pid); }, 10s))
      << engine.processID << " (PID " << engine.pid << ") outlived its daemon";
  std::vector<RootProcess> left;
  EXPECT_TRUE(waitUntil(
      [&] {
        left = processesOf(root);
        std::erase_if(left, [&](const RootProcess& p) { return p.pid == next; });
        return left.empty();
      },
      10s))
      << describe(left);
  std::vector<std::string> leftovers;
  EXPECT_TRUE(waitUntil(
      [&] {
        leftovers.clear();
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root + "/services", ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
          if (ec) break;
          const auto file = it->path().filename().string();
          if (file.ends_with("-initialize.sql") || (file.starts_with(".mysql-client-") && file.ends_with(".cnf")))
            leftovers.push_back(it->path().string());
        }
        return leftovers.empty();
      },
      10s))
      << leftovers.front();
  EXPECT_EQ(registrations().find(name), std::string::npos) << registrations();
  auto status = runAsAccount(*account_, {.argv = {vqxBinary(), "daemon", "status"}, .env = {"VQX_HOME=" + root}});
  EXPECT_TRUE(status && status->status.success()) << (status ? status->err : status.error().message);
  ::kill(next, SIGTERM);
  ::waitpid(next, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, ImportKill,
                         ::testing::Values(KillCase{"mysql", SIGTERM, "import-"},
                                           KillCase{"postgresql", 0, "import-"},
                                           KillCase{"mysql", SIGTERM, "initialize-"}),
                         [](const auto& info) {
                           return info.param.kind + (info.param.process == "initialize-" ? "_initialization" : "");
                         });

}  // namespace
}  // namespace vqx::testing
