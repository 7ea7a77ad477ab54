#include "cmd/vqx/composer.h"

namespace vqx::cli {

Status composerCommand(const core::Context&, const std::string&, const Words&, bool) {
  return core::fail("composer is not available in this build");
}

Status execComposer(const std::string&, const Words&) {
  return core::fail("composer is not available in this build");
}

}  // namespace vqx::cli
