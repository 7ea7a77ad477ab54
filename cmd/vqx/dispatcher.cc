#include "cmd/vqx/dispatcher.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "cmd/vqx/arguments.h"
#include "cmd/vqx/command_table.h"
#include "cmd/vqx/grammar.h"
#include "cmd/vqx/help.h"
#include "cmd/vqx/output.h"
#include "internal/core/allocation.h"
#include "internal/core/context.h"
#include "internal/localdns/localdns.h"
#include "internal/sharing/shares.h"
#include "internal/tasks/tasks.h"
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
      result = localdns::rootCommand(signals.context(), args[1]);
    }
    return workerOutcome(result, "vqx local DNS:");
  }
  if (mode == "internal-sharing") {
    if (args.size() != 3) return printLine("vqx:", "invalid sharing invocation"), kWorkerFailure;
    Status result;
    {
      core::SignalContext signals{SIGINT, SIGTERM};
      result = sharing::runShareWorker(signals.context(), args[1], args[2]);
    }
    return workerOutcome(result, "vqx sharing:");
  }
  if (mode == "internal-project-task") {
    if (args.size() != 3) return printLine("vqx:", "invalid project task invocation"), kWorkerFailure;
    return workerOutcome(tasks::executeProjectTask(args[1], args[2]), "vqx task:");
  }
  if (mode == "internal-site-worker") {
    if (args.size() != 4) return printLine("vqx:", "invalid internal worker invocation"), kWorkerFailure;
    return workerOutcome(web::executeWorker(args[1], args[2], args[3]), "vqx worker:");
  }
  return std::nullopt;
}

}  // namespace

bool isToolInvocation(const std::vector<std::string>& args) { return toolFor(args) != nullptr; }

int mainEntry(const std::vector<std::string>& args) {
  if (auto status = runWorkerMode(args)) return *status;
  // A thread the system would not make, or memory it would not give, that
  // no step below turned into an error of its own ends the command with an
  // error rather than with an abort.
  auto result = core::allocationGuarded([&] { return run(args); });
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

  const CommandFamily* tool = toolFor(args);
  Invocation inv;
  if (tool == nullptr) {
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
  auto root = workspace::root();
  if (!root) return std::unexpected(root.error());
  if (!(first == "update" && flagOn(inv.options, "check"))) {
    if (auto ok = workspace::ensure(*root); !ok) return ok;
  }
  if (tool != nullptr) return tool->tool(*root, args);

  CommandInput input{*root, inv.words, inv.options, flagOn(inv.options, "json"), flagOn(inv.options, "preview")};
  if (input.words.empty()) return core::fail("missing command");
  return routeCommand(input);
}

}  // namespace vqx::cli
