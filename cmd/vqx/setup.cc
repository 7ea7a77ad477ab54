#include "cmd/vqx/setup.h"

namespace vqx::cli {

Status setupCommand(const core::Context&, const std::string&, const OptionMap&) {
  return core::fail("setup is not available in this build");
}

Claim validateSetupInvocation(const Words& words, const OptionMap&) {
  if (words.empty() || words[0] != "setup") return notClaimed();
  if (words.size() > 1) return claim(core::fail("use vqx setup"));
  return claim();
}

}  // namespace vqx::cli
