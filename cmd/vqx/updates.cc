#include "cmd/vqx/updates.h"

namespace vqx::cli {

Status updatesCommand(const core::Context&, const std::string&, const OptionMap&, bool) {
  return core::fail("update is not available in this build");
}

Claim validateUpdatesInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "update") return notClaimed();
  if (words.size() > 1) return claim(core::fail("use vqx update [--check] [--yes] [--json]"));
  for (const auto& [name, value] : options) {
    if (name != "check" && name != "yes" && name != "json") {
      return claim(core::fail("--" + name + " is not supported by update"));
    }
  }
  return claim();
}

}  // namespace vqx::cli
