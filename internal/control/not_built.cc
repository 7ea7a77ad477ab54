// Parts of the service daemon that this build does not have yet:
// supervision, transaction recovery (of all services and of one) and
// the backup-plan scheduler. Each keeps the daemon's shape (the run loop and
// autostart call these) and does nothing harmful until its real
// implementation replaces the function here. Operations of those parts are
// rows of the operation table that answer that they are not available.
#include "internal/control/engines.h"
#include "internal/control/manager.h"

namespace vqx::control {

// No operation of this build writes a transaction journal, so there is
// never one to recover.
Status Manager::recoverOne(const core::Context&, const std::string&) { return {}; }

// With no engine started there is nothing to supervise.
void Manager::supervise(const core::Context& daemon) { daemon.wait(); }

// With no backup plans there is nothing to schedule.
void Manager::backupPlanLoop(const core::Context& daemon) { daemon.wait(); }

// No operation of this build writes a transaction journal.
Status Manager::recoverTransactions(const core::Context&) { return {}; }

// No engine of this build can hold a service's data.
Status Manager::waitForIdle(const core::Context&, const workspace::Service&) { return {}; }

}  // namespace vqx::control

// The engine adapters of MySQL, MariaDB and MongoDB, and the probes of the
// engines other than Redis, Valkey and PostgreSQL.
namespace vqx::control {

Status initializeMySQL(Manager&, const core::Context&, const std::string&, const workspace::Service&) {
  return core::fail("MySQL initialization is not available in this build");
}
Status initializeMariaDB(Manager&, const core::Context&, const std::string&, const workspace::Service&) {
  return core::fail("MariaDB initialization is not available in this build");
}
Status initializeMongoDB(Manager&, const core::Context&, const std::string&, const workspace::Service&) {
  return core::fail("MongoDB initialization is not available in this build");
}
Status probeMySQL(Manager&, const core::Context&, const std::string&, const std::string&, pid_t,
                  const workspace::Service&, const catalog::Package&) {
  return core::fail("MySQL readiness probe is not available in this build");
}
Status probeMongoDB(Manager&, const core::Context&, const std::string&, const std::string&, pid_t,
                    const workspace::Service&, const catalog::Package&) {
  return core::fail("MongoDB readiness probe is not available in this build");
}
Status probeEngine(Manager&, const core::Context&, const std::string&, const std::string&, pid_t,
                   const workspace::Service&, const catalog::Package&) {
  return core::fail("engine readiness probe is not available in this build");
}

}  // namespace vqx::control
