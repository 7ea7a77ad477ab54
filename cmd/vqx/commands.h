// The commands the dispatcher carries out itself: doctor, the php runtime
// actions, which, runtime, runtimes, service, services, daemon, self-update.
#pragma once

#include "cmd/vqx/command.h"
#include "internal/core/error.h"

namespace vqx::cli {

// Runs one of the words above; prints its own result.
Status coreCommand(const CommandInput& input);

}  // namespace vqx::cli
