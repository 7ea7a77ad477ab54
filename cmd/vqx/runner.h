// The command runners of the dashboard and the MCP server: each request runs
// this program's own executable as a child for one argument list, so every
// rule of the command line stays in force and a failing or hanging command
// is confined to its own process group.
#pragma once

#include <string>

#include "internal/dashboard/call.h"

namespace vqx::cli {

// Children get daemonEnvironment for the data root; the answer goes through
// dashboardResponse.
dashboard::CallFunc dashboardRunner(std::string executable, std::string dataRoot);
// Children get this process's environment unchanged; the answer is exactly
// one JSON value, integers beyond 2^53 rounded as a double.
dashboard::CallFunc mcpRunner(std::string executable);

// The one JSON value of a child's output, for the MCP runner: integers keep
// their text up to 2^53 and larger ones become doubles. An error (with no
// text of its own) when the output is not exactly one value.
Result<core::Json> singleJSONValue(std::string_view output);

}  // namespace vqx::cli
