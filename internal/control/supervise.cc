// Supervision: engines that end without being asked to are restarted with
// an exponential back-off, counted in a window, until a limit leaves the
// service blocked for the user to start it. The same loop triggers the
// retries of recoveries that wait for an earlier engine's clean shutdown.
#include <cstdio>

#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"

namespace vqx::control {

void superviseLoop(Manager& m, const core::Context& daemon) {
  while (!daemon.waitFor(m.options().superviseInterval)) {
    if (!m.supervisePass(daemon)) return;
  }
}

void countUnaskedExits(Manager& m, WallClock::time_point now) {
  m.processes().forEachUnaskedExit([&](const std::string& id, const std::shared_ptr<ManagedProcess>& process) {
    m.supervision().countExit(id, process, now);
  });
}

bool Manager::supervisePass(const core::Context& daemon) {
  const auto now = options_.now();
  countUnaskedExits(*this, now);
  const auto priorDue = supervision_.priorShutdownsDue(now);
  const auto restartsDue = supervision_.restartsDue(now);
  // Waiting recoveries first: a service they start is then no restart.
  for (const auto& id : priorDue) {
    auto slot = operation(daemon);
    if (!slot) return false;
    retryPriorShutdown(daemon, id);
  }
  for (const auto& id : restartsDue) {
    auto slot = operation(daemon);
    if (!slot) return false;
    retryExited(*this, daemon, id);
  }
  return true;
}

void retryExited(Manager& m, const core::Context& ctx, const std::string& serviceID) {
  auto due = m.supervision().dueRestart(serviceID);
  if (!due) return;
  RestartState state = std::move(*due);
  // The registration, the recovery table and the process table are looked
  // at afresh: a start, stop, update or restore may have run while this
  // attempt waited for the slot.
  auto current = registered(m, serviceID);
  if (current) {
    if (!(*current == state.service) || m.supervision().recoveryBlocked(serviceID) ||
        m.processes().running(serviceID)) {
      m.clearRestart(serviceID);
      return;
    }
  }
  if (ctx.done()) return;
  ++state.attempts;
  Status result;
  if (!current) {
    result = std::unexpected(current.error());
  } else {
    std::fprintf(stderr, "Restarting %s after its database process exited.\n", state.service.name.c_str());
    result = m.startAs(ctx, serviceID, state.service);
  }
  if (ctx.done()) return;
  m.supervision().recordAttempt(serviceID, std::move(state), result);
}

}  // namespace vqx::control
