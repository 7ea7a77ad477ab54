// The daemon's owned engine processes, filed by process identifier: the
// service id, or "validation-", "audit-" or "import-" followed by it for a
// temporary instance.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/control/owned_processes.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/core/processes.h"
#include "internal/workspace/state.h"

namespace vqx::control {

// One engine process the daemon owns. The start path files it once started.
struct ManagedProcess {
  ManagedProcess();

  pid_t pid = 0;
  // The process's pidfd: stop signals through it, so a pid that was reaped
  // and reused is never signalled. Invalid: nothing to signal.
  core::UniqueFd pidfd;
  std::string kind;
  workspace::Service service;  // autoStart guarded by the table's mutex once filed
  bool ready = false;          // guarded by the table's mutex once filed
  bool stopping = false;       // guarded by the table's mutex once filed
  // The failure flag of the service's log; empty when the process has none.
  std::function<bool()> logWriteFailed;
  // Writes a line of the daemon's own into the service's log; empty when
  // the process has none.
  std::function<void(std::string_view)> note;

  // Called once by the process's waiter after it has reaped the process.
  void finish(std::string exitError);
  // True once the process has exited and been reaped.
  bool exited() const { return done_.done(); }
  // Blocks until the process has exited.
  void waitExited() const { done_.wait(); }
  // Becomes readable once the process has exited (for poll).
  int exitedFd() const { return done_.fd(); }
  // The exit error ("" for a clean exit); meaningful once exited.
  std::string exitError() const;

 private:
  core::Context done_;
  core::CancelFunc raiseDone_;
  // Guards the members marked "guarded by mu_".
  mutable std::mutex mu_;
  std::string err_;  // guarded by mu_
};

// How a stop ended an owned process.
struct Stopped {
  // The stop limit it outlived, when it had to be killed with all it
  // started; none when its stop signal ended it or nothing ran.
  std::optional<std::chrono::milliseconds> killedAfter;
};

// The stop's own error, or, when it had to kill, that the named engine's
// data was not shut down cleanly: for what may only go on with a clean
// copy of that data.
Status cleanStop(const Result<Stopped>& stopped, std::string_view name);

// Thread-safe. One mutex guards the entries and the flags of every filed
// process; it is never held while waiting for a process. Callbacks run
// under it may take the supervision tables' mutex (in that order, never
// the reverse), so that a stop and the forgetting of its restarts are one
// step for whoever counts exits.
class ProcessTable {
 public:
  // Stop signals go through the process layer, which must outlive the table,
  // and so must the limits, which are read at every stop.
  explicit ProcessTable(core::Processes& layer, const StopLimits& limits = kDefaultLimits)
      : layer_(layer), limits_(limits) {}

  // Files a started process under the identifier, replacing an earlier one.
  void file(const std::string& processID, std::shared_ptr<ManagedProcess> process);
  // True when a process filed under the identifier has not exited.
  bool running(const std::string& processID) const;
  // The process filed under the identifier, exited or not; null for none.
  std::shared_ptr<ManagedProcess> find(const std::string& processID) const;
  // The same when it has not exited; null otherwise.
  std::shared_ptr<ManagedProcess> live(const std::string& processID) const;

  // What status shows of a live process.
  struct Phase {
    bool ready = false;
    bool stopping = false;
    std::function<bool()> logWriteFailed;
  };
  std::optional<Phase> livePhase(const std::string& processID) const;
  // The registration a live process runs; none when nothing runs.
  std::optional<workspace::Service> liveService(const std::string& processID) const;

  // Marks a filed process as having passed its readiness checks.
  void markReady(const std::shared_ptr<ManagedProcess>& process);
  // A live process of the identifier takes on the registration's autostart
  // flag.
  void setAutoStart(const std::string& processID, bool autoStart);

  // Stops the process filed under the identifier with its kind's stop
  // signal and waits for it to exit; once the stop limit has passed (ready
  // or starting, as the process was when marked) it is killed with its
  // group and every process it started, whatever their group or session,
  // after a line naming the service and the limit has gone to the daemon's
  // standard error (its log) and to the service's log. It returns only
  // once none of them runs. A missing or exited process is no error; a
  // refused stop signal is, and leaves the process running, and so is a
  // process of the tree that outlived its kill. whileMarking runs under the
  // mutex, whether or not a process is filed, in the same step that marks
  // the process stopping.
  Result<Stopped> stop(const std::string& processID, const std::function<void()>& whileMarking = {});
  // Stops every filed process concurrently and waits for all of them, each
  // within its stop limit.
  void drain();
  // Runs whileLocked under the mutex, then marks an exited process filed
  // under the identifier as stopping, so its exit is never counted again.
  void settleExited(const std::string& processID, const std::function<void()>& whileLocked);
  // Under the mutex, calls exited for each process filed under its own
  // service id that became ready, exited and was not asked to stop.
  void forEachUnaskedExit(
      const std::function<void(const std::string& serviceID, const std::shared_ptr<ManagedProcess>&)>& exited) const;

 private:
  static constexpr StopLimits kDefaultLimits{};
  core::Processes& layer_;
  const StopLimits& limits_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ManagedProcess>> entries_;  // guarded by mu_
};

}  // namespace vqx::control
