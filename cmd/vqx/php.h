// PHP run in place of the command line, and the one way every tool run
// replaces the process.
#pragma once

#include <functional>
#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/error.h"
#include "internal/runtimes/runtimes.h"

namespace vqx::cli {

// Builds the run for the working directory and replaces the process with
// it; returns only the error of building or of the replacement.
Status replaceProcess(const std::function<Result<runtimes::ToolRun>(const std::string& directory)>& build);

// Replaces the process with the selected PHP; returns only on failure.
Status passthrough(const std::string& dataRoot, const std::string& tool, const Words& arguments);

}  // namespace vqx::cli
