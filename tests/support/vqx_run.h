// Running the built vqx executable from a test.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vqx::testing {

struct VqxOutcome {
  int code = -1;  // exit status, -1 when killed by a signal or not started
  std::string out, err;
  bool timedOut = false;
};

// Runs vqxBinary() with the arguments in exactly the given environment
// (NAME=VALUE entries; nothing is inherited) and working directory (empty:
// ours), with no input, killed after the time limit (a base, as allowFor in
// tests/support/wait.h takes).
VqxOutcome runVqx(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& dir = "", std::chrono::milliseconds timeout = std::chrono::seconds(30));

// HOME and PATH of this process as entries, for building environments.
std::vector<std::string> baseEnvironment();

}  // namespace vqx::testing
