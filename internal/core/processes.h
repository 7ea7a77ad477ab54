// Long-lived child processes (engines, routers, workers): start, signal and
// wait, behind one small interface with one real implementation
// (systemProcesses), so that supervision above it can be tested with a fake
// where a real process would make a test slow or flaky.
//
// A child is named by its pidfd, never by its pid: the pidfd is opened
// before anyone can reap the child, and it keeps naming that one process
// after the pid has been reaped and reused, so a signal can never reach a
// stranger. The pid is for logs, receipts and /proc only.
//
// Errors are system errors with their errno ("signal process: operation not
// permitted", "wait: no child processes"); a cancelled context gives the
// context's own error unchanged. spawn's errors ("exec NAME: reason") come
// back from start as spawn words them.
//
// Threads: every function may be called from any thread at any time. The
// real implementation creates every child on one starter thread that lives
// as long as the process, because the kernel binds the parent-death signal
// to the thread that forked.
//
// Ownership: the caller owns the returned Child and its pidfd, and must
// reap the child exactly once (wait, or waitChild on its pid) while the
// pidfd is open; closing the pidfd neither signals nor reaps.
#pragma once

#include <sys/types.h>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/core/process.h"

namespace vqx::core {

// A started child: pidfd names it for signals and waits.
struct Child {
  pid_t pid = 0;
  UniqueFd pidfd;
};

class Processes {
 public:
  virtual ~Processes() = default;

  // Starts options as spawn does, with two changes: the child leads a new
  // process group (newSession and newProcessGroup are replaced), and its
  // parentDeathSignal, when set, is sent when this process ends, not when
  // the calling thread does. A child whose parent already died before it
  // could ask for the signal exits at once (status 127). Blocks until the
  // child has started or failed to.
  virtual Result<Child> start(SpawnOptions options) = 0;

  // Sends sig to the child through its pidfd. A child that has already
  // finished, whether reaped or not, is no error: the signal has nothing
  // left to end. Other failures read "signal process: reason".
  virtual Status signal(int pidfd, int sig) = 0;

  // Sends sig to the process group the child leads (every child start
  // makes leads one), so that what it started in that group gets it too.
  // The group is named by the child's pid: call it before the child is
  // reaped, or while the group still has members. A group with no process
  // left gives "signal process group: no such process" (code ESRCH), so
  // signal 0 tells whether any member remains.
  virtual Status signalGroup(const Child& child, int sig) = 0;

  // Kills the child, the group it leads and every process descended from
  // it, whatever group or session each has moved to, and waits for those
  // descendants to end (killProcessTree); the child itself is left to its
  // reaper. A child that has already ended has nothing left to find.
  virtual Status killTree(const Child& child) = 0;

  // Waits until the child has exited, reaps it and returns how it ended; a
  // child that has already exited is reaped at once. When ctx ends first:
  // ctx.err(), and the child is left running and unreaped, so the call may
  // be repeated. A child reaped elsewhere gives "wait: no child processes"
  // (code ECHILD).
  virtual Result<ExitStatus> wait(const Context& ctx, int pidfd) = 0;
};

// The real processes of this machine. Never destroyed: every thread may use
// it until the process exits.
Processes& systemProcesses();

// What implementations of Processes are built from; everything else starts,
// signals and waits through a Processes. spawnChild spawns on the calling
// thread and opens the child's pidfd (a child whose pidfd cannot be opened
// is killed and reaped, and the error returned).
Result<Child> spawnChild(const SpawnOptions& options);

// A layer of real processes that differs only in how it starts them: the
// signals and waits are the kernel's, through the child's pidfd and group.
class PidfdProcesses : public Processes {
 public:
  Status signal(int pidfd, int sig) override;
  Status signalGroup(const Child& child, int sig) override;
  Status killTree(const Child& child) override;
  Result<ExitStatus> wait(const Context& ctx, int pidfd) override;
};

}  // namespace vqx::core
