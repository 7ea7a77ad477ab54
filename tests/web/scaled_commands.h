// The web manager's system commands for tests that run the real ones: the
// product's limits, each grown by the run's slowdown, since a host busy with
// builds answers a healthy systemctl far slower than an idle one.
#pragma once

#include "internal/web/command.h"
#include "internal/web/manager.h"
#include "tests/support/wait.h"

namespace vqx::testing {

// Replaces the manager's runner with the product's runner under scaled
// limits; call it on a manager fresh from newManager, as the runner works
// for the manager as it was then.
inline void scaleCommandLimits(web::Manager& manager) {
  const web::Manager identity = manager;
  manager.runCommand = [identity](const core::Context& ctx, bool interactive, const std::string& program,
                                  const std::vector<std::string>& arguments) {
    auto limits = web::commandLimits(program, arguments);
    limits.deadline = allowFor(limits.deadline);
    return web::command(identity, ctx, interactive, program, arguments, limits);
  };
}

}  // namespace vqx::testing
