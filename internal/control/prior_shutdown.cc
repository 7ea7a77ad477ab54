/*
 * Builds the error that marks a service as waiting for its earlier database process, and retries
 * recovery for such a service. A retry recovers it, then starts it if it has autoStart set and is
 * not running. The outcome replaces the pending entry in supervision_.
 */
#include "internal/control/prior_shutdown.h"

#include <fmt/format.h>

#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {

core::Error priorShutdownError(const workspace::Service&, pid_t pid) {
  return core::Error{fmt::format("VQX's previous database process (PID {}) is finishing its clean shutdown. Recovery "
                                 "will retry automatically; its data and process are untouched.",
                                 pid),
                     0, &kPriorShutdown};
}

void Manager::retryPriorShutdown(const core::Context& ctx, const std::string& serviceID) {
  if (!supervision_.priorShutdownPending(serviceID) || ctx.done()) return;
  Status result = [&]() -> Status {
    auto service = registered(*this, serviceID);
    if (!service) return std::unexpected(service.error());
    if (auto st = recoverOne(ctx, serviceID); !st) return st;
    if (!service->autoStart || processes_.running(serviceID)) return {};
    // The copy above predates recoverOne, so the start uses a fresh one.
    service = registered(*this, serviceID);
    if (!service) return std::unexpected(service.error());
    if (auto st = waitForIdle(ctx, *service); !st) return st;
    return startAs(ctx, serviceID, *service);
  }();
  // Another prior shutdown error schedules the next retry; a different error ends them.
  supervision_.setRecovery(serviceID, result ? std::nullopt : std::optional<core::Error>(result.error()));
}

}  // namespace vqx::control
