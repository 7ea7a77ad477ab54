#include "internal/control/owned_processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "internal/control/snapshots.h"
#include "internal/core/process_stat.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"

namespace vqx::control {

int stopSignal(std::string_view kind) { return kind == "postgresql" ? SIGINT : SIGTERM; }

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
  if (st.st_uid != view.user) return core::fail("process belongs to another user");
  auto stat = core::readProcessStat(pid, view.root);
  if (!stat && stat.error().is(core::kMalformedProcessStat)) return core::fail("malformed process identity");
  if (!stat) return std::unexpected(stat.error());
  const std::string ticks(stat->field(22));
  if (ticks.empty() || stat->ended()) return core::fail("process already exited");
  if (!stat->startTicks()) return core::fail("invalid process start time " + core::quote(ticks));
  auto boot = core::readFileNoFollow(view.root + "/sys/kernel/random/boot_id", 4096);
  if (!boot) return std::unexpected(boot.error());
  std::string bootID(core::trimSpace(*boot));
  if (bootID.size() != 36) return core::fail("invalid kernel boot identity");
  return ProcessIdentity{ticks, bootID};
}

namespace {

// Whether the descriptor (a pidfd, or a signal raised at an exit) is
// readable now.
bool hasEnded(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The layer names a group by its leader's Child; this one borrows the
// caller's descriptor for the call.
Status signalLedGroup(core::Processes& layer, pid_t pid, int pidfd, int sig) {
  core::Child leader{pid, core::UniqueFd(pidfd)};
  auto sent = layer.signalGroup(leader, sig);
  (void)leader.pidfd.release();
  return sent;
}

}  // namespace

Status stopOwnedProcess(core::Processes& layer, pid_t pid, int pidfd, int exitedFd, const StopPlan& plan) {
  using Target = StopPlan::Target;
  constexpr int kGroupTestMs = 20;
  const bool handle = pidfd >= 0;
  const bool members = plan.target == Target::groupMembers && handle;
  auto ended = [&] {
    if (!hasEnded(exitedFd)) return false;
    if (!members) return true;
    auto member = signalLedGroup(layer, pid, pidfd, 0);
    return !member && member.error().is(ESRCH);
  };
  // Until the process has ended or the deadline, when there is one, has
  // passed; whether it ended.
  auto awaitEnd = [&](std::optional<core::Clock::time_point> deadline) {
    for (;;) {
      if (ended()) return true;
      long long timeout = members ? kGroupTestMs : -1;
      if (deadline) {
        const long long left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - core::Clock::now()).count();
        if (left <= 0) return false;
        timeout = timeout < 0 ? std::min<long long>(left, 1 << 30) : std::min(left, timeout);
      }
      // Once the process has exited only the rest of its group is awaited.
      pollfd p{exitedFd, POLLIN, 0};
      (void)::poll(&p, hasEnded(exitedFd) ? 0 : 1, static_cast<int>(timeout));
    }
  };
  if (ended()) return {};
  if (!handle) {
    awaitEnd(std::nullopt);
    return {};
  }
  const bool toGroup = plan.target != Target::process;
  auto sent = toGroup ? signalLedGroup(layer, pid, pidfd, plan.signal) : layer.signal(pidfd, plan.signal);
  // A group with no member left has nothing to stop.
  if (!sent && !(toGroup && sent.error().is(ESRCH))) return sent;
  if (awaitEnd(core::Clock::now() + plan.limit)) return {};
  if (members || !hasEnded(pidfd)) (void)signalLedGroup(layer, pid, pidfd, SIGKILL);
  // Nothing outlives SIGKILL: what is left is the reaper's work.
  pollfd p{exitedFd, POLLIN, 0};
  while (!hasEnded(exitedFd)) (void)::poll(&p, 1, -1);
  return {};
}

Status runUnpublishedInitializer(core::Processes& processes, const core::Context& ctx, core::SpawnOptions command,
                                 std::string_view kind, std::chrono::milliseconds grace) {
  if (ctx.done()) return std::unexpected(ctx.err());
  auto child = startOwnedCommand(processes, std::move(command), kind, true);
  if (!child) return std::unexpected(child.error());

  // The watcher is the program's only reaper; it raises exited once done.
  auto [exited, raise] = core::Context::withCancel(core::Context::background());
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

  pollfd fds[2] = {{exited.fd(), POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
  while (!exited.done() && !ctx.done()) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
  }
  if (exited.done()) {
    watcher.join();
    if (!status) return std::unexpected(status.error());
    if (status->success()) return {};
    return core::fail(core::exitText(*status));
  }

  (void)stopOwnedProcess(processes, child->pid, child->pidfd.get(), exited.fd(),
                         {SIGTERM, StopPlan::Target::groupMembers, grace});
  watcher.join();
  return std::unexpected(ctx.err());
}

}  // namespace vqx::control
