// PHP run in place of the command line.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/error.h"

namespace vqx::cli {

// Replaces the process with a tool of the selected PHP runtime; returns only on failure.
Status passthrough(const std::string& dataRoot, const std::string& tool, const Words& arguments);

}  // namespace vqx::cli
