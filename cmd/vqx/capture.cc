#include "cmd/vqx/capture.h"

namespace vqx::cli {

Status captureCommand(const core::Context&, const std::string&, const Words&, const OptionMap&, bool) {
  return core::fail("capture is not available in this build");
}

Claim validateCaptureInvocation(const Words& words, const OptionMap&) {
  if (words.empty() || words[0] != "capture") return notClaimed();
  return claim();
}

}  // namespace vqx::cli
