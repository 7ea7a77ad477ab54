#include "cmd/vqx/commands.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "cmd/vqx/account.h"
#include "cmd/vqx/catalog.h"
#include "cmd/vqx/daemon.h"
#include "cmd/vqx/output.h"
#include "cmd/vqx/runtime_actions.h"
#include "cmd/vqx/send.h"
#include "cmd/vqx/startup.h"
#include "internal/catalog/host.h"
#include "internal/control/protocol.h"
#include "internal/core/files.h"
#include "internal/updater/updater.h"
#include "internal/workspace/state.h"
#include "internal/workspace/workspace.h"
#include "vqx/build_info.h"

namespace vqx::cli {

namespace {

using Arguments = std::map<std::string, std::string>;

// The grammar has checked the word counts; a missing word reads as empty so
// that a command reached some other way cannot index past the end.
const std::string& word(const CommandInput& input, std::size_t i) {
  static const std::string empty;
  return i < input.words.size() ? input.words[i] : empty;
}

void notice(const char* line) { (void)printMessage(line, stderr); }

Status printLine(const std::string& line) { return printMessage(line); }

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

// The dispatcher always hands over its catalog client; a caller that has
// none gets an error rather than a null dereference.
Result<const catalog::Client*> catalogClient(const CommandInput& input) {
  if (input.catalog == nullptr) return core::fail("no catalog client for this command");
  return input.catalog;
}

Status phpCommand(const CommandInput& input) {
  const auto& action = word(input, 1);
  const auto& root = input.dataRoot;
  if (action == "list") return listRuntimes(input);
  if (action == "use") return setDefault(root, "php", word(input, 2));
  if (action == "install" || action == "available") {
    auto client = catalogClient(input);
    if (!client) return std::unexpected(client.error());
    if (action == "available") return listCatalog(core::Context::background(), **client, "php", input.preview, input.json);
    return installRuntime(core::Context::background(), **client, root, "php", word(input, 2), input.preview,
                          input.json);
  }
  if (action == "which") return showWhich(root, "php");
  if (action == "isolate") return phpIsolate(root, word(input, 2));
  if (action == "unisolate") return phpUnisolate();
  return core::fail("unknown command; run vqx --help");
}

Status whichCommand(const CommandInput& input) {
  const auto& name = word(input, 1);
  Result<ToolPath> tool;
  if (name == "bun" || name == "bunx") {
    auto client = catalogClient(input);
    if (!client) return std::unexpected(client.error());
    tool = bunExecutableWithClient(input.dataRoot, "", **client);
  } else if (name == "php" || name == "php-fpm") {
    return showWhich(input.dataRoot, name);
  } else {
    tool = nodeExecutableForVersion(input.dataRoot, name, "");
  }
  if (!tool) return std::unexpected(tool.error());
  return printLine(tool->executable);
}

Status runtimeCommand(const CommandInput& input) {
  const auto& action = word(input, 1);
  const auto& kind = word(input, 2);
  std::string version = word(input, 3);
  if (action == "install") {
    auto client = catalogClient(input);
    if (!client) return std::unexpected(client.error());
    if (kind == "bun" && version == "stable") version = "latest";
    return installRuntime(core::Context::background(), **client, input.dataRoot, kind, version, input.preview,
                          input.json);
  }
  if (action == "default") {
    if (kind == "bun") {
      auto client = catalogClient(input);
      if (!client) return std::unexpected(client.error());
      if (version.starts_with('v')) version.erase(0, 1);
      return setBunDefault(input.dataRoot, version, **client);
    }
    return setDefault(input.dataRoot, "php", version);
  }
  return core::fail("unknown command; run vqx --help");
}

Status daemonCommand(const CommandInput& input) {
  const auto& action = word(input, 1);
  const auto& root = input.dataRoot;
  if (action == "run") return runDaemon(root, core::Context::background());
  if (action == "start") return startDaemonTo(root, stdout);
  if (action == "stop") return send(root, "daemon.stop", std::nullopt, input.json);
  if (action == "status") return send(root, "status", std::nullopt, input.json);
  if (action == "unit") return printDaemonUnit(root);
  if (action == "restart") return restartDaemon(root);
  return core::fail("unknown command; run vqx --help");
}

constexpr const char* kAddNotice = "Downloading and preparing the service. This can take a few minutes.";
constexpr const char* kBriefStopNotice =
    "VQX will briefly stop this service cleanly to protect its data. Other services remain running.";
constexpr const char* kRestoreNotice =
    "Restoring this backup replaces the service's current data. VQX retains the previous data for recovery.";

// Copies the named options that were given with a value.
void copyOptions(const CommandInput& input, Arguments& args, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = optionValue(input.options, name);
    if (!value.empty()) args[name] = value;
  }
}

// Each service action is one daemon request: "services." and the action as
// typed, the words and options as its arguments.
Status serviceCommand(const CommandInput& input) {
  const auto& action = word(input, 1);
  const std::string operation = "services." + action;
  Arguments args;
  const char* before = nullptr;
  if (action == "list") return send(input.dataRoot, "services.list", std::nullopt, input.json);
  if (action == "add") {
    args["kind"] = word(input, 2);
    copyOptions(input, args, {"name", "port", "secondary-port", "version", "autostart"});
    before = kAddNotice;
  } else if (action == "start" || action == "stop" || action == "restart" || action == "remove" || action == "info" ||
             action == "logs" || action == "env" || action == "backups" || action == "recover" ||
             action == "update-check") {
    args["service"] = word(input, 2);
  } else if (action == "backup" || action == "rollback") {
    args["service"] = word(input, 2);
    before = kBriefStopNotice;
  } else if (action == "update") {
    args["service"] = word(input, 2);
    copyOptions(input, args, {"version"});
    before = kBriefStopNotice;
  } else if (action == "restore") {
    args["service"] = word(input, 2);
    args["backup"] = word(input, 3);
    before = kRestoreNotice;
  } else if (action == "autostart") {
    args["service"] = word(input, 2);
    args["enabled"] = word(input, 3);
  } else if (action == "backup-export") {
    args["service"] = word(input, 2);
    args["backup"] = word(input, 3);
    args["destination"] = word(input, 4);
  } else if (action == "backup-import") {
    args["source"] = word(input, 2);
    args["name"] = optionValue(input.options, "name");
    copyOptions(input, args, {"port", "secondary-port"});
  } else {
    return core::fail("unknown command; run vqx --help");
  }
  if (before) notice(before);
  return send(input.dataRoot, operation, args, input.json);
}

Status doctor(const CommandInput& input) {
  auto host = catalog::DetectHost();
  if (!host) return std::unexpected(host.error());
  auto account = operatingSystemAccount(::geteuid());
  if (!account) return std::unexpected(account.error());
  // Only whether the daemon answers matters here; any failure means it does not.
  auto status =
      control::SendContext(core::Context::background(), input.dataRoot, workspace::ID(), "status", std::nullopt);
  bool running = status && status->ok;

  core::Json report = core::Json::object();
  report["architecture"] = build::kArchitecture;
  report["daemonRunning"] = running;
  report["home"] = input.dataRoot;
  report["host"] = catalog::toJson(*host);
  report["platform"] = build::kPlatform;
  report["productionQualified"] = build::productionQualified();
  report["uid"] = account->uid;
  report["username"] = account->name;
  report["version"] = build::kVersion;
  return output(report, input.json);
}

Status selfUpdate(const CommandInput& input) {
  auto client = updater::New();
  if (flagOn(input.options, "check")) {
    auto release = client.Check(core::Context::background(), build::kVersion);
    if (!release) return std::unexpected(release.error());
    return output(updater::toJson(*release), input.json);
  }
  auto executable = core::executablePath();
  if (!executable) return std::unexpected(executable.error());
  auto release = client.Install(core::Context::background(), build::kVersion, *executable);
  if (!release) return std::unexpected(release.error());
  if (input.json) return output(updater::toJson(*release), true);
  if (release->updateAvailable) {
    return printLine("VQX CLI updated to " + release->version +
                     ". Running services were left uninterrupted. Run vqx daemon restart when you are ready to "
                     "apply the new manager.");
  }
  return printLine("VQX is up to date.");
}

}  // namespace

Status coreCommand(const CommandInput& input) {
  const auto& command = word(input, 0);
  if (command == "runtimes") return listRuntimes(input);
  if (command == "php") return phpCommand(input);
  if (command == "which") return whichCommand(input);
  if (command == "runtime") return runtimeCommand(input);
  if (command == "daemon") return daemonCommand(input);
  if (command == "doctor") return doctor(input);
  if (command == "service") return serviceCommand(input);
  if (command == "services") return send(input.dataRoot, "services.list", std::nullopt, input.json);
  if (command == "self-update") return selfUpdate(input);
  return core::fail("unknown command; run vqx --help");
}

}  // namespace vqx::cli
