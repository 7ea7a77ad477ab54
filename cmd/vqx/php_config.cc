#include "cmd/vqx/php_config.h"

namespace vqx::cli {

Status phpConfigCommand(const core::Context&, const std::string&, const Words& words, const OptionMap&, bool) {
  return core::fail("php " + words[1] + " is not available in this build");
}

Claim validatePHPConfig(const Words& words, const OptionMap&) {
  if (words.size() < 2 || words[0] != "php" || (words[1] != "extensions" && words[1] != "settings")) {
    return notClaimed();
  }
  return claim();
}

}  // namespace vqx::cli
