#include "cmd/vqx/sharing.h"

namespace vqx::cli {

Status sharingCommand(const core::Context&, const std::string&, const Words&, const OptionMap&, bool) {
  return core::fail("share is not available in this build");
}

Claim validateSharingInvocation(const Words& words, const OptionMap&) {
  if (words.empty() || words[0] != "share") return notClaimed();
  return claim();
}

}  // namespace vqx::cli
