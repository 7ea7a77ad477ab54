// A `vqx daemon run` of the built executable over one data root, started,
// killed and started again by a test that runs as the daemon's account.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/vqx_run.h"
#include "tests/support/wait.h"

namespace vqx::testing {

// The last line of a command's standard error ("vqx: " and its error for a
// failed command), without its line end.
std::string errorLine(const VqxOutcome& outcome);

// Runs a client program (an engine's own command-line client) with exactly
// this environment; its standard output and error, trailing line ends
// dropped, or the reason it could not run.
std::string clientOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env);

class VqxDaemon {
 public:
  // Nothing runs until start.
  explicit VqxDaemon(std::string root) : root_(std::move(root)) {}
  // Stops a running daemon cleanly.
  ~VqxDaemon();
  VqxDaemon(const VqxDaemon&) = delete;
  VqxDaemon& operator=(const VqxDaemon&) = delete;

  const std::string& root() const { return root_; }
  pid_t pid() const { return pid_; }

  // Starts `vqx daemon run` (its output goes to daemon.log only) and waits
  // until it answers status; false when it never did.
  bool start();
  // SIGKILL to the daemon alone; returns once it is reaped. Its engines get
  // their parent-death signal from the kernel.
  void kill();
  // SIGTERM and the wait for its clean end; its exit status.
  int stop();

  // The built vqx with VQX_HOME set to the root.
  VqxOutcome vqx(const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;
  // The daemon log as it is now.
  std::string log() const;

 private:
  std::string root_;
  pid_t pid_ = 0;
};

}  // namespace vqx::testing
