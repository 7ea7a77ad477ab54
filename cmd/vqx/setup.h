// The guided setup command: its options and service list, the prompt reader
// (the update command confirms its plan with it too), the dialogue, and the
// execution of the choices through a table of replaceable steps.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vqx/validator.h"
#include "internal/catalog/manifest.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/workspace/state.h"

namespace vqx::cli {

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

// Reads answers line by line from a descriptor it does not own through one
// 4096-byte buffer, so that answers typed ahead survive from one question to
// the next. A line that does not fit the buffer with its line feed, and input
// that ends (even after part of a line), is an error. Lines are read one at a
// time: a reading task that was given up on still finishes its line before
// the next one starts.
class SetupReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  explicit SetupReader(int fd);
  ~SetupReader();
  SetupReader(const SetupReader&) = delete;
  SetupReader& operator=(const SetupReader&) = delete;
  // One line with its line feed.
  Result<std::string> readLine();

  struct State;

 private:
  friend Result<std::string> setupPrompt(const core::Context&, SetupReader&, std::FILE*, std::string_view,
                                         std::string_view);
  std::shared_ptr<State> state_;
};

Result<SetupSelections> setupOptions(const OptionMap& options);
// "" and "none" are no services; otherwise unique kinds with their ports.
Result<std::vector<SetupService>> parseSetupServices(std::string_view text);

// Asks "QUESTION [DEFAULT]: " on out and waits for one line from a reading
// task of its own, or for the context's end; the trimmed answer, the default
// when it is empty.
Result<std::string> setupPrompt(const core::Context& context, SetupReader& reader, std::FILE* out,
                                std::string_view question, std::string_view defaultAnswer);

// Completes the selections by asking for every choice still open, then asks
// for confirmation.
Result<SetupSelections> guideSetup(const core::Context& context, SetupReader& reader, std::FILE* out,
                                   SetupSelections selections, const SetupSnapshot& snapshot,
                                   const SetupOperations& operations);

struct SetupOutcome {
  SetupReport report;
  Status error;
};
// Carries out final selections: refusals first, then runtimes, the manager
// and the new services; the report says what was done even after an error.
SetupOutcome performSetup(const core::Context& context, std::FILE* progress, const SetupSelections& selections,
                          const SetupOperations& operations);

// The real steps for a data root, reporting progress on the writer.
SetupOperations setupRealOperations(const std::string& dataRoot, std::FILE* progress);

// Probes until one succeeds (each probe at most 2 s, 100 ms apart) within
// limit; the error is the limit's or the caller's, never a probe's.
Status waitSetupManager(const core::Context& context, const std::function<Status(const core::Context&)>& probe,
                        core::Clock::duration limit = std::chrono::seconds(60));

Status setupCommand(const core::Context& context, const std::string& dataRoot, const OptionMap& options);

// Claims every invocation whose command word is setup.
Claim validateSetupInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
