// The daemon process: foreground run, detached start, and its user unit.
#pragma once

#include <cstdio>
#include <string>

#include "cmd/vqx/command.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

// `daemon ACTION`: run, start, stop, status, unit or restart.
Status daemonCommand(const core::Context& context, const CommandInput& input);

Status runDaemon(const std::string& dataRoot, const core::Context& context);
Status startDaemonTo(const std::string& dataRoot, std::FILE* out);
Status printDaemonUnit(const std::string& dataRoot);

}  // namespace vqx::cli
