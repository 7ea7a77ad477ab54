#include "internal/runner/runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "internal/core/allocation.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/workspace/daemon_environment.h"

namespace vqx::runner {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRunnerStdoutLimit = 2097152;
constexpr std::size_t kRunnerStderrLimit = 65536;
constexpr std::size_t kRunnerErrorTail = 4096;
// After a cancellation before the kill, and for output a descendant still
// holds once the child has exited.
constexpr auto kRunnerGrace = 5000ms;

struct RunnerFlavor {
  bool dashboard = false;
  std::string executable;
  std::string dataRoot;
  Check check;
  Read read;  // the dashboard's only
};

// Doubles carry 53 bits: an integer beyond that is what a double-based
// reader of the same output would see.
// The walk keeps its own list of values to visit, not the call stack.
void roundLargeIntegers(core::Json& root) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  std::vector<core::Json*> pending{&root};
  while (!pending.empty()) {
    core::Json& value = *pending.back();
    pending.pop_back();
    if (value.is_structured()) {
      for (auto& member : value) pending.push_back(&member);
    } else if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(kExact)) value = static_cast<double>(v);
    } else if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if (v > kExact || v < -kExact) value = static_cast<double>(v);
    }
  }
}

Result<core::Json> runOnce(const RunnerFlavor& flavor, const core::Context& context,
                           const std::vector<std::string>& arguments) {
  auto words = flavor.check(arguments);
  if (!words) return std::unexpected(words.error());

  core::SpawnOptions spawn;
  spawn.argv.reserve(arguments.size() + 1);
  spawn.argv.push_back(flavor.executable);
  spawn.argv.insert(spawn.argv.end(), arguments.begin(), arguments.end());
  if (flavor.dashboard) spawn.env = workspace::daemonEnvironment(core::processEnvironment(), flavor.dataRoot);
  spawn.in = core::Stdio::null();
  spawn.newProcessGroup = true;
  core::RunOptions limits;
  limits.context = context;
  limits.maxStdout = kRunnerStdoutLimit;
  limits.maxStderr = kRunnerStderrLimit;
  limits.grace = kRunnerGrace;
  limits.outputAfterExit = kRunnerGrace;
  auto run = core::run(spawn, limits);

  bool failed = !run || !run->status.success() || run->cancelled || run->outputAbandoned;
  const char* overflowText =
      flavor.dashboard ? "VQX's response exceeded the dashboard limit" : "VQX command exceeded the MCP output limit";
  if (failed) {
    if (context.done()) {
      const Error why = context.err();
      // A limit no thread could be started to keep ended the context before
      // the child could start: nothing ran, and retrying is safe.
      if (flavor.dashboard && why.is(core::kThreadRefused)) return core::fail(core::notRun(why.message));
      if (flavor.dashboard)
        return core::fail("the request was interrupted; check the operation's current status before retrying");
      return std::unexpected(why);
    }
    const char* failedText = flavor.dashboard ? "VQX could not complete this operation" : "VQX command failed";
    // A child that could not be started (no process or thread to spare)
    // wrote nothing: the system's reason is the only one there is.
    if (!run) return std::unexpected(core::wrap(failedText, run.error()));
    if (run->outTruncated || run->errTruncated) return core::fail(overflowText);
    std::string text = core::trimSpace(run->err);
    if (text.empty()) return core::fail(failedText);
    // The cut may split a character; whoever writes the text replaces what
    // is left of it.
    if (text.size() > kRunnerErrorTail) text.erase(0, text.size() - kRunnerErrorTail);
    return core::fail(std::move(text));
  }
  if (flavor.dashboard) {
    if (run->outTruncated || run->errTruncated) return core::fail(overflowText);
    return flavor.read(*words, run->out);
  }
  if (run->outTruncated) return core::fail(overflowText);
  auto value = singleJSONValue(run->out);
  if (!value) return core::fail("VQX command returned invalid JSON");
  return value;
}

}  // namespace

Result<core::Json> singleJSONValue(std::string_view output) {
  core::ParseOptions options;
  options.maxBytes = std::max<std::size_t>(options.maxBytes, output.size());
  auto value = core::parseJSON(output, options);
  if (!value) return value;
  roundLargeIntegers(*value);
  return value;
}

dashboard::CallFunc dashboardRunner(std::string executable, std::string dataRoot, Check check, Read read) {
  RunnerFlavor flavor{true, std::move(executable), std::move(dataRoot), std::move(check), std::move(read)};
  return [flavor](const core::Context& context, const std::vector<std::string>& arguments) {
    return runOnce(flavor, context, arguments);
  };
}

dashboard::CallFunc mcpRunner(std::string executable, Check check) {
  RunnerFlavor flavor{false, std::move(executable), {}, std::move(check), {}};
  return [flavor](const core::Context& context, const std::vector<std::string>& arguments) {
    return runOnce(flavor, context, arguments);
  };
}

}  // namespace vqx::runner
