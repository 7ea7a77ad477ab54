#include "internal/core/process_stop.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <optional>

#include "internal/core/context.h"

namespace vqx::core {
namespace {

// Whether the descriptor (a pidfd, or a signal raised at an exit) is
// readable now.
bool hasEnded(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The layer names a group by its leader's Child; this one borrows the
// caller's descriptor for the call.
Status signalLedGroup(Processes& layer, pid_t pid, int pidfd, int sig) {
  Child leader{pid, UniqueFd(pidfd)};
  auto sent = layer.signalGroup(leader, sig);
  (void)leader.pidfd.release();
  return sent;
}

}  // namespace

Status stopProcess(Processes& layer, pid_t pid, int pidfd, int exitedFd, const StopPlan& plan) {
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
  auto awaitEnd = [&](std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (ended()) return true;
      long long timeout = members ? kGroupTestMs : -1;
      if (deadline) {
        const long long left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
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
  if (awaitEnd(Clock::now() + plan.limit)) return {};
  if (members || !hasEnded(pidfd)) (void)signalLedGroup(layer, pid, pidfd, SIGKILL);
  // Nothing outlives SIGKILL: what is left is the reaper's work.
  pollfd p{exitedFd, POLLIN, 0};
  while (!hasEnded(exitedFd)) (void)::poll(&p, 1, -1);
  return {};
}

}  // namespace vqx::core
