// Child processes. Every child starts with default signal dispositions, an
// empty signal mask and only the three standard descriptors open (and the
// one inherited descriptor its options name), whatever the parent holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"

namespace vqx::core {

// Where one standard stream of the child comes from or goes to.
struct Stdio {
  enum class Kind { null, inherit, fd };
  Kind kind = Kind::null;
  int fd = -1;

  static Stdio null() { return {}; }
  static Stdio inherit() { return {Kind::inherit, -1}; }
  static Stdio from(int fd) { return {Kind::fd, fd}; }
};

struct SpawnOptions {
  // argv[0] is looked up in PATH (of env when given, else of this process)
  // when it contains no slash.
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // nullopt: inherit ours
  std::string dir;                              // empty: ours
  Stdio in, out, err;
  bool newSession = false;       // setsid()
  bool newProcessGroup = false;  // setpgid(0, 0)
  // Sent to the child when the thread that called spawn ends (prctl
  // semantics: the thread, not the process), so a long-lived child must be
  // spawned from a thread that lives as long as the process. A child whose
  // parent died before it could ask for the signal exits at once.
  int parentDeathSignal = 0;
  // One more descriptor of ours that the child gets as its descriptor 3,
  // for secrets handed over without a path; -1: none. The caller closes its
  // own copy once the child has started.
  int inheritedFd = -1;
};

// Starts the child and returns its pid; the caller must reap it. A failure
// to execute is reported here ("exec NAME: reason"), not as an exit status.
Result<pid_t> spawn(const SpawnOptions& options);

// This process's environment, NAME=value entries in their order.
std::vector<std::string> processEnvironment();

// Replaces this process with the program; returns only with an error.
Error execReplace(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Finds name in the colon-separated PATH; names with a slash are returned as is.
Result<std::string> lookPath(const std::string& name, const std::string& pathVar);

struct ExitStatus {
  int code = -1;    // exit code, or -1 when killed by a signal
  int signal = 0;   // terminating signal, or 0
  bool success() const { return code == 0; }
};

// How a child ended, as a shell names it: "exit status 3", "signal: killed".
std::string exitText(const ExitStatus& status);
// A pidfd for a child that has not been reaped yet: it names that process
// even after its pid is reused. Errors read "open process handle: reason".
Result<UniqueFd> openPidfd(pid_t pid);
// Sends sig through a pidfd; a process that has already finished (reaped
// or not) is ESRCH ("signal process: no such process").
Status signalPidfd(int pidfd, int sig);
// Whether the descriptor is readable now, without waiting: for a pidfd, that
// its process has exited (reaped or not).
bool readableNow(int fd);

// Waits for a child (retrying on EINTR).
Result<ExitStatus> waitChild(pid_t pid);

struct RunOptions {
  std::chrono::milliseconds timeout{0};  // 0: none
  Context context = Context::background();
  std::size_t maxStdout = 1 << 20;  // capture caps; further output is drained and dropped
  std::size_t maxStderr = 64 << 10;
  // On timeout or cancellation: SIGTERM to the child's group, then after
  // the grace period SIGKILL to it and to every process descended from the
  // child, whatever group or session each moved to (Processes::killTree);
  // reading stops there, so the call returns within the limit and the grace
  // period whatever still holds the output. A child with a limit (a timeout
  // or a context that can be cancelled) leads a group of its own unless it
  // shares a terminal with us (it would be stopped on reading it); then only
  // the child itself gets SIGTERM.
  std::chrono::milliseconds grace{5000};
  // Written to the child's standard input. A child that closes its input
  // before reading all of it does not end this process with SIGPIPE; see
  // RunResult::inputError.
  std::optional<std::string> input;
  // Standard error: captured on its own (RunResult::err), captured into the
  // same buffer as standard output in the order it arrives (Merge), or left
  // to SpawnOptions::err (AsGiven), for example a terminal the child shares.
  enum class Stderr { capture, merge, asGiven };
  Stderr stderrMode = Stderr::capture;
  // When set, output is awaited at most this long once the child itself has
  // exited; what a descendant still holds open is then abandoned (and the
  // descendant left alone). Unset: until every writer has closed it or a
  // limit ends the child.
  std::optional<std::chrono::milliseconds> outputAfterExit;
};

struct RunResult {
  ExitStatus status;
  std::string out, err;
  bool outTruncated = false, errTruncated = false;
  bool timedOut = false, cancelled = false;
  // The output bound after the exit (RunOptions::outputAfterExit) ended the
  // reading while a descendant still held a stream open.
  bool outputAbandoned = false;
  // "write standard input of NAME: reason" (code EPIPE when the child closed
  // it) when the input could not all be written; empty message otherwise.
  Error inputError;
};

class Processes;

// Runs a child to completion, capturing standard output and, unless
// limits.stderrMode says otherwise, standard error (options.out is ignored,
// options.err too unless AsGiven), bounded in time and size. A context that
// has already ended starts nothing: the result is its error.
Result<RunResult> run(SpawnOptions options, const RunOptions& limits = {});

// The same run with the child started, signalled and reaped through
// processes, the form for the children of a program that owns a process
// layer (the daemon). The layer decides the child's group and parent-death
// signal as its start says: the child always leads a group of its own
// (even when it shares our terminal), which the limits end as a whole.
Result<RunResult> run(Processes& processes, SpawnOptions options, const RunOptions& limits = {});

}  // namespace vqx::core
