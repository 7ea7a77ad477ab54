// MySQL and MariaDB: the client run that never puts the password on a
// command line, the identity-checking readiness probe and the private
// initialisation of a new data directory. Everything here takes the
// service's resolved programs and paths; the service manager resolves them
// from the bound package and the registration.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/processes.h"

namespace vqx::control {

// One client run: the package's "mysql" (or "mariadb" for MariaDB) with an
// option file in the generation directory.
struct MySQLClient {
  std::string kind;              // "mysql" or "mariadb"
  std::string program;           // the resolved client program
  std::vector<std::string> env;  // the package environment
  std::string generationDir;     // where the option file is written
  int port = 0;                  // network mode: 127.0.0.1 at this port
  std::string socket;            // socket mode when not empty
};

// The option file's text: [client], user, password and the connection.
std::string mysqlOptionFile(std::string_view password, int port, std::string_view socket);

// Runs one query (";" and a line feed are added) and returns the output,
// trimmed. The option file (".mysql-client-<32 hex>.cnf", mode 0600) exists
// only while the client runs. Standard error is discarded and no output ever
// enters an error: a failure to run, a non-zero exit or the context ending
// is "KIND connection or query failed", more than 8,192 bytes of output
// "oversized KIND response"; an option file that cannot be written is its
// write error.
Result<std::string> runMySQLClient(core::Processes& processes, const core::Context& ctx, const MySQLClient& client,
                                   std::string_view password, std::string_view query);

// The readiness probe over TCP (client.port): the server must report
// dataDir (compared after cleaning) and the port ("MySQL connection belongs
// to another data directory or port"), and mysqld.pid in the generation
// directory, read as an owned data file of at most 128 bytes, must hold pid
// ("MySQL process identity differs"). Client errors are returned unchanged.
// The messages say MySQL for MariaDB too.
Status probeMySQLServer(core::Processes& processes, const core::Context& ctx, const MySQLClient& client,
                        std::string_view password, pid_t pid, const std::string& dataDir);

// The statements that secure a new data directory, one per line, with the
// password in each account statement; MySQL gets statements 3 to 7,
// MariaDB 1 to 7.
std::string mysqlInitializeScript(std::string_view kind, std::string_view password);

// Everything the initialisation of a new MySQL or MariaDB data directory
// needs, resolved by the caller.
struct MySQLInitialization {
  std::string kind;                // "mysql" or "mariadb"; also the owned processes' kind
  std::string packageDir;          // K
  std::string generationDir;       // G: service.log, the script and the client's option file
  std::string dataDir;             // D
  std::string runDir;              // R: created or checked as a private directory
  std::string socket;              // S
  std::string server;              // mysqld or mariadbd
  std::string installer;           // mariadb-install-db (MariaDB only)
  std::string client;              // mysql or mariadb
  std::vector<std::string> env;    // the package environment
  std::vector<std::string> serverArguments;  // the base list of the server's arguments
  std::chrono::milliseconds limit = std::chrono::minutes(10);
  // How long the installer (once the limit or the caller's context ends)
  // and the bootstrap server (once it is stopped) get after SIGTERM before
  // they are killed.
  std::chrono::milliseconds grace = std::chrono::seconds(10);
  // Called with the bootstrap server's pid once it runs (its owned-process
  // receipt); an error ends the initialisation.
  std::function<Status(pid_t)> started;
};

// MariaDB's installer: "--no-defaults", basedir, datadir, normal root
// authentication, no test database, the generation's SQL temporary
// directory, and exactly four environment entries (no library path).
std::vector<std::string> mariaDBInstallerArguments(const std::string& installer, const std::string& packageDir,
                                                   const std::string& dataDir, const std::string& tempDir);
std::vector<std::string> mariaDBInstallerEnvironment(const std::string& packageDir);

// Makes the run directory and the generation's SQL temporary directory
// private, creates the data directory's system tables (MySQL: mysqld
// --initialize-insecure; MariaDB: the installer as an unpublished
// initialiser, both with that temporary directory), then runs a bootstrap
// server without networking on the private socket with the initialisation
// script and waits until it answers "SELECT 1" there. Every program's output
// goes through a redacting filter into the service log. Errors: "MySQL initialization failed; inspect its
// service log" / "MariaDB …" for the first program (also when the limit or
// the context ends it), "MySQL secure initialization exited before becoming
// ready" / "MariaDB …" as soon as the bootstrap server exits, the context's
// error when the limit or the caller's context ends in the readiness loop.
// On every return the bootstrap server has been stopped (SIGTERM, waited
// for, killed once the grace has passed), the script removed and the log
// flushed and closed.
Status initializeMySQLData(core::Processes& processes, const core::Context& ctx, const MySQLInitialization& init,
                           std::string_view password);

}  // namespace vqx::control
