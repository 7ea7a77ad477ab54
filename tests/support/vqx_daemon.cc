/*
 * Drives one vqx daemon process through its life, with pid_ as the only record of it: nonzero from
 * a successful spawn until kill or stop has reaped the child. Commands run through vqx reach the
 * same daemon because both get the same VQX_HOME.
 */
#include "tests/support/vqx_daemon.h"

#include <signal.h>

#include <thread>

#include "internal/core/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::testing {

using namespace std::chrono_literals;

std::string errorLine(const VqxOutcome& outcome) {
  auto text = outcome.err;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Without a line end rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned;
  // "a\nb\n" gives "b".
  return text.substr(text.rfind('\n') + 1);
}

std::string clientOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  core::SpawnOptions options;
  options.argv = argv;
  options.env = env;
  auto r = core::run(options, {.timeout = allowFor(20s)});
  std::string out = r ? r->out + r->err : r.error().message;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

VqxDaemon::~VqxDaemon() {
  if (pid_ != 0) stop();
}

bool VqxDaemon::start() {
  core::SpawnOptions options;
  options.argv = {vqxBinary(), "daemon", "run"};
  options.env = baseEnvironment();
  options.env->push_back("VQX_HOME=" + root_);
  auto pid = core::spawn(options);
  if (!pid) return false;
  // Stored before the wait, so a daemon that never answers is still stopped by the destructor.
  pid_ = *pid;
  return waitUntil([&] { return vqx({"daemon", "status"}, 5s).code == 0; }, 30s);
}

void VqxDaemon::kill() {
  if (pid_ == 0) return;
  ::kill(pid_, SIGKILL);
  (void)core::waitChild(pid_);
  pid_ = 0;
}

int VqxDaemon::stop() {
  if (pid_ == 0) return -1;
  ::kill(pid_, SIGTERM);
  auto status = core::waitChild(pid_);
  pid_ = 0;
  return status ? status->code : -1;
}

VqxOutcome VqxDaemon::vqx(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const {
  auto env = baseEnvironment();
  env.push_back("VQX_HOME=" + root_);
  return runVqx(args, env, "", timeout);
}

std::string VqxDaemon::log() const { return readFile(root_ + "/daemon.log"); }

}  // namespace vqx::testing
