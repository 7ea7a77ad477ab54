// The service family: each `service` action (other than detect and import)
// and `services` is one request to the daemon.
#pragma once

#include "cmd/vqx/command.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

// `service ACTION ...`: sends the action's operation with its words and
// options as arguments and prints the reply.
Status serviceCommand(const core::Context& context, const CommandInput& input);

// `services`: the list of registered services.
Status servicesCommand(const core::Context& context, const CommandInput& input);

}  // namespace vqx::cli
