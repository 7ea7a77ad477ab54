// Ending a child process within a limit: its stop signal, a bounded wait,
// then SIGKILL to all it started. Every place that stops a process it
// started does it this one way, so a program that ignores its stop signal
// holds its caller no longer than the limit and leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "internal/core/error.h"
#include "internal/core/processes.h"

namespace vqx::core {

// How a process is ended: its stop signal, where it goes and what is
// awaited after it, and how long that may take.
struct StopPlan {
  enum class Target {
    process,       // the signal goes to the process alone; its exit is awaited
    group,         // the signal goes to its process group; its exit is awaited
    groupMembers,  // the signal goes to its process group; every member's end is awaited
  };
  // 0 sends none: with a limit of 0 the process is killed at once.
  int signal = 0;
  Target target = Target::process;
  std::chrono::milliseconds limit{0};
  // Called once the limit has passed, just before the kill: the kill is
  // told while the process's own log is still open.
  std::function<void()> atLimit;
  // Readable (a context's descriptor) once the caller gives the wait up:
  // the process is left to its stop signal. -1: never.
  int giveUpFd = -1;
};

// How stopProcess ended the process.
enum class Ending {
  onSignal,  // it ended within the limit, or had ended before the call
  killed,    // the limit passed, and it was killed with all it started
  givenUp,   // the caller gave the wait up first
};

// Sends the plan's stop signal, waits at most the plan's limit for the
// process to end, and otherwise kills it with its group and every process
// descended from it (Processes::killTree) and waits for the process's
// exit, which nothing outlives. Reaping stays with the caller's reaper.
// The process has exited once exitedFd (its reaper's signal, or its pidfd)
// is readable; for groupMembers the group is also tested every 20 ms until
// no member is left. A process that has already ended is not signalled,
// and the kill goes to the group only while its leader is alive or, for
// groupMembers, while the group has members (afterwards its number could
// name another group). A refused stop signal is returned at once. Without
// a pidfd (-1) nothing is signalled and exitedFd alone is awaited, without
// a limit. Once plan.giveUpFd is readable the wait ends without a kill. A
// descendant that outlives its kill is returned as killTree's error, once
// the process has exited.
Result<Ending> stopProcess(Processes& layer, pid_t pid, int pidfd, int exitedFd, const StopPlan& plan);

}  // namespace vqx::core
