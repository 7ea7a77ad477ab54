// What the start path asks of an engine's package and of the engine
// adapters: the package environment and programs every engine and engine
// client runs with, and the initialisers and probes of the engines whose
// protocols need clients of their own (MySQL, MariaDB, MongoDB) and of the
// engines answered over HTTP or Memcached's text protocol.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/catalog/manifest.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/workspace/state.h"

namespace vqx::control {

class Manager;

// The environment of every engine and engine client, K being the package
// directory: PATH=K/bin:/usr/bin:/bin, HOME=/nonexistent,
// LD_LIBRARY_PATH=K/lib, LC_ALL=C, LANG=C. Nothing of the daemon's own
// environment is passed on.
std::vector<std::string> packageEnv(const std::string& packageDir);

// The program of the package's executable table: a non-empty relative path
// that lexical cleaning leaves as it is and that does not begin with "..",
// joined to the package directory; else "package lacks a valid NAME
// executable".
Result<std::string> executable(const std::string& packageDir, const std::string& program,
                               const catalog::Package& package);

// First database files of the SQL servers and MongoDB in the service's data
// directory, created by the engine's own programs under the daemon's limits.
Status initializeMySQL(Manager& manager, const core::Context& ctx, const std::string& password,
                       const workspace::Service& service);
Status initializeMariaDB(Manager& manager, const core::Context& ctx, const std::string& password,
                         const workspace::Service& service);
Status initializeMongoDB(Manager& manager, const core::Context& ctx, const std::string& password,
                         const workspace::Service& service);

// One readiness probe of a started engine of the kind (pid is the started
// process): success only when it answers as that process, authenticated
// with the password. A failure only means "not ready yet".
Status probeMySQL(Manager& manager, const core::Context& ctx, const std::string& packageDir,
                  const std::string& password, pid_t pid, const workspace::Service& service,
                  const catalog::Package& package);
Status probeMongoDB(Manager& manager, const core::Context& ctx, const std::string& packageDir,
                    const std::string& password, pid_t pid, const workspace::Service& service,
                    const catalog::Package& package);
// MinIO, RustFS, Mailpit, Typesense, Meilisearch and Memcached.
Status probeEngine(Manager& manager, const core::Context& ctx, const std::string& packageDir,
                   const std::string& password, pid_t pid, const workspace::Service& service,
                   const catalog::Package& package);

}  // namespace vqx::control
