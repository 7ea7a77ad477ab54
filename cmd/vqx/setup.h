// The guided setup command: its options and service list, the prompt reader
// (the update command confirms its plan with it too) and the dialogue; the
// setup package carries out the choices.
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
#include "internal/setup/execution.h"
#include "internal/workspace/state.h"

namespace vqx::cli {

using setup::SetupOperations;
using setup::SetupOutcome;
using setup::SetupReport;
using setup::SetupSelections;
using setup::SetupService;
using setup::SetupSnapshot;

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

// The real steps for a data root, reporting progress on the writer.
SetupOperations setupRealOperations(const std::string& dataRoot, std::FILE* progress);

// The setup package's real steps, with this command line's daemon start and
// boot startup.
SetupOperations setupRealOperations(const std::string& dataRoot, std::FILE* progress);

Status setupCommand(const core::Context& context, const std::string& dataRoot, const OptionMap& options);

// Claims every invocation whose command word is setup.
Claim validateSetupInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
