#include "cmd/vqx/mail.h"

namespace vqx::cli {

Status mailCommand(const core::Context&, const std::string&, const Words&, const OptionMap&, bool) {
  return core::fail("mail is not available in this build");
}

Claim validateMailInvocation(const Words& words, const OptionMap&) {
  if (words.empty() || words[0] != "mail") return notClaimed();
  return claim();
}

}  // namespace vqx::cli
