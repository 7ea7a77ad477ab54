/*
 * Runs the built vqx once and flattens the result into a VqxOutcome, so that a program that could
 * not be started looks to the test like a failed command.
 */
#include "tests/support/vqx_run.h"

#include <cstdlib>

#include "internal/core/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::testing {

VqxOutcome runVqx(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir,
                  std::chrono::milliseconds timeout) {
  core::SpawnOptions spawn;
  spawn.argv.push_back(vqxBinary());
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.env = env;
  spawn.dir = dir;
  core::RunOptions limits;
  limits.timeout = allowFor(timeout);
  limits.grace = std::chrono::milliseconds(500);
  // Starts with code -1, which stays when the run itself fails; err then holds the reason.
  VqxOutcome outcome;
  auto result = core::run(spawn, limits);
  if (!result) {
    outcome.err = result.error().message;
    return outcome;
  }
  outcome.code = result->status.code;
  outcome.out = std::move(result->out);
  outcome.err = std::move(result->err);
  outcome.timedOut = result->timedOut;
  return outcome;
}

std::vector<std::string> baseEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"HOME", "PATH"}) {
    // An unset variable is left out, not passed on as an empty one.
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

}  // namespace vqx::testing
