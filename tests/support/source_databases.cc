/*
 * Sets up a MariaDB or PostgreSQL server in a fresh directory, runs it as a child under the given
 * account and talks to it through the engine's command-line client. start() initialises the data,
 * spawns the server and polls with sql() until a query succeeds. sql() builds its command in
 * client() and judges the outcome with ranOK(), as the initialisation steps do. The destructor
 * ends the server by the pid that start() stored.
 */
#include "tests/support/source_databases.h"

#include <fcntl.h>
#include <signal.h>

#include "internal/core/process.h"
#include "tests/support/account.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::testing {

using namespace std::chrono_literals;

namespace {

constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin/";

// Tells three failures apart: the command could not be run, it hit its time limit, or it exited
// badly. The limit is tested before the exit status, since a killed command is no success either
// and would be reported as a plain failure.
Status ranOK(const Result<core::RunResult>& r, const std::string& what) {
  if (!r) return core::fail(what + ": " + r.error().message);
  if (r->timedOut) return core::fail(what + " was killed at its limit: " + r->out + r->err);
  if (!r->status.success()) return core::fail(what + " failed: " + r->out + r->err);
  return {};
}

}  // namespace

Result<std::unique_ptr<SourceDatabase>> SourceDatabase::start(const core::Account& account, Kind kind,
                                                              const Options& options) {
  // Until the spawn succeeds pid_ is 0 and an early return has no server to stop; after it, a
  // failing return destroys db and so stops the server.
  std::unique_ptr<SourceDatabase> db(new SourceDatabase(account, kind, options));
  const auto& d = options.dir;
  makeAccountDir(account, d + "/run", 0700);
  const std::string port = std::to_string(options.port);
  std::vector<std::string> server;
  if (kind == Kind::mariadb) {
    // A MariaDB server removes every "#sql" file in its temporary directory as
    // it starts, so one sharing /tmp with a server of another test program
    // loses its temporary tables (the installer's among them) mid-statement.
    makeAccountDir(account, d + "/tmp", 0700);
    auto init = runAsAccount(account, {.argv = {"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + d + "/data",
                                                "--tmpdir=" + d + "/tmp", "--auth-root-authentication-method=socket",
                                                "--skip-test-db", "--skip-name-resolve"}});
    if (auto st = ranOK(init, "mariadb-install-db"); !st) return std::unexpected(st.error());
    server = {"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + d + "/data", "--socket=" + d + "/run/mysqld.sock",
              "--pid-file=" + d + "/run/mysqld.pid", "--tmpdir=" + d + "/tmp", "--port=" + port,
              "--bind-address=" + options.address, "--log-error=" + d + "/server.log", "--skip-name-resolve",
              "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0", "--sync-binlog=0"};
  } else {
    // initdb takes the superuser's password from this file. With scram-sha-256 for all connections
    // the socket asks for it too, which is why sql() passes PGPASSWORD.
    writeAccountFile(account, d + "/superuser-password", superuserPassword() + "\n");
    auto init = runAsAccount(account, {.argv = {std::string(kPostgresBin) + "initdb", "-D", d + "/data", "-U", "postgres",
                                                "--pwfile=" + d + "/superuser-password", "--auth=scram-sha-256", "-E",
                                                "UTF8", "--locale=C.UTF-8", "--no-sync"}});
    if (auto st = ranOK(init, "initdb"); !st) return std::unexpected(st.error());
    server = {std::string(kPostgresBin) + "postgres", "-D", d + "/data", "-c", "listen_addresses=" + options.address,
              "-p", port, "-c", "unix_socket_directories=" + d + "/run", "-c", "fsync=off",
              "-c", "synchronous_commit=off", "-c", "full_page_writes=off"};
  }
  // The extra arguments come last, so they override the same option given above: both servers let
  // the later value win.
  server.insert(server.end(), options.extra.begin(), options.extra.end());
  core::SpawnOptions spawn;
  spawn.argv = asAccountArgv(account, {.argv = server, .netns = options.netns});
  auto log = core::openFile(d + "/stdout.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (!log) return std::unexpected(log.error());
  spawn.out = core::Stdio::from(log->get());
  spawn.err = core::Stdio::from(log->get());
  auto pid = core::spawn(spawn);
  if (!pid) return std::unexpected(pid.error());
  db->pid_ = *pid;
  // The first attempts normally fail while the server starts; sql() returns these as errors, and
  // the wait goes on for up to 60 seconds.
  bool ready = waitUntil([&] { return db->sql("SELECT 1").has_value(); }, 60s);
  if (!ready) return core::fail("the source database did not become ready: " + readFile(d + "/stdout.log"));
  return db;
}

SourceDatabase::~SourceDatabase() {
  // kill() with pid 0 would signal the test program's own process group.
  if (pid_ == 0) return;
  ::kill(pid_, kind_ == Kind::mariadb ? SIGTERM : SIGINT);
  (void)core::waitChild(pid_);
}

std::vector<std::string> SourceDatabase::client(const std::string& statement, const std::string& database) const {
  // MariaDB accepts --no-defaults only as the first option. -N and -B leave out column names and
  // table borders, as -tA does for psql, so callers get bare values.
  if (kind_ == Kind::mariadb) {
    std::vector<std::string> argv{"/usr/bin/mariadb", "--no-defaults", "-S", options_.dir + "/run/mysqld.sock", "-u",
                                  account_.name, "-N", "-B", "-e", statement};
    if (!database.empty()) argv.insert(argv.end(), {"-D", database});
    return argv;
  }
  // A host that begins with a slash is a socket directory to psql. The port is still needed, as it
  // is part of the socket's file name: port 5433 means .s.PGSQL.5433.
  return {std::string(kPostgresBin) + "psql", "-X", "-h", socketDir(), "-p", std::to_string(options_.port), "-U",
          "postgres", "-d", database.empty() ? "postgres" : database, "-tA", "-v", "ON_ERROR_STOP=1", "-c", statement};
}

// The client runs outside options_.netns and still reaches the server, because a Unix socket with
// a path is found through the file system, not the network namespace.
Result<std::string> SourceDatabase::sql(const std::string& statement, const std::string& database) const {
  AccountCommand command{.argv = client(statement, database), .timeout = 30s};
  if (kind_ == Kind::postgresql) command.env = {"PGPASSWORD=" + superuserPassword()};
  auto r = runAsAccount(account_, command);
  if (auto st = ranOK(r, "SQL"); !st) return std::unexpected(st.error());
  return r->out;
}

}  // namespace vqx::testing
