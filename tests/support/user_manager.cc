/*
 * Runs a systemd user manager for a test account through the user-manager script, and lets a test
 * query it and pause its journal. A lock file per account keeps two tests from running one at the
 * same time: start takes the lock before it touches any manager and passes it to the new object,
 * and stop gives it up only after the script has run. Queries go through systemctl, run as the
 * account against the manager's own bus.
 */
#include "tests/support/user_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/core/text.h"
#include "tests/support/account.h"
#include "tests/support/wait.h"

namespace vqx::testing {

namespace {

Result<core::RunResult> runScript(const std::vector<std::string>& argv) {
  core::SpawnOptions spawn;
  spawn.argv = argv;
  core::RunOptions limits;
  limits.timeout = allowFor(std::chrono::minutes(2));
  return core::run(std::move(spawn), limits);
}

// Folds two failures into one: the script could not be run, or it ran and failed, in which case
// its error output followed by its standard output becomes the message.
Status scriptStatus(const std::string& what, const Result<core::RunResult>& r) {
  if (!r) return core::fail(what + ": " + r.error().message);
  if (!r->status.success()) {
    return core::fail(what + " failed: " + core::trimSpace(r->err + r->out));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<UserManager>> UserManager::start(const core::Account& account, const std::string& netns) {
  const std::string dir = "/run/vqx-test-user-manager";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(core::pathError("mkdir", dir, errno));
  auto lock = core::openFile(dir + "/" + account.uid + ".lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!lock) return std::unexpected(lock.error());
  // Blocks without a time limit while another holder has the lock; a signal that interrupts the
  // wait only starts it again.
  while (::flock(lock->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(core::sysError("flock", errno));
  }
  // Holding the lock, any manager still running was left by a test that
  // died; end it first.
  (void)runScript({supportScript("user-manager"), "stop", account.name});
  std::vector<std::string> argv = {supportScript("user-manager"), "start", account.name};
  if (!netns.empty()) argv.insert(argv.end(), {"--netns", netns});
  auto r = runScript(argv);
  if (auto s = scriptStatus("user-manager start", r); !s) {
    // A half-started manager must not outlive the lock.
    (void)runScript({supportScript("user-manager"), "stop", account.name});
    return std::unexpected(s.error());
  }
  return std::unique_ptr<UserManager>(new UserManager(account, std::move(*lock)));
}

UserManager::~UserManager() { (void)stop(); }

Status UserManager::stop() {
  if (!running_) return {};
  // Cleared before the script runs, so a stop that failed is not tried again: later calls, the
  // destructor's included, return success at once.
  running_ = false;
  auto s = scriptStatus("user-manager stop", runScript({supportScript("user-manager"), "stop", account_.name}));
  lock_.reset();
  return s;
}

UserManager::JournalHold::~JournalHold() {
  for (pid_t pid : pids_) (void)::kill(pid, SIGCONT);
}

Result<UserManager::JournalHold> UserManager::holdJournal() const {
  // The journal is the one process of its cgroup beside the manager's
  // (tests/support/user-manager); a unified hierarchy or either of a hybrid
  // layout has it.
  const std::string slice = "user.slice/user-" + account_.uid + ".slice/vqx-journald/cgroup.procs";
  std::vector<pid_t> pids;
  for (std::string base : {"/sys/fs/cgroup/", "/sys/fs/cgroup/unified/", "/sys/fs/cgroup/systemd/"}) {
    auto procs = core::readFileNoFollow(base + slice, 4096);
    if (!procs) continue;
    for (const auto& line : core::split(core::trimSpace(*procs), '\n')) {
      // Keeps out 0 and negative numbers, which kill would take as process groups, and PID 1.
      if (auto pid = core::parseInt(line); pid && *pid > 1) pids.push_back(static_cast<pid_t>(*pid));
    }
    if (!pids.empty()) break;
  }
  if (pids.empty()) return core::fail("the user manager of " + account_.name + " has no journal to hold");
  // Built before the first SIGSTOP, so that an early return on a failed kill still sends SIGCONT
  // to the processes already stopped.
  JournalHold hold(pids);
  for (pid_t pid : pids) {
    if (::kill(pid, SIGSTOP) != 0) return std::unexpected(core::sysError("stop the journal", errno));
  }
  return Result<JournalHold>(std::move(hold));
}

core::RunResult UserManager::systemctl(const std::vector<std::string>& args) const {
  AccountCommand c;
  c.argv = {"systemctl", "--user"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir() + "/bus"};
  auto r = runAsAccount(account_, c);
  if (!r) {
    core::RunResult failed;
    failed.err = r.error().message;
    return failed;
  }
  return *r;
}

// Reads standard output alone, so the reason for a failed systemctl call is dropped here.
std::string UserManager::property(const std::string& unit, const std::string& name) const {
  return core::trimSpace(systemctl({"show", "-p", name, "--value", unit}).out);
}

}  // namespace vqx::testing
