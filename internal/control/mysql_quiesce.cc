// Bringing a service to the stop a snapshot copies from.
#include "internal/control/manager.h"

namespace vqx::control {

Status Manager::quiesceForSnapshot(const core::Context& ctx, const workspace::Service& service) {
  (void)ctx;
  if (isMySQLKind(service.kind)) return core::fail("consistent MySQL snapshots are not available in this build");
  if (auto st = stopProcess(service.id); !st) return st;
  return checkIdle(service);
}

}  // namespace vqx::control
