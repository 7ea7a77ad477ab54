// The shape of a command runner, shared by the dashboard server and the MCP
// server: both turn every request into one run of the command line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::dashboard {

// Runs the command line with the given words (without the program name)
// under the context and returns the one JSON value it printed, or an error
// whose text is shown to the user as it is.
using CallFunc = std::function<Result<core::Json>(const core::Context& context, const std::vector<std::string>& arguments)>;

}  // namespace vqx::dashboard
