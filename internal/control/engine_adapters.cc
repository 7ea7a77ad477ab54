// The engine adapters behind the start path's seams: the initialisers and
// probes of MySQL, MariaDB and MongoDB, and the probes of the HTTP engines
// and Memcached, with their programs and paths resolved from the service's
// bound package and registration.
#include "internal/control/engine_commands.h"
#include "internal/control/engines.h"
#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/mongo_adapter.h"
#include "internal/control/mysql_adapter.h"
#include "internal/control/probes.h"
#include "internal/control/receipts.h"

namespace vqx::control {
namespace {

// Records the receipt of an initialiser's bootstrap server, so that a
// daemon started after this one died can end it.
std::function<Status(pid_t)> bootstrapReceipt(const Manager& manager, const workspace::Service& service) {
  // The service is copied into the callback, but the manager is held by reference and must outlive
  // it.
  return [&manager, service](pid_t pid) -> Status {
    // The key joins the prefix and the service id, so each service has its own initialiser
    // receipt. A failure to save it goes back to the initialiser as an error with this context in
    // front.
    if (auto st = recordOwnedProcess(manager, std::string(kInitializePrefix) + service.id, pid, service); !st)
      return std::unexpected(core::wrap("cannot save database ownership receipt", st.error()));
    return {};
  };
}

// Resolves the programs, then the paths, and hands over to initializeMySQLData as the last step. A
// program missing from the package therefore fails the call before that initialiser is entered.
Status initializeSQL(Manager& manager, const core::Context& ctx, const std::string& password,
                     const workspace::Service& service) {
  // Every kind other than "mariadb" takes the MySQL branch throughout.
  const bool maria = service.kind == "mariadb";
  auto bound = manager.boundPackage(service);
  if (!bound) return std::unexpected(bound.error());
  const std::string& k = bound->dir;
  auto server = executable(k, maria ? "mariadbd" : "mysqld", bound->package);
  if (!server) return std::unexpected(server.error());
  MySQLInitialization init;
  // MariaDB has a separate install program; for MySQL the installer field keeps its default.
  if (maria) {
    auto installer = executable(k, "mariadb-install-db", bound->package);
    if (!installer) return std::unexpected(installer.error());
    init.installer = *installer;
  }
  auto client = executable(k, maria ? "mariadb" : "mysql", bound->package);
  if (!client) return std::unexpected(client.error());
  init.kind = service.kind;
  init.packageDir = k;
  init.generationDir = generationDir(manager.root, service);
  init.dataDir = dataDir(manager.root, service);
  init.runDir = runDir(manager.root);
  init.socket = mysqlSocket(manager.root, service);
  init.server = *server;
  init.client = *client;
  init.env = packageEnv(k);
  // Reads init.generationDir and init.dataDir, so both must be set before this line.
  init.serverArguments = maria ? mariaArguments(k, init.generationDir, init.dataDir, service.port)
                               : mysqlArguments(k, init.generationDir, init.dataDir, service.port);
  init.limit = manager.options().initLimit;
  init.grace = manager.options().initGrace;
  // Passed as a callback because the pid is not known until the bootstrap server has been started.
  init.started = bootstrapReceipt(manager, service);
  return initializeMySQLData(manager.processLayer(), ctx, init, password);
}

}  // namespace

// Which programs run depends on service.kind and not on which of the two entry points was called;
// both share initializeSQL.
Status initializeMySQL(Manager& manager, const core::Context& ctx, const std::string& password,
                       const workspace::Service& service) {
  return initializeSQL(manager, ctx, password, service);
}

Status initializeMariaDB(Manager& manager, const core::Context& ctx, const std::string& password,
                         const workspace::Service& service) {
  return initializeSQL(manager, ctx, password, service);
}

// Follows the same order as initializeSQL: bound package, then both programs, then the paths, and
// the initialiser last. Server and shell come from the same bound package.
Status initializeMongoDB(Manager& manager, const core::Context& ctx, const std::string& password,
                         const workspace::Service& service) {
  auto bound = manager.boundPackage(service);
  if (!bound) return std::unexpected(bound.error());
  auto server = executable(bound->dir, "mongod", bound->package);
  if (!server) return std::unexpected(server.error());
  auto shell = executable(bound->dir, "mongosh", bound->package);
  if (!shell) return std::unexpected(shell.error());
  MongoInitialization init;
  init.kind = service.kind;
  init.server = *server;
  // Filled by position: shell program, environment, run directory, as for the client in
  // probeMongoDB.
  init.client = {*shell, packageEnv(bound->dir), runDir(manager.root)};
  init.generationDir = generationDir(manager.root, service);
  init.dataDir = dataDir(manager.root, service);
  // The path comes from the same helper as for the SQL engines, despite its name.
  init.socket = mysqlSocket(manager.root, service);
  init.port = service.port;
  // MongoDB has its own time limit here but shares the grace period with the SQL initialisers.
  init.limit = manager.options().mongoBootstrapLimit;
  init.grace = manager.options().initGrace;
  init.started = bootstrapReceipt(manager, service);
  return initializeMongoData(manager.processLayer(), ctx, init, password);
}

// Uses the package directory and package it is given and does not look up the bound package as the
// initialisers do. The client program must exist in that package, or the probe fails before it
// contacts the server.
Status probeMySQL(Manager& manager, const core::Context& ctx, const std::string& packageDir,
                  const std::string& password, pid_t pid, const workspace::Service& service,
                  const catalog::Package& package) {
  // Picks the client by the same test as initializeSQL, so both use the same program name for a
  // given kind.
  auto program = executable(packageDir, service.kind == "mariadb" ? "mariadb" : "mysql", package);
  if (!program) return std::unexpected(program.error());
  MySQLClient client{service.kind, *program, packageEnv(packageDir), generationDir(manager.root, service),
                     service.port, ""};
  return probeMySQLServer(manager.processLayer(), ctx, client, password, pid, dataDir(manager.root, service));
}

// Needs only mongosh from the package; the server is identified by its pid, port and data
// directory, which are passed on with the client.
Status probeMongoDB(Manager& manager, const core::Context& ctx, const std::string& packageDir,
                    const std::string& password, pid_t pid, const workspace::Service& service,
                    const catalog::Package& package) {
  auto program = executable(packageDir, "mongosh", package);
  if (!program) return std::unexpected(program.error());
  MongoClient client{*program, packageEnv(packageDir), runDir(manager.root)};
  return probeMongoServer(manager.processLayer(), ctx, client, password, pid, service.port,
                          dataDir(manager.root, service));
}

// Takes the same parameters as the two probes above, so that all three have one signature. The
// manager, package directory and package stay unnamed because this probe resolves no client
// program.
Status probeEngine(Manager&, const core::Context& ctx, const std::string&, const std::string& password, pid_t pid,
                   const workspace::Service& service, const catalog::Package&) {
  return probeEngineKind(ctx, password, pid, service);
}

}  // namespace vqx::control
