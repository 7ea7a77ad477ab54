// Process entry and command dispatcher: worker modes, then help, version,
// tool hand-off, options and grammar, data root, and routing of the command
// word to its family.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.h"

namespace vqx::cli {

// Exit status of a failed worker mode, also for a wrong argument count; the
// units that run worker modes do not restart on it.
inline constexpr int kWorkerFailure = 78;

// Runs a worker mode or the command line for the process arguments after the
// program name and returns the exit status.
int mainEntry(const std::vector<std::string>& args);

// The command dispatcher; prints its own output, returns the error to print.
Status run(const std::vector<std::string>& args);

// Whether the raw arguments are a tool run in place of the command line
// (php -v, node script.js, composer install, npm ...): nothing in them is
// interpreted as an option.
bool isToolInvocation(const std::vector<std::string>& args);

}  // namespace vqx::cli
