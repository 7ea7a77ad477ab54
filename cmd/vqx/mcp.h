// The mcp command: MCP client configuration and the MCP server.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/error.h"

namespace vqx::cli {

Status mcpCommand(const std::string& dataRoot, const Words& words, const OptionMap& options);

}  // namespace vqx::cli
