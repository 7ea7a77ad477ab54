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
#include "internal/servicefiles/package_programs.h"
#include "internal/workspace/state.h"

namespace vqx::control {

class Manager;

// The package environment and programs, shared with the import's clients.
using servicefiles::executable;
using servicefiles::packageEnv;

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
