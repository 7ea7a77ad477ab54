/*
 * Starts owned processes with a parent-death signal chosen by kind, words the messages about stop
 * limits, and reads from /proc what tells a process from a later one with the same pid. The
 * initialiser runner builds on these: it starts a disposable child, leaves the reaping to a
 * watcher thread, and sleeps until either the child exits or the caller's context ends. In the
 * second case it stops the process group and still joins the watcher before returning.
 */
#include "internal/control/owned_processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "internal/control/snapshots.h"
#include "internal/core/process_stat.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"

namespace vqx::control {

// Whole seconds are printed as an integer, the rest as a fraction: 120000 ms gives "120 s" and
// 1500 ms gives "1.5 s".
std::string limitText(std::chrono::milliseconds limit) {
  char text[32];
  if (limit.count() % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(limit.count() / 1000));
  } else {
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000);
  }
  return text;
}

std::string killedAfter(std::chrono::milliseconds limit) {
  return "killed after " + limitText(limit) + ", as its stop signal did not end it";
}

// With an empty instance the brackets hold just the pid, as in "postgresql (PID 42)"; otherwise
// the instance and a comma come first.
std::string killNotice(std::string_view service, std::string_view instance, pid_t pid,
                       std::chrono::milliseconds limit) {
  std::string who(service);
  who += " (";
  if (!instance.empty()) who.append(instance).append(", ");
  who += "PID " + std::to_string(pid) + ")";
  return who + " did not stop within its " + limitText(limit) + " stop limit; killing it and every process it started.";
}

int stopSignal(std::string_view kind) { return kind == "postgresql" ? SIGINT : SIGTERM; }

// Being disposable outranks the kind: a postgresql service gets SIGINT, but a disposable
// postgresql process gets SIGKILL.
int parentDeathSignal(std::string_view kind, bool disposable) {
  return disposable || isMySQLKind(kind) ? SIGKILL : stopSignal(kind);
}

Result<OwnedChild> startOwnedCommand(core::Processes& processes, core::SpawnOptions command, std::string_view kind,
                                     bool disposable) {
  command.parentDeathSignal = parentDeathSignal(kind, disposable);
  return processes.start(std::move(command));
}

Result<ProcessIdentity> processIdentity(pid_t pid, const ProcessView& view) {
  if (pid < 2) return core::fail("invalid database process identity");
  const std::string dir = view.root + "/" + std::to_string(pid);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(core::pathError("stat", dir, errno));
  // The owner of the /proc/PID directory stands for the user of the process.
  if (st.st_uid != view.user) return core::fail("process belongs to another user");
  auto stat = core::readProcessStat(pid, view.root);
  if (!stat && stat.error().is(core::kMalformedProcessStat)) return core::fail("malformed process identity");
  if (!stat) return std::unexpected(stat.error());
  const std::string ticks(stat->field(22));
  // A zombie still has a stat file, so a readable one does not prove that the process is alive.
  if (ticks.empty() || stat->ended()) return core::fail("process already exited");
  // The number is parsed just to validate it; the identity keeps the original text.
  if (!stat->startTicks()) return core::fail("invalid process start time " + core::quote(ticks));
  auto boot = core::readFileNoFollow(view.root + "/sys/kernel/random/boot_id", 4096);
  if (!boot) return std::unexpected(boot.error());
  std::string bootID(core::trimSpace(*boot));
  // A boot identifier is a UUID in text form, 32 hex digits and four hyphens, once its newline is
  // trimmed. Only the length is checked.
  if (bootID.size() != 36) return core::fail("invalid kernel boot identity");
  return ProcessIdentity{ticks, bootID};
}

Status runUnpublishedInitializer(core::Processes& processes, const core::Context& ctx, core::SpawnOptions command,
                                 std::string_view kind, std::chrono::milliseconds grace) {
  if (ctx.done()) return std::unexpected(ctx.err());
  auto child = startOwnedCommand(processes, std::move(command), kind, true);
  if (!child) return std::unexpected(child.error());

  // The watcher is the program's only reaper; it raises exited once done.
  auto [exited, raise] = core::Context::withCancel(core::Context::background());
  // Written by the watcher and read here only after the join, so it needs no lock.
  Result<core::ExitStatus> status = core::fail("not reaped");
  std::thread watcher;
  if (auto started = core::startThread(watcher,
                                       [&, raise = raise] {
                                         status = processes.wait(core::Context::background(), child->pidfd.get());
                                         raise();
                                       });
      !started) {
    (void)processes.signalGroup(*child, SIGKILL);
    (void)processes.wait(core::Context::background(), child->pidfd.get());
    return std::unexpected(core::wrap("watch initialiser", started.error()));
  }

  // Both contexts are polled as descriptors, so either one ending wakes this thread without a
  // timeout.
  pollfd fds[2] = {{exited.fd(), POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
  while (!exited.done() && !ctx.done()) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
  }
  // Tested before the context, so a program that finished as the context ended still reports its
  // own result.
  if (exited.done()) {
    watcher.join();
    if (!status) return std::unexpected(status.error());
    if (status->success()) return {};
    return core::fail(core::exitText(*status));
  }

  // The whole group is the target, so helpers started by the program are stopped along with it.
  core::StopPlan plan{SIGTERM, core::StopPlan::Target::groupMembers, grace};
  plan.atLimit = [&] {
    std::fprintf(stderr, "%s\n", killNotice(std::string(kind) + " initialiser", "", child->pid, grace).c_str());
  };
  (void)core::stopProcess(processes, child->pid, child->pidfd.get(), exited.fd(), plan);
  // The watcher uses this function's locals by reference, so it must end before they go out of
  // scope.
  watcher.join();
  return std::unexpected(ctx.err());
}

}  // namespace vqx::control
