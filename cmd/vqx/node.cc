#include "cmd/vqx/node.h"

namespace vqx::cli {

Status nodeCommand(const core::Context&, const std::string&, const Words&, const OptionMap&, bool) {
  return core::fail("node is not available in this build");
}

Status execNode(const std::string&, const std::string& word, const Words&) {
  return core::fail(word + " is not available in this build");
}

}  // namespace vqx::cli
