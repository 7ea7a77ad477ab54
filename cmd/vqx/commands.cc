/*
 * Runs the commands that install, choose and list language runtimes, describe this machine and
 * update the program itself. A handler reads its words by position from the CommandInput, asks the
 * runtimes, workspace, control or updater code for a Result, and hands a failure back as its own
 * error. Success mostly ends in output, which takes a JSON record and the input's json flag, or in
 * one plain line. The php, which and runtime handlers share the small helpers above them, and
 * those that need the catalog borrow the dispatcher's client through catalogClient.
 */
#include "cmd/vqx/commands.h"

#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/vqx/catalog.h"
#include "cmd/vqx/output.h"
#include "internal/catalog/host.h"
#include "internal/control/protocol.h"
#include "internal/localdns/localdns.h"
#include "internal/core/files.h"
#include "internal/runtimes/registration.h"
#include "internal/runtimes/runtimes.h"
#include "internal/runtimes/selection.h"
#include "internal/updater/updater.h"
#include "internal/workspace/account.h"
#include "internal/workspace/state.h"
#include "internal/workspace/workspace.h"
#include "vqx/build_info.h"

namespace vqx::cli {

namespace {

// Takes no json flag, so the commands that end here (pins, defaults, the path of a Bun or Node
// tool) print the same text whatever input.json says.
Status printLine(const std::string& line) { return printMessage(line); }

}  // namespace

// On success the pointer is not null, which is why callers test only the Result and then write
// **client. The client is borrowed: nothing here frees it.
Result<const catalog::Client*> catalogClient(const CommandInput& input) {
  if (input.catalog == nullptr) return core::fail("no catalog client for this command");
  return input.catalog;
}

// Reads the saved state and needs no catalog. It also answers php list, so that command shows the
// registrations of every kind, where listKind keeps to one.
Status runtimesCommand(const core::Context&, const CommandInput& input) {
  auto state = workspace::load(input.dataRoot);
  if (!state) return std::unexpected(state.error());
  // Starting from array() and object() makes a state without runtimes print [] and {}; a
  // default-constructed value would print null.
  core::Json installed = core::Json::array();
  for (const auto& r : state->runtimes) installed.push_back(workspace::toJson(r));
  core::Json defaults = core::Json::object();
  for (const auto& [kind, id] : state->defaults) defaults[kind] = id;
  core::Json record = core::Json::object();
  record["defaults"] = defaults;
  record["installed"] = installed;
  return output(record, input.json);
}

// Takes no context: the install runs under the background one, so a cancellation of the command's
// context does not reach it.
Status installRuntimeCommand(const CommandInput& input, const std::string& kind, const std::string& selector) {
  auto client = catalogClient(input);
  if (!client) return std::unexpected(client.error());
  auto installed = runtimes::installRuntime(core::Context::background(), **client, input.dataRoot, kind, selector,
                                            input.preview);
  if (!installed) return std::unexpected(installed.error());
  core::Json record = core::Json::object();
  record["directory"] = installed->directory;
  // Here "installed" is the one version just installed, a plain value; in the listings the same
  // key holds an array of registrations.
  record["installed"] = installed->version;
  return output(record, input.json);
}

Status listKind(const CommandInput& input, const std::string& kind) {
  auto listing = runtimes::kindListing(input.dataRoot, kind);
  if (!listing) return std::unexpected(listing.error());
  core::Json installed = core::Json::array();
  for (const auto& r : listing->installed) installed.push_back(workspace::toJson(r));
  core::Json record = core::Json::object();
  record["default"] = listing->defaultID;
  record["installed"] = installed;
  return output(record, input.json);
}

Status pinCommand(const CommandInput& input, const std::string& kind) {
  // Handled before the client is fetched, so removing a pin works without a catalog. Any other
  // second word falls through and is treated as isolate, so callers pass on only these two
  // actions.
  if (input.word(1) == "unisolate") return runtimes::unisolate(kind);
  auto client = catalogClient(input);
  if (!client) return std::unexpected(client.error());
  auto confirmation = runtimes::isolate(input.dataRoot, kind, input.word(2), **client);
  if (!confirmation) return std::unexpected(confirmation.error());
  return printLine(*confirmation);
}

// Takes the Result whole, so a caller can pass the setter's return value straight in and leave the
// error check to this function.
Status printDefault(const Result<runtimes::Registration>& chosen) {
  if (!chosen) return std::unexpected(chosen.error());
  return printLine("Default " + runtimes::displayName(chosen->kind) + " is " + chosen->version);
}

Status printPath(const Result<runtimes::ToolPath>& tool) {
  if (!tool) return std::unexpected(tool.error());
  return printLine(tool->executable);
}

Status setDefault(const CommandInput& input, const std::string& kind, const std::string& selector) {
  auto client = catalogClient(input);
  if (!client) return std::unexpected(client.error());
  return printDefault(runtimes::setDefaultWithClient(input.dataRoot, kind, selector, **client));
}

// Settings and extensions are absent here because the command table gives those second words to a
// family of their own.
Status phpCommand(const core::Context& context, const CommandInput& input) {
  const auto& action = input.word(1);
  const auto& root = input.dataRoot;
  if (action == "list") return runtimesCommand(context, input);
  if (action == "use") return setDefault(input, "php", input.word(2));
  if (action == "install") return installRuntimeCommand(input, "php", input.word(2));
  if (action == "available") {
    auto client = catalogClient(input);
    if (!client) return std::unexpected(client.error());
    return listCatalog(core::Context::background(), **client, "php", input.preview, input.json);
  }
  if (action == "which") {
    auto client = catalogClient(input);
    if (!client) return std::unexpected(client.error());
    return runtimes::showWhichWithClient(root, "php", **client);
  }
  if (action == "isolate" || action == "unisolate") return pinCommand(input, "php");
  return core::fail("unknown command; run vqx --help");
}

Status whichCommand(const core::Context&, const CommandInput& input) {
  const auto& name = input.word(1);
  auto client = catalogClient(input);
  if (!client) return std::unexpected(client.error());
  // Starts as an empty ToolPath; both branches that go on to printPath overwrite it.
  Result<runtimes::ToolPath> tool;
  // The name is not passed on, so which bun and which bunx print the same path.
  if (name == "bun" || name == "bunx") {
    tool = runtimes::bunExecutableWithClient(input.dataRoot, "", **client);
  } else if (name == "php" || name == "php-fpm") {
    // Returns past printPath because this call yields a Status and leaves no ToolPath to print.
    return runtimes::showWhichWithClient(input.dataRoot, name, **client);
  } else {
    // Every remaining name lands here unchecked and is passed on for the callee to tell apart.
    tool = runtimes::nodeExecutableWithClient(input.dataRoot, name, "", **client);
  }
  return printPath(tool);
}

Status runtimeCommand(const core::Context&, const CommandInput& input) {
  const auto& action = input.word(1);
  const auto& kind = input.word(2);
  // A copy, not a reference like the words above, because the Bun branches rewrite it.
  std::string version = input.word(3);
  if (action == "install") {
    // For Bun alone, "runtime install bun stable" asks for "latest"; a PHP selector is passed on
    // as typed.
    if (kind == "bun" && version == "stable") version = "latest";
    return installRuntimeCommand(input, kind, version);
  }
  if (action == "default") {
    if (kind == "bun") {
      auto client = catalogClient(input);
      if (!client) return std::unexpected(client.error());
      // Drops one leading v, so "v1.2.3" is looked up as "1.2.3".
      if (version.starts_with('v')) version.erase(0, 1);
      return printDefault(runtimes::setBunDefault(input.dataRoot, version, **client));
    }
    // The kind is not passed on: whatever is not bun sets the PHP default, so the kind has to be
    // judged before this handler runs.
    return setDefault(input, "php", version);
  }
  return core::fail("unknown command; run vqx --help");
}

Status doctorCommand(const core::Context&, const CommandInput& input) {
  auto host = catalog::detectHost();
  if (!host) return std::unexpected(host.error());
  // The effective user, so under sudo the report names root. A failure here or in detectHost ends
  // the command, while an absent daemon is only reported.
  auto account = workspace::operatingSystemAccount(::geteuid());
  if (!account) return std::unexpected(account.error());
  // Only whether the daemon answers matters here; any failure means it does not.
  auto status =
      control::sendContext(core::Context::background(), input.dataRoot, workspace::id(), "status", std::nullopt);
  // A daemon that replies with ok false also counts as not running. The && keeps status from being
  // read when the request failed.
  bool running = status && status->ok;

  // Keys are assigned in alphabetical order and the doctor test checks the printed order, so a new
  // key needs its sorted place in both.
  core::Json report = core::Json::object();
  report["architecture"] = build::kArchitecture;
  report["daemonRunning"] = running;
  report["home"] = input.dataRoot;
  report["host"] = catalog::toJson(*host);
  report["platform"] = build::kPlatform;
  report["productionQualified"] = build::productionQualified();
  // dns enable routes .test names through systemd-resolved, which a fresh
  // Debian 12 lacks; say so before anyone tries.
  report["systemdResolved"] = localdns::resolverState(core::Context::background());
  report["uid"] = account->uid;
  report["username"] = account->name;
  report["version"] = build::kVersion;
  return output(report, input.json);
}

Status selfUpdateCommand(const core::Context&, const CommandInput& input) {
  auto client = updater::newClient();
  // Returns before the executable is looked up, so --check asks for the release and never reaches
  // install.
  if (flagOn(input.options, "check")) {
    auto release = client.check(core::Context::background(), build::kVersion);
    if (!release) return std::unexpected(release.error());
    return output(updater::toJson(*release), input.json);
  }
  auto executable = core::executablePath();
  if (!executable) return std::unexpected(executable.error());
  auto release = client.install(core::Context::background(), build::kVersion, *executable);
  if (!release) return std::unexpected(release.error());
  // JSON mode prints the release record whether or not there was an update; scripts read it
  // instead of the sentences below.
  if (input.json) return output(updater::toJson(*release), true);
  if (release->updateAvailable) {
    return printLine("VQX CLI updated to " + release->version +
                     ". Running services were left uninterrupted. Run vqx daemon restart when you are ready to "
                     "apply the new manager.");
  }
  return printLine("VQX is up to date.");
}

}  // namespace vqx::cli
