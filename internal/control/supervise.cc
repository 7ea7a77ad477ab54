// Supervision: engines that end without being asked to are restarted with
// an exponential back-off, counted in a window, until a limit leaves the
// service blocked for the user to start it. The same loop triggers the
// retries of recoveries that wait for an earlier engine's clean shutdown.
#include <algorithm>
#include <cstdio>

#include "internal/control/manager.h"

namespace vqx::control {

namespace {

constexpr int kRestartLimit = 5;
constexpr std::string_view kCrashed = "Database process exited unexpectedly.";
constexpr std::string_view kRestartFailed = "Database restart failed: ";
constexpr std::string_view kLimitReached =
    " Automatic restart limit reached; inspect service logs and start it explicitly.";

// The pause before the next attempt: the first step doubled per attempt
// already made, at most four times.
WallClock::duration backoff(std::chrono::milliseconds step, int attempts) {
  return step * (1 << std::clamp(attempts, 0, 4));
}

}  // namespace

bool Manager::restartPending(const std::string& serviceID) const {
  std::lock_guard lock(mu_);
  auto it = restarts_.find(serviceID);
  return it != restarts_.end() && it->second.pending;
}

std::optional<RestartState> Manager::restartState(const std::string& serviceID) const {
  std::lock_guard lock(mu_);
  auto it = restarts_.find(serviceID);
  if (it == restarts_.end()) return std::nullopt;
  return it->second;
}

void Manager::supervise(const core::Context& daemon) {
  while (!daemon.waitFor(options_.superviseInterval)) {
    if (!supervisePass(daemon)) return;
  }
}

bool Manager::supervisePass(const core::Context& daemon) {
  const auto now = options_.now();
  std::vector<std::string> priorDue, restartsDue;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, process] : processes_) {
      if (id != process->service.id || !process->ready || process->stopping || !process->exited()) continue;
      auto found = restarts_.find(id);
      if (found != restarts_.end() && found->second.observed == process) continue;
      RestartState& state = restarts_[id];
      if (found == restarts_.end() || !(state.service == process->service) || now - state.window >= options_.restartWindow) {
        state = RestartState{};
        state.service = process->service;
        state.window = now;
      }
      state.observed = process;
      state.failure = std::string(kCrashed);
      if (auto err = process->exitError(); !err.empty()) state.failure += " " + err;
      state.blocked = state.attempts >= kRestartLimit;
      state.pending = !state.blocked;
      state.next = now + backoff(options_.restartBackoff, state.attempts);
      if (state.blocked) state.failure += kLimitReached;
    }
    for (const auto& [id, at] : priorShutdowns_) {
      if (at <= now) priorDue.push_back(id);
    }
    for (const auto& [id, state] : restarts_) {
      if (state.pending && state.next <= now) restartsDue.push_back(id);
    }
  }
  // Waiting recoveries first: a service they start is then no restart.
  for (const auto& id : priorDue) {
    auto slot = operation(daemon);
    if (!slot) return false;
    retryPriorShutdown(daemon, id);
  }
  for (const auto& id : restartsDue) {
    auto slot = operation(daemon);
    if (!slot) return false;
    retryExited(daemon, id);
  }
  return true;
}

void Manager::retryExited(const core::Context& ctx, const std::string& serviceID) {
  RestartState state;
  {
    std::lock_guard lock(mu_);
    auto it = restarts_.find(serviceID);
    if (it == restarts_.end() || !it->second.pending || it->second.next > options_.now()) return;
    state = it->second;
  }
  // The registration, the recovery table and the process table are looked
  // at afresh: a start, stop, update or restore may have run while this
  // attempt waited for the slot.
  auto current = registered(serviceID);
  if (current) {
    if (!(*current == state.service) || recoveryBlocked(serviceID) || running(serviceID)) {
      clearRestart(serviceID);
      return;
    }
  }
  if (ctx.done()) return;
  ++state.attempts;
  Status result;
  if (!current) {
    result = std::unexpected(current.error());
  } else {
    std::fprintf(stderr, "Restarting %s after its database process exited.\n", state.service.name.c_str());
    result = startAs(ctx, serviceID, state.service);
  }
  std::lock_guard lock(mu_);
  if (ctx.done()) return;
  const bool failed = !result;
  state.pending = failed && state.attempts < kRestartLimit;
  state.blocked = failed && state.attempts >= kRestartLimit;
  state.next = options_.now() + backoff(options_.restartBackoff, state.attempts);
  if (failed) state.failure = std::string(kRestartFailed) + result.error().message;
  if (state.blocked) state.failure += kLimitReached;
  restarts_[serviceID] = std::move(state);
}

}  // namespace vqx::control
