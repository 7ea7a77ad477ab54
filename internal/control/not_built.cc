// Parts of the service daemon that this build does not have yet: engine
// start, supervision, transaction recovery (of all services and of one),
// backup plans and database import. Each keeps the daemon's shape (the run loop starts these tasks and
// the operation table consults these handlers) and does nothing harmful
// until its real implementation replaces the function here.
#include <fmt/core.h>

#include "internal/control/manager.h"
#include "internal/core/text.h"

namespace vqx::control {

Status Manager::startAs(const core::Context&, const std::string&, const workspace::Service&) {
  return core::fail("engine start is not available in this build");
}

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

std::optional<Response> Manager::handleImport(const core::Context&, const std::string& id, const std::string& command,
                                              const Arguments&) {
  if (command != "services.detect" && command != "services.import") return std::nullopt;
  return Response{id, false, fmt::format("{} is not available in this build", command), nullptr};
}

std::optional<Response> Manager::handleBackupPlan(const core::Context&, const std::string& id,
                                                  const std::string& command, const Arguments&) {
  if (!core::hasPrefix(command, "backup-plans.")) return std::nullopt;
  return Response{id, false, fmt::format("{} is not available in this build", command), nullptr};
}

}  // namespace vqx::control
