// The mcp command: MCP client configuration and the MCP server.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/error.h"
#include "internal/dashboard/call.h"

namespace vqx::cli {

Status mcpCommand(const std::string& dataRoot, const Words& words, const OptionMap& options);

// The MCP server's command runner: children get this process's environment
// unchanged; the answer is exactly one JSON value.
dashboard::CallFunc mcpRunner(std::string executable);

}  // namespace vqx::cli
