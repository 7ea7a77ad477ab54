#include "cmd/vqx/debug.h"

namespace vqx::cli {

Status execDebugPHP(const std::string&, const std::string& word, const Words&) {
  return core::fail(word + " is not available in this build");
}

}  // namespace vqx::cli
