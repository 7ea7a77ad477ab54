/*
 * Runs the MySQL or MariaDB client with the password in a short-lived option file, and builds the
 * readiness probe and the initialisation of a data directory on that one run. The initialisation
 * goes in a fixed order: private directories, log, system tables, account script, bootstrap
 * server, then polling until the new account can log in. Cleanup rests on destructors, so the
 * order of the local variables decides what is stopped or removed first. Client failures become
 * fixed texts that never carry the client's output.
 */
#include "internal/control/mysql_adapter.h"

#include <signal.h>
#include <unistd.h>

#include "internal/control/bootstrap_server.h"
#include "internal/control/data_files.h"
#include "internal/control/engine_commands.h"
#include "internal/control/owned_processes.h"
#include "internal/control/private_file.h"
#include "internal/core/private_files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;

// In bytes of standard output, before trimming; exactly this many still pass.
constexpr std::size_t kClientOutputLimit = 8192;

// For messages only. Any kind other than "mariadb" counts as MySQL, here as in the branches below.
std::string displayKind(std::string_view kind) { return kind == "mariadb" ? "MariaDB" : "MySQL"; }

// Removes a file when it goes out of scope, whatever the path taken.
struct RemoveOnExit {
  // Empty means that there is nothing to remove.
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// A socket that is not empty wins and the port is then ignored. The password is written without
// quotes, so it must hold no line feed, "#" or other character that option files treat specially.
std::string mysqlOptionFile(std::string_view password, int port, std::string_view socket) {
  std::string text = "[client]\nuser=vqx\npassword=" + std::string(password) + "\n";
  if (socket.empty()) {
    text += "protocol=TCP\nhost=127.0.0.1\nport=" + std::to_string(port) + "\n";
  } else {
    text += "protocol=SOCKET\nsocket=" + configQuote(socket) + "\n";
  }
  return text;
}

Result<std::string> runMySQLClient(core::Processes& processes, const core::Context& ctx, const MySQLClient& client,
                                   std::string_view password, std::string_view query) {
  // The guard exists before the file does, so each later return removes it. The random part of the
  // name keeps runs that overlap in one directory apart.
  RemoveOnExit optionFile{core::joinPath(client.generationDir, ".mysql-client-" + core::randomHex(16) + ".cnf")};
  if (auto written = core::replaceFile(optionFile.path, mysqlOptionFile(password, client.port, client.socket), 0600,
                                       "MySQL client option file is not a regular file");
      !written) {
    optionFile.path.clear();  // nothing of ours is there
    return std::unexpected(written.error());
  }
  core::SpawnOptions command;
  // The clients accept --defaults-file only as the first argument, and it keeps other option files
  // from being read. MySQL would still read its login path file, hence the extra option; MariaDB
  // has no such option.
  command.argv = {client.program, "--defaults-file=" + optionFile.path};
  if (client.kind != "mariadb") command.argv.push_back("--no-login-paths");
  // The last three give bare rows with tabs between the fields and no header, which the probe
  // splits and the bootstrap compares with "1".
  for (const char* a : {"--connect-timeout=2", "--batch", "--raw", "--skip-column-names"}) command.argv.push_back(a);
  command.env = client.env;
  command.err = core::Stdio::null();
  core::RunOptions limits;
  limits.context = ctx;
  limits.maxStdout = kClientOutputLimit;
  limits.stderrMode = core::RunOptions::Stderr::asGiven;
  limits.input = std::string(query) + ";\n";
  limits.grace = 0ms;
  // A helper that inherited the client's output can hold it open after the client has exited;
  // waiting for its end without a bound would hang the caller.
  limits.outputAfterExit = 1s;
  auto ran = core::run(processes, command, limits);
  const std::string failed = client.kind + " connection or query failed";
  // Checked before the size, so a client that fails after too much output reports the failed
  // query.
  if (!ran || ran->cancelled || ran->timedOut || !ran->status.success()) return core::fail(failed);
  if (ran->outTruncated) return core::fail("oversized " + client.kind + " response");
  return core::trimSpace(ran->out);
}

Status probeMySQLServer(core::Processes& processes, const core::Context& ctx, const MySQLClient& client,
                        std::string_view password, pid_t pid, const std::string& dataDir) {
  auto answer = runMySQLClient(processes, ctx, client, password, "SELECT @@datadir, @@port");
  if (!answer) return std::unexpected(answer.error());
  auto fields = core::split(*answer, '\t');
  // The server reports its directory with a trailing slash, so "/g/data/" is cleaned to "/g/data".
  // dataDir is compared as given and must already be clean.
  if (fields.size() != 2 || core::cleanPath(fields[0]) != dataDir || fields[1] != std::to_string(client.port))
    return core::fail("MySQL connection belongs to another data directory or port");
  // Directory and port do not show which process answered; the pid file links the answer to the
  // process the caller owns. An unreadable file counts as a differing pid.
  auto recorded = readOwnedDataFile(core::joinPath(client.generationDir, "mysqld.pid"), 128);
  if (!recorded || core::trimSpace(*recorded) != std::to_string(pid)) return core::fail("MySQL process identity differs");
  return {};
}

// The password goes between single quotes unescaped, so it must hold neither a quote nor a
// backslash. Each statement keeps to one line, as the server expects of an init file.
std::string mysqlInitializeScript(std::string_view kind, std::string_view password) {
  const std::string w(password);
  std::string script;
  if (kind == "mariadb") {
    script += "DELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host <> 'localhost');\n";
    // The rows above were deleted straight from the table, which the server does not notice until
    // it reloads its privileges.
    script += "FLUSH PRIVILEGES;\n";
  }
  script += "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + w + "';\n";
  script += "CREATE USER 'vqx'@'localhost' IDENTIFIED BY '" + w + "';\n";
  script += "CREATE USER 'vqx'@'127.0.0.1' IDENTIFIED BY '" + w + "';\n";
  script += "GRANT ALL PRIVILEGES ON *.* TO 'vqx'@'localhost' WITH GRANT OPTION;\n";
  script += "GRANT ALL PRIVILEGES ON *.* TO 'vqx'@'127.0.0.1' WITH GRANT OPTION;\n";
  return script;
}

std::vector<std::string> mariaDBInstallerArguments(const std::string& installer, const std::string& packageDir,
                                                   const std::string& dataDir, const std::string& tempDir) {
  return {installer, "--no-defaults", "--basedir=" + packageDir, "--datadir=" + dataDir,
          "--auth-root-authentication-method=normal", "--skip-test-db", "--tmpdir=" + tempDir};
}

std::vector<std::string> mariaDBInstallerEnvironment(const std::string& packageDir) {
  return {"PATH=" + packageDir + "/bin:/usr/bin:/bin", "HOME=/nonexistent", "LC_ALL=C", "LANG=C"};
}

Status initializeMySQLData(core::Processes& processes, const core::Context& ctx, const MySQLInitialization& init,
                           std::string_view password) {
  const std::string name = displayKind(init.kind);
  if (auto run = privateDir(init.runDir, true); !run) return run;
  const std::string tempDir = sqlTempDir(init.generationDir);
  if (auto temp = privateDir(tempDir, true); !temp) return temp;
  // Destroyed in reverse order on every return: the bootstrap server is
  // stopped and waited for, the script removed, the log flushed and closed.
  auto log = InitializerLog::open(init.generationDir, password);
  if (!log) return std::unexpected(log.error());
  RemoveOnExit script;
  std::unique_ptr<BootstrapServer> server;
  // One limit spans both the first program and the readiness loop.
  auto [limited, release] = core::Context::withTimeout(ctx, init.limit);
  struct Release {
    core::CancelFunc& fn;
    ~Release() { fn(); }
  } releaseLimit{release};

  // The system tables. Ending it early is the same failure as its own.
  core::SpawnOptions first;
  (*log)->attach(first);
  // Stays zero for mysqld, which is then ended without a grace; only the MariaDB installer gets
  // init.grace.
  std::chrono::milliseconds grace = 0ms;
  if (init.kind == "mariadb") {
    first.argv = mariaDBInstallerArguments(init.installer, init.packageDir, init.dataDir, tempDir);
    first.env = mariaDBInstallerEnvironment(init.packageDir);
    grace = init.grace;
  } else {
    // This leaves root@localhost with an empty password until the script's ALTER USER sets one.
    first.argv = {init.server, "--no-defaults", "--initialize-insecure", "--basedir=" + init.packageDir,
                  "--datadir=" + init.dataDir, "--log-error-verbosity=2", "--tmpdir=" + tempDir};
    first.env = init.env;
  }
  if (auto made = runUnpublishedInitializer(processes, limited, first, init.kind, grace); !made)
    return core::fail(name + " initialization failed; inspect its service log");

  // Set before the write, so that the guard also covers a write that fails.
  script.path = core::joinPath(init.generationDir, init.kind == "mariadb" ? ".mariadb-initialize.sql"
                                                                           : ".mysql-initialize.sql");
  if (auto written = core::replaceFile(script.path, mysqlInitializeScript(init.kind, password), 0600,
                                       "initialization script is not a regular file");
      !written)
    return written;

  core::SpawnOptions bootstrap;
  bootstrap.argv = {init.server};
  bootstrap.argv.insert(bootstrap.argv.end(), init.serverArguments.begin(), init.serverArguments.end());
  // Placed after the base arguments because the last occurrence of an option wins. Without
  // networking, the socket is the only way in.
  bootstrap.argv.insert(bootstrap.argv.end(),
                        {"--skip-networking", "--socket=" + init.socket, "--init-file=" + script.path});
  bootstrap.env = init.env;
  bootstrap.dir = init.dataDir;
  (*log)->attach(bootstrap);
  auto started = BootstrapServer::start(processes, bootstrap, init.kind, init.grace, init.started);
  if (!started) return std::unexpected(started.error());
  server = std::move(*started);

  // The port is 0 because the socket decides the connection.
  MySQLClient client{init.kind, init.client, init.env, init.generationDir, 0, init.socket};
  for (;;) {
    // Asked before each attempt, so that a dead server ends the loop at once and not at the limit.
    if (server->exited()) return core::fail(name + " secure initialization exited before becoming ready");
    auto attempt = core::Context::withTimeout(limited, 2s);
    // The client logs in as vqx, which only the script creates, so an answer shows more than a
    // listening server.
    auto answer = runMySQLClient(processes, attempt.context, client, password, "SELECT 1");
    attempt.cancel();
    if (answer && *answer == "1") return {};
    // Pauses between attempts, and returns true early when the limit or the caller's context ends.
    if (limited.waitFor(100ms)) return std::unexpected(limited.err());
  }
}

}  // namespace vqx::control
