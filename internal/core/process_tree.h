// Ending a process with everything it started. A program may put its
// children into sessions or groups of their own (PostgreSQL's postmaster
// does so for every backend), where a signal to its group never reaches
// them, and a child whose parent dies first is handed to another parent
// and can no longer be told from a stranger: the tree is found, frozen and
// killed while its root still holds it together.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "internal/core/error.h"

namespace vqx::core {

// Freezes the process the pidfd names (with SIGSTOP) and every process
// descended from it, found by their parents in <procRoot>/PID/stat, until
// a look finds no descendant not yet frozen; a frozen process starts no
// more. Then kills the process's group while the process has not ended,
// and every one of them with SIGKILL, and waits at most exitLimit for each
// descendant's end. The process itself is not waited for: it is its
// reaper's. A process that ended first has no descendants left to find.
// Errors: "PID P and its descendants: N outlived SIGKILL" once the limit
// has passed (N of them still running). Descendants that cannot be
// signalled (another user's) are left alone.
Status killProcessTree(pid_t pid, int pidfd, std::chrono::milliseconds exitLimit = std::chrono::seconds(10),
                      const std::string& procRoot = "/proc");

}  // namespace vqx::core
