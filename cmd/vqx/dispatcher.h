// The command dispatcher: help, version, tool hand-off, options and grammar,
// data root, then routing of the command word to its family.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.h"

namespace vqx::cli {

// Runs a worker mode or the command line for the process arguments after the
// program name and returns the exit status.
int mainEntry(const std::vector<std::string>& args);

// The command dispatcher; prints its own output, returns the error to print.
Status run(const std::vector<std::string>& args);

}  // namespace vqx::cli
