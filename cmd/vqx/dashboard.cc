#include "cmd/vqx/dashboard.h"

#include <nlohmann/json.hpp>

#include "cmd/vqx/runner.h"
#include "internal/dashboard/actions.h"

namespace vqx::cli {

Result<core::Json> dashboardResponse(const Words& words, std::string_view output) {
  if (words.size() == 3 && (words[0] == "php" || words[0] == "node" || words[0] == "bun") && words[1] == "use") {
    core::Json confirmation = core::Json::object();
    confirmation["message"] = "Default runtime updated.";
    return confirmation;
  }
  auto value = singleJSONValue(output);
  if (!value) return core::fail("VQX returned an invalid dashboard response");
  return value;
}

Status dashboardCommand(const core::Context&, const std::string&, const Words&, const OptionMap&) {
  return core::fail("dashboard is not available in this build");
}

Claim validateDashboardInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "dashboard") return notClaimed();
  if (words.size() > 1) return claim(core::fail("use vqx dashboard [--port 7431]"));
  for (const auto& [name, value] : options) {
    if (name != "port") return claim(core::fail("--" + name + " is not valid for the dashboard"));
  }
  if (auto port = dashboard::ValidPort(optionValue(options, "port")); !port) return claim(std::unexpected(port.error()));
  return claim();
}

}  // namespace vqx::cli
