#include "internal/control/prior_shutdown.h"

#include <fmt/format.h>

#include "internal/control/manager.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {

core::Error priorShutdownError(const workspace::Service&, pid_t pid) {
  return core::Error{fmt::format("VQX's previous database process (PID {}) is finishing its clean shutdown. Recovery "
                                 "will retry automatically; its data and process are untouched.",
                                 pid),
                     0, &kPriorShutdown};
}

void Manager::setRecovery(const std::string& serviceID, const std::optional<core::Error>& error) {
  std::lock_guard lock(mu_);
  if (!error) {
    recoveryErrors_.erase(serviceID);
    priorShutdowns_.erase(serviceID);
    return;
  }
  recoveryErrors_[serviceID] = error->message;
  if (error->is(kPriorShutdown)) {
    priorShutdowns_[serviceID] = options_.now() + std::chrono::seconds(1);
  } else {
    priorShutdowns_.erase(serviceID);
  }
}

bool Manager::cancelPriorShutdown(const std::string& serviceID) {
  std::lock_guard lock(mu_);
  if (priorShutdowns_.erase(serviceID) == 0) return false;
  recoveryErrors_[serviceID] = std::string(kRecoveryCancelled);
  return true;
}

std::vector<std::string> Manager::priorShutdownsDue(WallClock::time_point now) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> due;
  for (const auto& [id, at] : priorShutdowns_) {
    if (at <= now) due.push_back(id);
  }
  return due;
}

void Manager::retryPriorShutdown(const core::Context& ctx, const std::string& serviceID) {
  {
    std::lock_guard lock(mu_);
    if (!priorShutdowns_.contains(serviceID) || ctx.done()) return;
  }
  Status result = [&]() -> Status {
    auto service = registered(serviceID);
    if (!service) return std::unexpected(service.error());
    if (auto st = recoverOne(ctx, serviceID); !st) return st;
    if (!service->autoStart || running(serviceID)) return {};
    service = registered(serviceID);
    if (!service) return std::unexpected(service.error());
    if (auto st = waitForIdle(ctx, *service); !st) return st;
    return startAs(ctx, serviceID, *service);
  }();
  setRecovery(serviceID, result ? std::nullopt : std::optional<core::Error>(result.error()));
}

}  // namespace vqx::control
