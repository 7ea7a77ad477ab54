#include "cmd/vqx/mcp.h"

namespace vqx::cli {

Status mcpCommand(const std::string&, const Words&, const OptionMap&) {
  return core::fail("mcp is not available in this build");
}

}  // namespace vqx::cli
