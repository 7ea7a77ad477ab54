// Steps of the service manager that need nothing but its public surface:
// the daemon's background loops and the quiescing before a snapshot. Only
// the control package's own files include it.
#pragma once

#include "internal/control/manager.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/workspace/state.h"

namespace vqx::control {

// The daemon's background tasks, each run on a task of its own until the
// daemon's context ends (supervise.cc, backup_plans.cc, manager.cc).
void superviseLoop(Manager& m, const core::Context& daemon);
void runBackupPlans(Manager& m, const core::Context& daemon);
// Under the slot: ends earlier owned processes, recovers the transactions
// and starts every autostart service that is not blocked.
void autostartServices(Manager& m, const core::Context& daemon);

// Brings the service's engine to a stop in which its data may be copied:
// any engine but MySQL's is simply stopped; for MySQL the server to
// audit is found, a client takes the read lock and audits the
// tablespaces, and the engine is stopped while the lock is held
// (mysql_quiesce.cc).
Status quiesceForSnapshot(Manager& m, const core::Context& ctx, const workspace::Service& service);
// No owned process runs for the service ("service is still running") and
// no other process uses its data ("database data is still owned by
// process %d; it was left untouched").
Status checkIdle(const Manager& m, const workspace::Service& service);

}  // namespace vqx::control
