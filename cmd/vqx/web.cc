#include "cmd/vqx/web.h"

namespace vqx::cli {

Status webCommand(const core::Context&, const std::string&, const Words& words, const OptionMap&, bool) {
  return core::fail(words[0] + " is not available in this build");
}

Claim validateWebInvocation(const Words& words, const OptionMap&) {
  if (words.empty() || (words[0] != "web" && words[0] != "site" && words[0] != "sites")) return notClaimed();
  return claim();
}

}  // namespace vqx::cli
