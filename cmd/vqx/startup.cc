/*
 * Carries out `startup` and `daemon restart` through a startup manager made afresh for the data
 * root on each call, whose creation error is returned before any action.
 */
#include "cmd/vqx/startup.h"

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/vqx/daemon.h"
#include "cmd/vqx/output.h"
#include "internal/startup/startup.h"

namespace vqx::cli {

Status startupCommand(const std::string& dataRoot, const std::string& action, bool sessionOnly, bool json) {
  auto m = startup::newStartupManager(dataRoot);
  if (!m) return std::unexpected(m.error());
  if (action == "enable") return m->enable(sessionOnly);
  if (action == "status") return output(m->status(), json);
  if (action == "disable") return m->disable();
  return core::fail("use vqx startup enable|disable|status");
}

Status restartDaemon(const std::string& dataRoot) {
  auto m = startup::newStartupManager(dataRoot);
  if (!m) return std::unexpected(m.error());
  if (auto unit = m->configuredUnit(); !unit) {
    // Only ENOENT means that no unit is configured. Any other error ends the restart here, before
    // a daemon is stopped on the strength of an unknown setup.
    if (!unit.error().is(ENOENT)) return std::unexpected(unit.error());
    if (auto st = m->stopStandalone(); !st) return st;
    return startDaemonTo(dataRoot, stdout);
  }
  (void)printMessage("Restarting VQX and its autostart services cleanly.", stderr);
  return m->restartConfigured();
}

}  // namespace vqx::cli
