#include "cmd/vqx/dispatcher.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <set>

#include "cmd/vqx/arguments.h"
#include "cmd/vqx/backups.h"
#include "cmd/vqx/bun.h"
#include "cmd/vqx/capture.h"
#include "cmd/vqx/catalog.h"
#include "cmd/vqx/commands.h"
#include "cmd/vqx/composer.h"
#include "cmd/vqx/dashboard.h"
#include "cmd/vqx/debug.h"
#include "cmd/vqx/dns.h"
#include "cmd/vqx/grammar.h"
#include "cmd/vqx/help.h"
#include "cmd/vqx/import.h"
#include "cmd/vqx/legacy.h"
#include "cmd/vqx/mail.h"
#include "cmd/vqx/mcp.h"
#include "cmd/vqx/node.h"
#include "cmd/vqx/output.h"
#include "cmd/vqx/parking.h"
#include "cmd/vqx/php.h"
#include "cmd/vqx/php_config.h"
#include "cmd/vqx/project_tasks.h"
#include "cmd/vqx/setup.h"
#include "cmd/vqx/sharing.h"
#include "cmd/vqx/startup.h"
#include "cmd/vqx/updates.h"
#include "cmd/vqx/web.h"
#include "internal/catalog/client.h"
#include "internal/core/context.h"
#include "internal/localdns/localdns.h"
#include "internal/web/worker_modes.h"
#include "internal/workspace/workspace.h"
#include "vqx/build_info.h"

namespace vqx::cli {

namespace {

void printLine(const std::string& prefix, const std::string& message) {
  (void)printMessage(prefix + " " + message, stderr);
}

int workerOutcome(const Status& result, const char* prefix) {
  if (result) return 0;
  printLine(prefix, result.error().message);
  return kWorkerFailure;
}

// Runs a worker mode when the first argument names one; nullopt otherwise.
// The worker modes take their data root from their arguments, never from the
// environment.
std::optional<int> runWorkerMode(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& mode = args[0];
  // Counts below are of the process arguments after the program name.
  if (mode == "internal-local-dns") {
    if (args.size() != 2) return printLine("vqx:", "invalid local DNS invocation"), kWorkerFailure;
    Status result;
    {
      core::SignalContext signals{SIGINT, SIGTERM};
      result = localdns::RootCommand(signals.context(), args[1]);
    }
    return workerOutcome(result, "vqx local DNS:");
  }
  if (mode == "internal-sharing") {
    if (args.size() != 3) return printLine("vqx:", "invalid sharing invocation"), kWorkerFailure;
    Status result;
    {
      core::SignalContext signals{SIGINT, SIGTERM};
      result = web::RunShareWorker(signals.context(), args[1], args[2]);
    }
    return workerOutcome(result, "vqx sharing:");
  }
  if (mode == "internal-project-task") {
    if (args.size() != 3) return printLine("vqx:", "invalid project task invocation"), kWorkerFailure;
    return workerOutcome(web::ExecuteProjectTask(args[1], args[2]), "vqx task:");
  }
  if (mode == "internal-site-worker") {
    if (args.size() != 4) return printLine("vqx:", "invalid internal worker invocation"), kWorkerFailure;
    return workerOutcome(web::ExecuteWorker(args[1], args[2], args[3]), "vqx worker:");
  }
  return std::nullopt;
}

// A tool word followed by one of these is a management command, not a tool.
bool managedBy(const std::vector<std::string>& args, const std::set<std::string>& managementWords) {
  return args.size() >= 2 && managementWords.contains(args[1]);
}

Status handOffTool(const std::string& dataRoot, const std::vector<std::string>& args) {
  const std::string& word = args[0];
  const Words after(args.begin() + 1, args.end());
  if (word == "debug" || word == "coverage") return execDebugPHP(dataRoot, word, after);
  if (word == "composer") return execComposer(dataRoot, after);
  if (word == "php") return passthrough(dataRoot, "php", after);
  if (word == "bun" || word == "bunx") return execBun(dataRoot, word, after);
  return execNode(dataRoot, word, after);
}

// Handlers that receive a context cancelled by signals run inside one of
// these scopes; the signals keep their default action again afterwards.
template <class Handler>
Status withSignals(std::initializer_list<int> signals, Handler handler) {
  core::SignalContext scope(signals);
  return handler(scope.context());
}

Status route(const CommandInput& in) {
  const Words& words = in.words;
  const std::string& command = words[0];
  const std::string second = words.size() > 1 ? words[1] : "";
  const auto background = core::Context::background();
  const Words afterCommand(words.begin() + 1, words.end());

  if (command == "mcp") return mcpCommand(in.dataRoot, words, in.options);
  if (command == "php" && (second == "extensions" || second == "settings")) {
    return phpConfigCommand(background, in.dataRoot, words, in.options, in.json);
  }
  if (command == "web" || command == "site" || command == "sites") {
    return withSignals({SIGINT, SIGTERM, SIGHUP},
                       [&](const core::Context& c) { return webCommand(c, in.dataRoot, words, in.options, in.json); });
  }
  if (command == "bun") return bunCommand(background, in.dataRoot, afterCommand, in.options, in.json);
  if (command == "dns") {
    return withSignals({SIGINT, SIGTERM},
                       [&](const core::Context& c) { return dnsCommand(c, words, in.options, in.json); });
  }
  if (command == "park") {
    return withSignals({SIGINT, SIGTERM}, [&](const core::Context& c) {
      return parkingCommand(c, in.dataRoot, words, in.options, in.json);
    });
  }
  if (command == "task" || command == "tinker") {
    return withSignals({SIGINT, SIGTERM},
                       [&](const core::Context& c) { return taskCommand(c, in.dataRoot, words, in.options, in.json); });
  }
  if (command == "mail") return mailCommand(background, in.dataRoot, words, in.options, in.json);
  if (command == "node") return nodeCommand(background, in.dataRoot, afterCommand, in.options, in.json);
  if (command == "setup") {
    return withSignals({SIGINT, SIGTERM}, [&](const core::Context& c) { return setupCommand(c, in.dataRoot, in.options); });
  }
  if (command == "share") {
    return withSignals({SIGINT, SIGTERM}, [&](const core::Context& c) {
      return sharingCommand(c, in.dataRoot, words, in.options, in.json);
    });
  }
  if (command == "legacy" && words.size() == 2 && second == "inspect") return legacyInspect(in.json);
  if (command == "update") {
    return withSignals({SIGINT, SIGTERM},
                       [&](const core::Context& c) { return updatesCommand(c, in.dataRoot, in.options, in.json); });
  }
  if (command == "backup") return backupCommand(in.dataRoot, words, in.options, in.json);
  if (command == "capture") {
    return withSignals({SIGINT, SIGTERM}, [&](const core::Context& c) {
      return captureCommand(c, in.dataRoot, words, in.options, in.json);
    });
  }
  if (command == "catalog") return listCatalog(background, *in.catalog, second, in.preview, in.json);
  if (command == "startup") {
    return startupCommand(in.dataRoot, second, flagOn(in.options, "session-only"), in.json);
  }
  if (command == "composer") return composerCommand(background, in.dataRoot, words, in.json);
  if (command == "dashboard") return dashboardCommand(background, in.dataRoot, words, in.options);
  static const std::set<std::string> coreWords = {"php",    "which",    "daemon",  "doctor",     "runtime",
                                             "service", "runtimes", "services", "self-update"};
  if (coreWords.contains(command)) return coreCommand(in);
  return core::fail("unknown command; run vqx --help");
}

}  // namespace

bool isToolInvocation(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& w = args[0];
  if (w == "debug" || w == "coverage" || w == "bunx") return true;
  if (w == "npm" || w == "npx" || w == "corepack" || w == "yarn" || w == "yarnpkg" || w == "pnpm" || w == "pnpx") {
    return true;
  }
  if (w == "php") {
    return !managedBy(args, {"extensions", "settings", "use", "list", "which", "install", "isolate", "available",
                             "unisolate"});
  }
  if (w == "bun") return !managedBy(args, {"use", "list", "setup", "which", "isolate", "available", "unisolate"});
  if (w == "node") {
    return !managedBy(args, {"use", "list", "which", "install", "isolate", "available", "unisolate"});
  }
  if (w == "composer") return !managedBy(args, {"setup", "check-update", "self-update", "which"});
  return false;
}

int mainEntry(const std::vector<std::string>& args) {
  if (auto status = runWorkerMode(args)) return *status;
  auto result = run(args);
  if (!result) {
    printLine("vqx:", result.error().message);
    return 1;
  }
  return 0;
}

Status run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    if (args.size() > 1) return core::fail("help does not accept additional arguments");
    writeHelp(stdout);
    return {};
  }
  if (args[0] == "--version") {
    if (args.size() > 1) return core::fail("--version does not accept additional arguments");
    std::printf("VQX %s %s %s\n", build::kVersion, build::kPlatform, build::kArchitecture);
    return {};
  }

  const bool tool = isToolInvocation(args);
  Invocation inv;
  if (!tool) {
    auto parsed = parseOptions(args);
    if (!parsed) return std::unexpected(parsed.error());
    inv = std::move(*parsed);
    if (auto ok = validateInvocation(inv.words, inv.options); !ok) return ok;
  }
  // Nothing on disk has been looked at up to here.
  const std::string first = inv.words.empty() ? "" : inv.words[0];
  if (first == "setup" && ::geteuid() == 0) {
    return core::fail("run vqx setup as the normal Linux account that will own VQX; do not run setup with sudo");
  }
  auto root = workspace::Root();
  if (!root) return std::unexpected(root.error());
  if (!(first == "update" && flagOn(inv.options, "check"))) {
    if (auto ok = workspace::Ensure(*root); !ok) return ok;
  }
  if (tool) return handOffTool(*root, args);

  CommandInput input{*root, inv.words, inv.options, flagOn(inv.options, "json"), flagOn(inv.options, "preview")};
  if (input.words.empty()) return core::fail("missing command");
  // Building the client does no network work; only the routes that need the
  // catalog use it.
  const catalog::Client client = catalog::defaultClient();
  input.catalog = &client;
  if (auto handled = runImportCommand(input.dataRoot, input.words, input.options, input.json)) return *handled;
  return route(input);
}

}  // namespace vqx::cli
