// Carrying out a setup run's final choices: refusals first, then runtimes,
// the manager and the new services, through a table of replaceable steps;
// the command line asks for the choices and prints the report.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/catalog/manifest.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/workspace/state.h"

namespace vqx::setup {

// One service chosen in setup.
struct SetupService {
  std::string kind;
  int port = 0;
  int secondaryPort = 0;  // 0: the kind has no second listener
  bool operator==(const SetupService&) const = default;
};

// The choices of one setup run; empty texts are not chosen yet.
struct SetupSelections {
  std::string mode;     // "production" or "development"
  std::string php;      // "stable", a numeric selector or "skip"
  std::string node;     // "lts", a numeric selector or "skip"
  std::string bun;      // "stable", a numeric selector or "skip"
  std::string startup;  // "on" or "skip"
  // nullopt: no --service at all, which differs from "none" (empty).
  std::optional<std::vector<SetupService>> services;
  bool yes = false;
  bool json = false;
};

// What setup finds before it acts.
struct SetupSnapshot {
  workspace::State state;
  bool daemonRunning = false;
  bool startupConfigured = false;  // the boot unit exists and is this data root's
  bool bootEnabled = false;
  std::string startupError;  // "" when the boot facts could be gathered
};

// The steps that touch the system, in the order setup uses them.
struct SetupOperations {
  std::function<Result<SetupSnapshot>()> snapshot;
  std::function<Result<catalog::Manifest>(const core::Context&)> catalog;
  std::function<Status(const core::Context&, const catalog::Package&)> install;
  std::function<Status(const core::Context&, bool boot)> manager;
  std::function<Status(const core::Context&)> ready;
  std::function<Status(const core::Context&, const SetupService&)> addStart;
  std::function<Status(int port)> portAvailable;
};

struct SetupReport {
  std::string mode;
  std::vector<std::string> completed;
  std::vector<std::string> preserved;
  std::vector<std::string> nextSteps;
  bool complete = false;
};
// {"mode", "completed", "preserved", "nextSteps", "complete"}, lists never null.
core::Json toJson(const SetupReport& report);

struct SetupOutcome {
  SetupReport report;
  Status error;
};
// Carries out final selections: refusals first, then runtimes, the manager
// and the new services; the report says what was done even after an error.
SetupOutcome performSetup(const core::Context& context, std::FILE* progress, const SetupSelections& selections,
                          const SetupOperations& operations);

struct SetupStartupFacts {
  bool configured = false;  // the boot unit exists and is this data root's
  bool bootEnabled = false;
  std::string error;  // "" when the boot facts could be gathered
};
// The boot startup unit's facts, from the account's startup manager.
SetupStartupFacts bootStartupFacts(const std::string& dataRoot);
// Runs `vqx startup enable` for the data root, its output going to progress.
Status enableBootStartup(const core::Context& context, const std::string& dataRoot, std::FILE* progress);

// What the real steps need of the command line (starting the daemon), and
// the boot startup steps.
struct SetupHooks {
  std::function<Status(const std::string& dataRoot, std::FILE* progress)> startDaemon;
  std::function<SetupStartupFacts(const std::string& dataRoot)> startupFacts = bootStartupFacts;
  std::function<Status(const core::Context&, const std::string& dataRoot, std::FILE* progress)> enableBoot =
      enableBootStartup;
};

// The real steps for a data root, reporting progress on the writer.
SetupOperations setupRealOperations(const std::string& dataRoot, std::FILE* progress, SetupHooks hooks);

// Probes until one succeeds (each probe at most 2 s, 100 ms apart) within
// limit; the error is the limit's or the caller's, never a probe's.
Status waitSetupManager(const core::Context& context, const std::function<Status(const core::Context&)>& probe,
                        core::Clock::duration limit = std::chrono::seconds(60));

}  // namespace vqx::setup
