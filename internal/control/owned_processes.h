// Engine processes the daemon owns: starting one with its kind's
// parent-death signal, the identity of a process read from /proc, and the
// one-shot initialisers run as owned processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/control/process_view.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/process_stop.h"
#include "internal/core/processes.h"

namespace vqx::control {

// The signal that stops an engine of the kind cleanly, also sent by the
// kernel when the daemon dies: SIGINT for postgresql, SIGTERM otherwise.
int stopSignal(std::string_view kind);

// The signal the kernel sends an owned process when the daemon dies. An
// engine of a service stops cleanly on its kind's stop signal. A disposable
// process (a program of a first initialisation, or a temporary instance
// whose data is thrown away or checked again) is killed, and so is every
// MySQL-family server: MariaDB blocks its stop signal early in its start-up
// and swallows one that arrives before its signal thread runs, then never
// finishes starting and ignores every later SIGTERM, while its InnoDB data
// survives a kill as it survives a power cut.
int parentDeathSignal(std::string_view kind, bool disposable);

// A child started through the process layer: signal it through its pidfd,
// never by pid.
using OwnedChild = core::Child;

// Starts the command through the process layer, which creates it on the
// one thread that lives as long as the daemon: the child leads a new
// process group and gets parentDeathSignal(kind, disposable), sent only
// when the daemon itself dies; these replace what the options asked for.
// spawn's error is returned unchanged. The caller reaps the child through
// the same layer. Every process the daemon owns starts here.
Result<OwnedChild> startOwnedCommand(core::Processes& processes, core::SpawnOptions command, std::string_view kind,
                                     bool disposable = false);

// Start time (field 22 of /proc/PID/stat, as its decimal text) and the
// kernel's boot identifier: with the pid they name one process across pid
// reuse and reboots.
struct ProcessIdentity {
  std::string startTicks;
  std::string bootID;
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a live process of the view's user. Errors, in the order
// they are checked: "invalid database process identity" (pid below 2), the
// stat error of /proc/PID, "process belongs to another user", the read
// error of its stat file, "malformed process identity", "process already
// exited" (a zombie, or too few fields), "invalid process start time",
// the read error of the boot identifier, "invalid kernel boot identity".
Result<ProcessIdentity> processIdentity(pid_t pid, const ProcessView& view = {});

// How long an engine gets after its stop signal before it is killed. One
// that became ready may have a large data set to write out cleanly; one
// that never did has served no client and loses nothing to a kill, so it
// holds up the operation that stops it (and every operation queued behind
// that one) only briefly.
struct StopLimits {
  std::chrono::milliseconds ready = std::chrono::minutes(2);
  std::chrono::milliseconds starting = std::chrono::seconds(10);
};

// A stop limit as messages give it: "10 s", "0.5 s".
std::string limitText(std::chrono::milliseconds limit);
// "killed after N s, as its stop signal did not end it": how a result says
// it of an engine its stop signal did not end.
std::string killedAfter(std::chrono::milliseconds limit);
// The line that tells the daemon's log and the service's log of a kill at
// a stop limit: the service, the temporary instance when it is one (empty
// otherwise), the pid and the limit.
std::string killNotice(std::string_view service, std::string_view instance, pid_t pid,
                       std::chrono::milliseconds limit);

// Runs a one-shot program of a first initialisation as a disposable owned
// process of the kind in a process group of its own, through the process
// layer, and waits for it. When ctx ends first the group is stopped with
// SIGTERM and the grace period as its limit (core::stopProcess); the
// context's error is returned once the program has been reaped. An ended
// context starts nothing. Otherwise: nothing for exit status 0, else the
// exit as core::exitText words it.
Status runUnpublishedInitializer(core::Processes& processes, const core::Context& ctx, core::SpawnOptions command,
                                 std::string_view kind, std::chrono::milliseconds grace);

}  // namespace vqx::control
