#include "cmd/vqx/import.h"

namespace vqx::cli {

std::optional<Status> runImportCommand(const std::string&, const Words& words, const OptionMap&, bool) {
  if (words.size() < 2 || words[0] != "service" || (words[1] != "detect" && words[1] != "import")) {
    return std::nullopt;
  }
  return Status(core::fail("service " + words[1] + " is not available in this build"));
}

Claim validateImportInvocation(const Words& words, const OptionMap&) {
  if (words.size() < 2 || words[0] != "service" || (words[1] != "detect" && words[1] != "import")) {
    return notClaimed();
  }
  return claim();
}

}  // namespace vqx::cli
