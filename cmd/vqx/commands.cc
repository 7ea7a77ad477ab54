#include "cmd/vqx/commands.h"

#include <nlohmann/json.hpp>

#include "cmd/vqx/daemon.h"
#include "cmd/vqx/output.h"
#include "cmd/vqx/send.h"
#include "cmd/vqx/startup.h"
#include "internal/workspace/state.h"

namespace vqx::cli {

namespace {

// Registered runtimes of every kind with the default of each kind.
Status listRuntimes(const CommandInput& input) {
  auto state = workspace::Load(input.dataRoot);
  if (!state) return std::unexpected(state.error());
  core::Json installed = core::Json::array();
  for (const auto& r : state->runtimes) installed.push_back(workspace::toJson(r));
  core::Json defaults = core::Json::object();
  for (const auto& [kind, id] : state->defaults) defaults[kind] = id;
  core::Json record = core::Json::object();
  record["defaults"] = defaults;
  record["installed"] = installed;
  return output(record, input.json);
}

}  // namespace

Status coreCommand(const CommandInput& input) {
  const auto& w = input.words;
  if (w[0] == "runtimes" || (w[0] == "php" && w.size() > 1 && w[1] == "list")) return listRuntimes(input);
  if (w[0] == "daemon" && w.size() == 2) {
    if (w[1] == "run") return runDaemon(input.dataRoot, core::Context::background());
    if (w[1] == "start") return startDaemonTo(input.dataRoot, stdout);
    if (w[1] == "stop") return send(input.dataRoot, "daemon.stop", std::nullopt, input.json);
    if (w[1] == "status") return send(input.dataRoot, "status", std::nullopt, input.json);
    if (w[1] == "unit") return printDaemonUnit(input.dataRoot);
    if (w[1] == "restart") return restartDaemon(input.dataRoot);
  }
  bool withAction = (w[0] == "php" || w[0] == "service" || w[0] == "daemon" || w[0] == "runtime") && w.size() > 1;
  std::string what = withAction ? w[0] + " " + w[1] : w[0];
  return core::fail(what + " is not available in this build");
}

}  // namespace vqx::cli
