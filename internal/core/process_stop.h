// Ending a child process within a limit: its stop signal, a bounded wait,
// then SIGKILL. Every place that stops a process it started does it this
// one way, so a program that ignores its stop signal holds its caller no
// longer than the limit.
#pragma once

#include <sys/types.h>

#include <chrono>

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
  int signal = 0;
  Target target = Target::process;
  std::chrono::milliseconds limit{0};
};

// Sends the plan's stop signal, waits at most the plan's limit for the
// process to end, and otherwise kills its process group with SIGKILL and
// waits for the process's exit, which nothing outlives. Reaping stays with
// the caller's reaper. The process has exited once exitedFd (its reaper's
// signal, or its pidfd) is readable; for groupMembers the group is also
// tested every 20 ms until no member is left. A process that has already
// ended is not signalled, and the kill goes to the group only while its
// leader is alive or, for groupMembers, while the group has members
// (afterwards its number could name another group). A refused stop signal
// is returned at once. Without a pidfd (-1) nothing is signalled and
// exitedFd alone is awaited, without a limit.
Status stopProcess(Processes& layer, pid_t pid, int pidfd, int exitedFd, const StopPlan& plan);

}  // namespace vqx::core
