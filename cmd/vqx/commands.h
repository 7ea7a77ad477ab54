// The commands of the runtimes and the program itself that need no family
// file of their own: runtimes, the php management actions, which, runtime,
// doctor and self-update. Each prints its own result.
#pragma once

#include <string>

#include "cmd/vqx/command.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/runtimes/runtimes.h"

namespace vqx::cli {

// The dispatcher always hands over its catalog client; a caller that has
// none gets an error rather than a null dereference.
Result<const catalog::Client*> catalogClient(const CommandInput& input);

// Installs and registers a runtime of the kind (input.preview picks the
// catalog) and prints its directory and version.
Status installRuntimeCommand(const CommandInput& input, const std::string& kind, const std::string& selector);
// The registrations of one kind and its default id (bun list, node list).
Status listKind(const CommandInput& input, const std::string& kind);

// isolate VERSION or unisolate of the kind's project pin.
Status pinCommand(const CommandInput& input, const std::string& kind);
// "Default KIND is VERSION", or the error.
Status printDefault(const Result<runtimes::Registration>& chosen);
// The executable's path on a line, or the error.
Status printPath(const Result<runtimes::ToolPath>& tool);

Status runtimesCommand(const core::Context& context, const CommandInput& input);
// php list|use|install|available|which|isolate|unisolate
Status phpCommand(const core::Context& context, const CommandInput& input);
Status whichCommand(const core::Context& context, const CommandInput& input);
Status runtimeCommand(const core::Context& context, const CommandInput& input);
Status doctorCommand(const core::Context& context, const CommandInput& input);
Status selfUpdateCommand(const core::Context& context, const CommandInput& input);

}  // namespace vqx::cli
