#include "cmd/vqx/php.h"

namespace vqx::cli {

Status passthrough(const std::string&, const std::string& tool, const Words&) {
  return core::fail(tool + " is not available in this build");
}

}  // namespace vqx::cli
