#include "internal/core/process_stop.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <optional>

#include "internal/core/context.h"
#include "internal/core/process.h"

namespace vqx::core {
namespace {

// The layer names a group by its leader's Child; this one borrows the
// caller's descriptor for the call.
Status signalLedGroup(Processes& layer, pid_t pid, int pidfd, int sig) {
  Child leader{pid, UniqueFd(pidfd)};
  auto sent = layer.signalGroup(leader, sig);
  (void)leader.pidfd.release();
  return sent;
}

}  // namespace

Result<Ending> stopProcess(Processes& layer, pid_t pid, int pidfd, int exitedFd, const StopPlan& plan) {
  using Target = StopPlan::Target;
  constexpr int kGroupTestMs = 20;
  const bool handle = pidfd >= 0;
  const bool members = plan.target == Target::groupMembers && handle;
  auto ended = [&] {
    if (!readableNow(exitedFd)) return false;
    if (!members) return true;
    auto member = signalLedGroup(layer, pid, pidfd, 0);
    return !member && member.error().is(ESRCH);
  };
  auto givenUp = [&] { return plan.giveUpFd >= 0 && readableNow(plan.giveUpFd); };
  // Until the process has ended, the deadline, when there is one, has
  // passed or the caller gives up; whether it ended.
  auto awaitEnd = [&](std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (ended()) return true;
      if (deadline && givenUp()) return false;
      long long timeout = members ? kGroupTestMs : -1;
      if (deadline) {
        const long long left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return false;
        timeout = timeout < 0 ? std::min<long long>(left, 1 << 30) : std::min(left, timeout);
      }
      // Once the process has exited only the rest of its group is awaited.
      pollfd fds[2];
      nfds_t n = 0;
      if (!readableNow(exitedFd)) fds[n++] = {exitedFd, POLLIN, 0};
      if (deadline && plan.giveUpFd >= 0) fds[n++] = {plan.giveUpFd, POLLIN, 0};
      (void)::poll(fds, n, static_cast<int>(timeout));
    }
  };
  if (ended()) return Ending::onSignal;
  if (!handle) {
    awaitEnd(std::nullopt);
    return Ending::onSignal;
  }
  const bool toGroup = plan.target != Target::process;
  auto sent = toGroup ? signalLedGroup(layer, pid, pidfd, plan.signal) : layer.signal(pidfd, plan.signal);
  // A group with no member left has nothing to stop.
  if (!sent && !(toGroup && sent.error().is(ESRCH))) return std::unexpected(sent.error());
  if (awaitEnd(Clock::now() + plan.limit)) return Ending::onSignal;
  if (givenUp()) return Ending::givenUp;
  // It may have ended on its signal just as the limit passed: no kill then,
  // and nothing to report of one.
  if (ended()) return Ending::onSignal;
  if (plan.atLimit) plan.atLimit();
  // The tree first: once the process is dead its children have other
  // parents. A process that has exited already left only its group.
  Child leader{pid, UniqueFd(pidfd)};
  auto tree = layer.killTree(leader);
  (void)leader.pidfd.release();
  if (members) (void)signalLedGroup(layer, pid, pidfd, SIGKILL);
  // Nothing outlives SIGKILL: what is left is the reaper's work.
  pollfd p{exitedFd, POLLIN, 0};
  while (!readableNow(exitedFd)) (void)::poll(&p, 1, -1);
  if (!tree) return std::unexpected(tree.error());
  return Ending::killed;
}

}  // namespace vqx::core
