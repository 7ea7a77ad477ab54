#include "cmd/vqx/dashboard.h"

namespace vqx::cli {

Status dashboardCommand(const core::Context&, const std::string&, const Words&, const OptionMap&) {
  return core::fail("dashboard is not available in this build");
}

Claim validateDashboardInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "dashboard") return notClaimed();
  if (words.size() > 1) return claim(core::fail("use vqx dashboard [--port 7431]"));
  for (const auto& [name, value] : options) {
    if (name != "port") return claim(core::fail("--" + name + " is not valid for the dashboard"));
  }
  return claim();
}

}  // namespace vqx::cli
