#include "cmd/vqx/project_tasks.h"

namespace vqx::cli {

Status taskCommand(const core::Context&, const std::string&, const Words& words, const OptionMap&, bool) {
  return core::fail(words[0] + " is not available in this build");
}

Claim validateTaskInvocation(const Words& words, const OptionMap&) {
  if (words.empty() || (words[0] != "task" && words[0] != "tinker")) return notClaimed();
  return claim();
}

}  // namespace vqx::cli
