#include "cmd/vqx/web.h"

#include "cmd/vqx/health.h"

namespace vqx::cli {

Status webCommand(const core::Context&, const std::string&, const Words& words, const OptionMap&, bool) {
  return core::fail(words[0] + " is not available in this build");
}

Claim validateWebInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || (words[0] != "web" && words[0] != "site" && words[0] != "sites")) return notClaimed();
  if (words[0] == "site" && words.size() > 1 && (words[1] == "add" || words[1] == "update")) {
    return claim(validateHealthOptions(options, words[1] == "add"));
  }
  return claim();
}

}  // namespace vqx::cli
