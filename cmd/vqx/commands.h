// The commands of the runtimes and the program itself that need no family
// file of their own: runtimes, the php management actions, which, runtime,
// doctor and self-update. Each prints its own result.
#pragma once

#include "cmd/vqx/command.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

Status runtimesCommand(const core::Context& context, const CommandInput& input);
// php list|use|install|available|which|isolate|unisolate
Status phpCommand(const core::Context& context, const CommandInput& input);
Status whichCommand(const core::Context& context, const CommandInput& input);
Status runtimeCommand(const core::Context& context, const CommandInput& input);
Status doctorCommand(const core::Context& context, const CommandInput& input);
Status selfUpdateCommand(const core::Context& context, const CommandInput& input);

}  // namespace vqx::cli
