/*
 * Keeps three in-memory tables keyed by service id: recovery errors, restart states and the times
 * of prior-shutdown retries. A crash enters through countExit, which sets the time of the next
 * attempt; restartsDue and dueRestart report it once that time has come, and recordAttempt stores
 * how the attempt went. setRecovery keeps the error and retry tables in step, while
 * cancelPriorShutdown trades a retry for a blocking error. Each method takes the one mutex for its
 * whole body and returns copies, so callers hold no reference into the tables.
 */
#include "internal/control/supervision.h"

#include <algorithm>

#include "internal/control/prior_shutdown.h"

namespace vqx::control {

namespace {

// Compared with attempts, which this class reads but does not raise: the count arrives in the
// state given to setRestart or recordAttempt. With four attempts made another is planned; with
// five the service is blocked.
constexpr int kRestartLimit = 5;
constexpr std::string_view kCrashed = "Database process exited unexpectedly.";
constexpr std::string_view kRestartFailed = "Database restart failed: ";
constexpr std::string_view kLimitReached =
    " Automatic restart limit reached; inspect service logs and start it explicitly.";

// The pause before the next attempt: the first step doubled per attempt
// already made, at most four times.
WallClock::duration backoff(std::chrono::milliseconds step, int attempts) {
  // The clamp bounds the shift: attempts 0, 1, 2, 3 and 4 give 1, 2, 4, 8 and 16 steps, and later
  // ones stay at 16.
  return step * (1 << std::clamp(attempts, 0, 4));
}

}  // namespace

void Supervision::setRecovery(const std::string& serviceID, const std::optional<core::Error>& error) {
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

bool Supervision::recoveryBlocked(const std::string& serviceID) const {
  std::lock_guard lock(mu_);
  return recoveryErrors_.contains(serviceID);
}

std::optional<std::string> Supervision::recoveryError(const std::string& serviceID) const {
  std::lock_guard lock(mu_);
  auto it = recoveryErrors_.find(serviceID);
  if (it == recoveryErrors_.end()) return std::nullopt;
  return it->second;
}

void Supervision::schedulePriorShutdown(const std::string& serviceID, WallClock::time_point at) {
  std::lock_guard lock(mu_);
  priorShutdowns_[serviceID] = at;
}

bool Supervision::cancelPriorShutdown(const std::string& serviceID) {
  std::lock_guard lock(mu_);
  // The erase both tests and removes under one lock, so of two concurrent cancels just one returns
  // true.
  if (priorShutdowns_.erase(serviceID) == 0) return false;
  recoveryErrors_[serviceID] = std::string(kRecoveryCancelled);
  return true;
}

bool Supervision::priorShutdownPending(const std::string& serviceID) const {
  std::lock_guard lock(mu_);
  return priorShutdowns_.contains(serviceID);
}

std::vector<std::string> Supervision::priorShutdownsDue(WallClock::time_point now) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> due;
  for (const auto& [id, at] : priorShutdowns_) {
    if (at <= now) due.push_back(id);
  }
  return due;
}

void Supervision::setRestart(const std::string& serviceID, RestartState state) {
  std::lock_guard lock(mu_);
  restarts_[serviceID] = std::move(state);
}

void Supervision::forgetRestart(const std::string& serviceID) {
  std::lock_guard lock(mu_);
  restarts_.erase(serviceID);
}

bool Supervision::restartPending(const std::string& serviceID) const {
  std::lock_guard lock(mu_);
  auto it = restarts_.find(serviceID);
  return it != restarts_.end() && it->second.pending;
}

std::optional<RestartState> Supervision::restartState(const std::string& serviceID) const {
  std::lock_guard lock(mu_);
  auto it = restarts_.find(serviceID);
  if (it == restarts_.end()) return std::nullopt;
  return it->second;
}

void Supervision::countExit(const std::string& serviceID, const std::shared_ptr<ManagedProcess>& process,
                            WallClock::time_point now) {
  std::lock_guard lock(mu_);
  auto found = restarts_.find(serviceID);
  if (found != restarts_.end() && found->second.observed == process) return;
  // Inserts a default state when there is none. found still equals end() afterwards, since
  // inserting into a std::map leaves its iterators valid, so a new entry takes the reset below.
  RestartState& state = restarts_[serviceID];
  if (found == restarts_.end() || !(state.service == process->service) ||
      now - state.window >= options_.restartWindow) {
    // Also puts attempts back to 0. Inside the window the old count is kept, so attempts made
    // after earlier crashes still count towards the limit.
    state = RestartState{};
    state.service = process->service;
    state.window = now;
  }
  state.observed = process;
  state.failure = std::string(kCrashed);
  if (auto err = process->exitError(); !err.empty()) state.failure += " " + err;
  state.blocked = state.attempts >= kRestartLimit;
  state.pending = !state.blocked;
  // Set for a blocked state too, where it has no effect because restartsDue and dueRestart require
  // pending.
  state.next = now + backoff(options_.restartBackoff, state.attempts);
  if (state.blocked) state.failure += kLimitReached;
}

std::vector<std::string> Supervision::restartsDue(WallClock::time_point now) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> due;
  for (const auto& [id, state] : restarts_) {
    if (state.pending && state.next <= now) due.push_back(id);
  }
  return due;
}

std::optional<RestartState> Supervision::dueRestart(const std::string& serviceID) const {
  std::lock_guard lock(mu_);
  auto it = restarts_.find(serviceID);
  if (it == restarts_.end() || !it->second.pending || it->second.next > options_.now()) return std::nullopt;
  return it->second;
}

void Supervision::recordAttempt(const std::string& serviceID, RestartState state, const Status& result) {
  std::lock_guard lock(mu_);
  const bool failed = !result;
  // On success both flags are false but the entry stays, so a new crash within the window goes on
  // from this attempt count. A failure with attempts at 3 waits eight steps; one at 5 blocks.
  state.pending = failed && state.attempts < kRestartLimit;
  state.blocked = failed && state.attempts >= kRestartLimit;
  state.next = options_.now() + backoff(options_.restartBackoff, state.attempts);
  if (failed) state.failure = std::string(kRestartFailed) + result.error().message;
  if (state.blocked) state.failure += kLimitReached;
  restarts_[serviceID] = std::move(state);
}

Supervision::View Supervision::view(const std::string& serviceID) const {
  // One lock over all three lookups makes the view a single moment's state, not a mix of before
  // and after a change.
  std::lock_guard lock(mu_);
  View v;
  v.recoveryRequired = recoveryErrors_.contains(serviceID);
  if (auto it = priorShutdowns_.find(serviceID); it != priorShutdowns_.end()) v.priorShutdown = it->second;
  if (auto it = restarts_.find(serviceID); it != restarts_.end()) v.restart = it->second;
  return v;
}

}  // namespace vqx::control
