#include "cmd/vqx/bun.h"

namespace vqx::cli {

Status bunCommand(const core::Context&, const std::string&, const Words&, const OptionMap&, bool) {
  return core::fail("bun is not available in this build");
}

Status execBun(const std::string&, const std::string& word, const Words&) {
  return core::fail(word + " is not available in this build");
}

Claim validateBunInvocation(const Words& words, const OptionMap&) {
  if (words.empty() || words[0] != "bun") return notClaimed();
  if (words.size() < 2) return claim(core::fail("missing Bun management command"));
  return claim();
}

}  // namespace vqx::cli
