// Parts of the service daemon that this build does not have yet:
// transaction recovery (of all services and of one) and
// the backup-plan scheduler. Each keeps the daemon's shape (the run loop and
// autostart call these) and does nothing harmful until its real
// implementation replaces the function here. Operations of those parts are
// rows of the operation table that answer that they are not available.
#include "internal/control/manager.h"

namespace vqx::control {

// No operation of this build writes a transaction journal, so there is
// never one to recover.
Status Manager::recoverOne(const core::Context&, const std::string&) { return {}; }

// With no backup plans there is nothing to schedule.
void Manager::backupPlanLoop(const core::Context& daemon) { daemon.wait(); }

// No operation of this build writes a transaction journal.
Status Manager::recoverTransactions(const core::Context&) { return {}; }

// No engine of this build can hold a service's data.
Status Manager::waitForIdle(const core::Context&, const workspace::Service&) { return {}; }

}  // namespace vqx::control

