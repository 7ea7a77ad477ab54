// The command runners of the dashboard and the MCP server: each request runs
// this program's own executable as a child for one argument list, so every
// rule of the command line stays in force and a failing or hanging command
// is confined to its own process group.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/dashboard/call.h"

namespace vqx::runner {

// What a runner needs of the command line. check parses and judges an
// argument list before anything starts and returns its command words; read
// turns the output of a command that succeeded within its limits into the
// dashboard's answer.
using Check = std::function<Result<std::vector<std::string>>(const std::vector<std::string>& arguments)>;
using Read = std::function<Result<core::Json>(const std::vector<std::string>& words, std::string_view output)>;

// Children get the data root's daemon environment; the answer goes through
// read.
dashboard::CallFunc dashboardRunner(std::string executable, std::string dataRoot, Check check, Read read);
// Children get this process's environment unchanged; the answer is exactly
// one JSON value, integers beyond 2^53 rounded as a double.
dashboard::CallFunc mcpRunner(std::string executable, Check check);

// The one JSON value of a child's output, for the MCP runner: integers keep
// their text up to 2^53 and larger ones become doubles. An error (with no
// text of its own) when the output is not exactly one value.
Result<core::Json> singleJSONValue(std::string_view output);

}  // namespace vqx::runner
