// Supervision's tables: the automatic restarts of engines that ended
// without being asked to, and the recoveries that block a service or wait
// for an earlier engine's clean shutdown.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/control/manager_options.h"
#include "internal/control/process_table.h"
#include "internal/core/error.h"
#include "internal/workspace/state.h"

namespace vqx::control {

// Automatic restart bookkeeping of one service.
struct RestartState {
  workspace::Service service;
  std::shared_ptr<ManagedProcess> observed;  // the exit last counted
  int attempts = 0;
  WallClock::time_point window;
  WallClock::time_point next;
  bool pending = false;
  bool blocked = false;
  std::string failure;
};

// Thread-safe: one mutex guards the three tables and is never held while
// waiting for anything; nothing here calls out while holding it, so the
// process table may call in under its own mutex.
class Supervision {
 public:
  // Reads options.now, restartWindow and restartBackoff at every use, so a
  // test may change them after construction.
  explicit Supervision(const ManagerOptions& options) : options_(options) {}

  // Recovery table: a service with an entry is blocked. No error clears the
  // entry and any pending retry; an error that is, or wraps, a prior-shutdown
  // error schedules a retry one second ahead; any other error removes it.
  void setRecovery(const std::string& serviceID, const std::optional<core::Error>& error);
  bool recoveryBlocked(const std::string& serviceID) const;
  // The recorded recovery error's text, if any.
  std::optional<std::string> recoveryError(const std::string& serviceID) const;

  void schedulePriorShutdown(const std::string& serviceID, WallClock::time_point at);
  // Ends a pending retry (a stop asked for it) and leaves the cancellation
  // text as the recovery error; false when no retry was pending.
  bool cancelPriorShutdown(const std::string& serviceID);
  bool priorShutdownPending(const std::string& serviceID) const;
  // The services whose retry is due at the given time.
  std::vector<std::string> priorShutdownsDue(WallClock::time_point now) const;

  void setRestart(const std::string& serviceID, RestartState state);
  void forgetRestart(const std::string& serviceID);
  // True while an automatic restart of the service is due.
  bool restartPending(const std::string& serviceID) const;
  std::optional<RestartState> restartState(const std::string& serviceID) const;
  // Counts an exit of the service's ready engine that nobody asked for, once
  // per process: a new window when the last one has passed or the
  // registration changed, the crash as the failure, and the next attempt
  // after the back-off, or the service blocked at the attempt limit.
  void countExit(const std::string& serviceID, const std::shared_ptr<ManagedProcess>& process,
                 WallClock::time_point now);
  // The services whose restart is due at the given time.
  std::vector<std::string> restartsDue(WallClock::time_point now) const;
  // The service's restart when one is pending and due now.
  std::optional<RestartState> dueRestart(const std::string& serviceID) const;
  // Records one attempt's result: another attempt after the back-off while
  // attempts remain, or the service blocked at the limit.
  void recordAttempt(const std::string& serviceID, RestartState state, const Status& result);

  // Everything status shows of the service's supervision.
  struct View {
    bool recoveryRequired = false;
    std::optional<WallClock::time_point> priorShutdown;
    std::optional<RestartState> restart;
  };
  View view(const std::string& serviceID) const;

 private:
  const ManagerOptions& options_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> recoveryErrors_;            // guarded by mu_
  std::map<std::string, RestartState> restarts_;                 // guarded by mu_
  std::map<std::string, WallClock::time_point> priorShutdowns_;  // guarded by mu_
};

}  // namespace vqx::control
