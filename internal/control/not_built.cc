// Parts of the service daemon that this build does not have yet: the
// backup-plan scheduler. It keeps the daemon's shape (the run loop starts
// it) and does nothing harmful until its real implementation replaces the
// function here. Operations of those parts are rows of the operation table
// that answer that they are not available.
#include "internal/control/manager.h"

namespace vqx::control {

// With no backup plans there is nothing to schedule.
void Manager::backupPlanLoop(const core::Context& daemon) { daemon.wait(); }

}  // namespace vqx::control
