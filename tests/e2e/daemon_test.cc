// The daemon as a user meets it through the built vqx, run as the test
// account: start, status, stop, a killed daemon, a second daemon, a blocked
// socket path, its log and the service registration operations.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/control/protocol.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

using namespace std::chrono_literals;

// Drives the built binary against a data root of its own per test and checks exit codes, printed
// text and the files left behind. The fixture names the root, hands it to the commands through
// VQX_HOME and, on teardown, stops or kills what still runs there. Detached daemons are not
// children of the test, so they are found through /proc by working directory and command line.
// Tests that need a daemon's standard error run it as a direct child instead and read a pipe.
// Files that a daemon must find at its start are written before it is started.
const std::string kID1 = "0123456789abcdef0123456789abcdef";
const std::string kID2 = "fedcba9876543210fedcba9876543210";

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a dangling symlink counts as present. A failure of another
  // kind, such as a missing parent directory, reads as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// A registration written by hand, as the daemon would have saved it.
std::string handWrittenState(bool autoStart) {
  // The flag reaches db alone; mail is fixed at false. With true passed in, the text holds one
  // true and one false, which the autostart checks rely on.
  std::string flag = autoStart ? "true" : "false";
  return R"({
  "schemaVersion": 1,
  "runtimes": [],
  "defaults": {},
  "services": [
    {"id": ")" + kID1 + R"(", "name": "db", "kind": "redis", "packageID": "redis-7", "version": "7.0.0",
     "compatibilityLine": "7", "port": 6400, "autoStart": )" + flag + R"(},
    {"id": ")" + kID2 + R"(", "name": "mail", "kind": "mailpit", "packageID": "mailpit-1", "version": "1.20.0",
     "compatibilityLine": "1", "port": 8025, "secondaryPort": 1025, "autoStart": false}
  ]
}
)";
}

// The pids of daemons whose working directory is the data root.
std::vector<pid_t> daemonsOf(const std::string& root) {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (auto* e = ::readdir(d)) {
    // Names that are not numbers, such as self, become 0 and are skipped.
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::error_code ec;
    // A process can exit during the scan or belong to another account; the error_code form turns
    // that into a skip instead of an exception. The kernel reports a resolved path, so root must
    // not lead through a symlink or nothing matches.
    auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (ec || cwd != root) continue;
    auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in cmdline are each ended by a NUL, so the length is given: 6 + 1 + 3 + 1 = 11
    // bytes. Without it the string would stop at the first NUL and a passing daemon start command
    // would match as well.
    if (cmdline.find(std::string("daemon\0run\0", 11)) != std::string::npos) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

// A daemon run in the foreground by argv, whose standard error the test
// reads as it comes. Killed and reaped at the end unless waited for.
class ForegroundDaemon {
 public:
  ForegroundDaemon(std::vector<std::string> argv, std::vector<std::string> env) {
    core::SpawnOptions options;
    options.argv = std::move(argv);
    options.env = std::move(env);
    int errPipe[2];
    // On failure pid_ stays -1, so readyOrEnded returns false at once and the destructor has
    // nothing to kill. Close-on-exec keeps the raw pipe ends out of other children, where a stray
    // write end would hold back end of file.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return;
    // Owned by this scope, so the test's copy of the write end closes when the constructor
    // returns. Were it kept open, the read end would not see end of file after the daemon exits.
    core::UniqueFd errWrite(errPipe[1]);
    errRead_.reset(errPipe[0]);
    options.err = core::Stdio::from(errWrite.get());
    auto pid = core::spawn(options);
    if (pid) {
      pid_ = *pid;
    } else {
      seen_ = "not started: " + pid.error().message;
    }
  }
  ~ForegroundDaemon() {
    // Once wait has reaped the child its pid may be reused, and a signal could hit an unrelated
    // process.
    if (pid_ <= 0 || waited_) return;
    ::kill(pid_, SIGKILL);
    (void)core::waitChild(pid_);
  }

  // Reads standard error until the daemon says it is ready or ends it;
  // false when neither happened in time.
  bool readyOrEnded() {
    if (pid_ <= 0) return false;
    return waitUntil([&] {
      // A zero timeout keeps the predicate from blocking, so waitUntil stays in charge of the
      // deadline. Each round does at most one read.
      pollfd p{errRead_.get(), POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 0) == 1) {
        auto n = ::read(errRead_.get(), buf, sizeof buf);
        if (n > 0) seen_.append(buf, static_cast<std::size_t>(n));
        if (n == 0) ended_ = true;
      }
      // The search covers all text gathered so far, because the ready line may be split between
      // two reads.
      return ended_ || seen_.find("VQX is ready.\n") != std::string::npos;
    });
  }
  // Tells what readyOrEnded last saw. It returns as soon as the ready line is there, so a later
  // exit does not show here.
  bool ended() const { return ended_; }
  const std::string& seen() const { return seen_; }
  pid_t pid() const { return pid_; }
  Result<core::ExitStatus> wait() {
    // Set before the wait, so the destructor leaves the pid alone even when waitChild returns an
    // error.
    waited_ = true;
    return core::waitChild(pid_);
  }

 private:
  pid_t pid_ = -1;
  core::UniqueFd errRead_;
  std::string seen_;
  bool ended_ = false, waited_ = false;
};

class Daemon : public ::testing::Test {
 protected:
  // This names the directory without creating it; tests that place files in it first call mkdir
  // themselves.
  void SetUp() override { root = dir.sub("data"); }
  void TearDown() override {
    // Never leave a detached daemon behind.
    if (exists(root + "/control.sock")) (void)vqx({"daemon", "stop"});
    // Gives a stopping daemon up to ten seconds to finish by itself; what is left after that is
    // killed on the next line.
    waitUntil([&] { return daemonsOf(root).empty(); }, 10s);
    for (pid_t pid : daemonsOf(root)) ::kill(pid, SIGKILL);
  }

  std::vector<std::string> env() const {
    auto e = baseEnvironment();
    e.push_back("VQX_HOME=" + root);
    return e;
  }
  VqxOutcome vqx(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30s) {
    return runVqx(args, env(), "", timeout);
  }
  // Must return void, because the ASSERT macros return from the function they stand in.
  void startDaemon() {
    auto r = vqx({"daemon", "start"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.out, "VQX started.\n");
  }
  void stopDaemon() {
    auto r = vqx({"daemon", "stop"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Stopping VQX. It will wait for its databases to finish cleanly.\n");
    // The exit of the stop command is not taken as the end of the daemon, so /proc is polled until
    // the process is gone; then its socket must be gone too.
    ASSERT_TRUE(waitUntil([&] { return daemonsOf(root).empty(); })) << "the daemon did not exit";
    EXPECT_FALSE(exists(root + "/control.sock"));
  }

  TempDir dir;
  std::string root;
};

TEST_F(Daemon, StartStatusStop) {
  startDaemon();
  auto again = vqx({"daemon", "start"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "VQX is already running.\n");
  EXPECT_EQ(daemonsOf(root).size(), 1u) << "a second start must start nothing";

  for (const std::vector<std::string>& args : {std::vector<std::string>{"daemon", "status"}, {"services"}}) {
    auto r = vqx(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
    EXPECT_EQ(r.err, "");
  }
  auto json = vqx({"daemon", "status", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"message\": \"VQX services\""), std::string::npos) << json.out;

  struct stat st {};
  ASSERT_EQ(::lstat((root + "/control.sock").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stopDaemon();

  auto log = readFile(root + "/daemon.log");
  EXPECT_NE(log.find("VQX is ready.\n"), std::string::npos) << log;
  for (const char* name : {"daemon.log", "daemon.log.lock", "daemon.lock"}) {
    ASSERT_EQ(::lstat((root + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  auto after = vqx({"daemon", "status"});
  EXPECT_EQ(after.code, 1);
  EXPECT_EQ(after.err, "vqx: VQX is not running. Run vqx daemon start, or vqx daemon run in a service manager\n");
}

TEST_F(Daemon, KilledDaemonLeavesNothingThatBlocksTheNext) {
  startDaemon();
  auto pids = daemonsOf(root);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  // The second start must not meet the first process still alive. A zombie counts as gone, since
  // its cwd link can no longer be read.
  ASSERT_TRUE(waitUntil([&] { return daemonsOf(root).empty(); }));
  EXPECT_TRUE(exists(root + "/control.sock")) << "a killed daemon leaves its socket behind";
  startDaemon();
  auto r = vqx({"daemon", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  stopDaemon();
}

TEST_F(Daemon, SecondDaemonIsRefusedAndLeavesTheLogAlone) {
  startDaemon();
  // The socket answers before the ready line has reached the log; snapshot
  // the log only once the first daemon has finished writing its start.
  std::string before;
  ASSERT_TRUE(waitUntil([&] {
    before = readFile(root + "/daemon.log");
    return before.find("VQX is ready.\n") != std::string::npos;
  })) << before;
  // A refused daemon ends by itself, so a short timeout is enough and bounds the test should it
  // keep running instead.
  auto r = vqx({"daemon", "run"}, 10s);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vqx: another VQX daemon owns this workspace's log\n");
  EXPECT_EQ(r.out, "");
  // An exact match with the snapshot shows that the refused daemon wrote nothing to the log, not
  // even its own error.
  EXPECT_EQ(readFile(root + "/daemon.log"), before);
  auto status = vqx({"daemon", "status"});
  EXPECT_EQ(status.code, 0) << "the running daemon is untouched: " << status.err;
  stopDaemon();
}

TEST_F(Daemon, RegularFileAtTheSocketPathIsRefused) {
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  writeFile(root + "/control.sock", "not a socket\n");
  // In the foreground the manager's error reaches the terminal, not the log.
  auto run = vqx({"daemon", "run"}, 20s);
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.err.ends_with("vqx: control.sock is occupied by another file\n")) << run.err;
  EXPECT_EQ(readFile(root + "/daemon.log").find("occupied"), std::string::npos);
  // Detached, the start gives up after about five seconds and names the log.
  auto start = vqx({"daemon", "start"}, 30s);
  EXPECT_EQ(start.code, 1);
  EXPECT_EQ(start.err, "vqx: VQX did not start; inspect " + root + "/daemon.log or run vqx daemon run for details\n");
  EXPECT_EQ(readFile(root + "/control.sock"), "not a socket\n");
}

TEST_F(Daemon, ForegroundRunMirrorsItsOutputAndStopsOnSignal) {
  ForegroundDaemon daemon({vqxBinary(), "daemon", "run"}, env());
  // True here means ready or ended, so the next check is needed to rule out a daemon that died
  // during its start.
  ASSERT_TRUE(daemon.readyOrEnded()) << daemon.seen();
  ASSERT_FALSE(daemon.ended()) << daemon.seen();
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  auto status = daemon.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << "a signalled daemon ends cleanly";
  EXPECT_FALSE(exists(root + "/control.sock"));
  EXPECT_NE(readFile(root + "/daemon.log").find("VQX is ready.\n"), std::string::npos);
}

TEST_F(Daemon, ServiceRegistrationOperations) {
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  writeFile(root + "/workspace.json", handWrittenState(true));
  startDaemon();
  // The autostart task reports the service it could not start.
  ASSERT_TRUE(waitUntil([&] { return readFile(root + "/daemon.log").find("Autostart: db ") != std::string::npos; }));

  auto list = vqx({"services"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("\"name\": \"db\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"status\": \"stopped\""), std::string::npos) << list.out;

  auto off = vqx({"service", "autostart", "db", "off"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "Autostart updated.\n");
  auto state = readFile(root + "/workspace.json");
  EXPECT_NE(state.find("\"autoStart\": false"), std::string::npos) << state;
  // Mail was false from the start, so the check above would pass without a change. That no true is
  // left is what proves db was updated.
  EXPECT_EQ(state.find("\"autoStart\": true"), std::string::npos) << state;

  auto missing = vqx({"service", "remove", "nothing"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "vqx: service \"nothing\" was not found uniquely\n");

  auto removed = vqx({"service", "remove", "db"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  // The retained path is built from the service's id, not from its name.
  EXPECT_EQ(removed.out, "Service registration removed. Its data is retained at " + root + "/services/" + kID1 + "\n");
  auto rest = vqx({"services", "--json"});
  EXPECT_EQ(rest.out.find("\"db\""), std::string::npos) << rest.out;
  EXPECT_NE(rest.out.find("\"mail\""), std::string::npos) << rest.out;

  // A registration written by hand has no service directory to start from.
  auto unstartable = vqx({"service", "start", "mail"});
  EXPECT_EQ(unstartable.code, 1);
  EXPECT_EQ(unstartable.err, "vqx: lstat " + root + "/services: no such file or directory\n");
  stopDaemon();
}

TEST_F(Daemon, LogIsTrimmedAtStartAndRotatesAtItsLimit) {
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  const std::size_t MiB = 1 << 20;
  std::string current(3 * MiB, 'c'), backup(5 * MiB, 'b');
  // Equal lengths are swapped, so the sizes stay. The markers sit 2 MiB before the end, at offset
  // 1 MiB of 3 and 3 MiB of 5, and so become the first bytes once a file is cut to its last 2 MiB.
  current.replace(current.size() - 2 * MiB, 5, "KEEP1");
  backup.replace(backup.size() - 2 * MiB, 5, "KEEP2");
  writeFile(root + "/daemon.log", current);
  writeFile(root + "/daemon.log.1", backup);
  startDaemon();
  // Trimmed to their last 2 MiB, the full current log rotated at the first
  // line the daemon printed.
  ASSERT_TRUE(waitUntil([&] { return readFile(root + "/daemon.log") == "VQX is ready.\n"; }));
  auto rotated = readFile(root + "/daemon.log.1");
  EXPECT_EQ(rotated.size(), 2 * MiB);
  // KEEP1 marks the former current log, so rotation has replaced the older backup that carried
  // KEEP2.
  EXPECT_TRUE(rotated.starts_with("KEEP1"));
  stopDaemon();
}

TEST_F(Daemon, ManyConcurrentStatusRequestsAreAllAnswered) {
  startDaemon();
  constexpr int kClients = 200;
  std::atomic<int> answered{0};
  // Sized up front and written by one thread per slot, so it needs no lock; it is read after the
  // joins.
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  // Holds the threads back until all are created, so that their requests fall close together.
  std::atomic<bool> go{false};
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Talks to the control socket directly, with a fresh random id per request, instead of
      // starting 200 processes.
      auto r = control::sendContext(core::Context::background(), root, core::randomHex(16), "status", std::nullopt);
      if (r && r->ok && r->data && r->data->is_array()) {
        answered++;
      } else {
        failures[i] = r ? r->message : r.error().message;
      }
    });
  }
  go = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), kClients);
  for (const auto& f : failures) {
    if (!f.empty()) ADD_FAILURE() << f;
  }
  stopDaemon();
}

// The daemon under a limit of threads, in a user namespace of its own so
// that the limit counts the daemon's threads alone: at each limit it either
// says it is ready with its start-time work done (the interrupted backup
// rolled back, the copy a killed snapshot left removed) or fails its start
// naming the task it could not start. Never ready with that work skipped.
TEST_F(Daemon, UnderAThreadLimitItIsReadyOnlyWithItsStartTasksDone) {
  // The ids are mapped to themselves below, so inside the namespace the daemon still sees the test
  // account and not root, which it refuses.
  const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
  const std::string service = R"({"id": ")" + kID1 + R"(", "name": "db", "kind": "redis", "packageID": "redis-7",
     "version": "7.0.0", "compatibilityLine": "7", "port": 6400, "autoStart": true})";
  for (int limit : {4, 8, 16}) {
    SCOPED_TRACE("a limit of " + std::to_string(limit) + " threads");
    // Reassigns the fixture's member, so env() and TearDown follow the current root. Daemons of
    // earlier rounds are already reaped by the end of their loop body.
    root = dir.sub("data-" + std::to_string(limit));
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    writeFile(root + "/workspace.json", R"({"schemaVersion": 1, "runtimes": [], "defaults": {}, "services": [)" +
                                            service + "]}\n");
    ASSERT_EQ(::mkdir((root + "/transactions").c_str(), 0700), 0);
    const std::string journal = root + "/transactions/" + kID1 + ".json";
    writeFile(journal, R"({"schemaVersion": 1, "id": ")" + kID2 + R"(", "action": "backup", "phase": "preparing",
     "before": )" + service + R"(, "wasRunning": false})" + "\n");
    const std::string cut = root + "/backups/" + kID1 + "/" + std::string(32, 'b');
    std::filesystem::create_directories(cut);
    writeFile(cut + "/.vqx-incomplete", "");

    // The order matters: the namespace comes first, then the limit inside it. Both tools replace
    // themselves with the next command, so pid() is the daemon itself and SIGTERM reaches it.
    ForegroundDaemon daemon({"/usr/bin/unshare", "--user", "--map-user=" + uid, "--map-group=" + gid,
                             "/usr/bin/prlimit", "--nproc=" + std::to_string(limit), vqxBinary(), "daemon", "run"},
                            env());
    ASSERT_TRUE(daemon.readyOrEnded()) << daemon.seen();
    const bool ended = daemon.ended();
    const auto& seen = daemon.seen();
    if (!ended) {
      // The ready line may come before the cleanup is finished, so both paths are polled before
      // the daemon is told to stop.
      EXPECT_TRUE(waitUntil([&] { return !exists(journal) && !exists(cut); }))
          << "ready with its start-time work skipped:\n" << seen;
      ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    }
    auto status = daemon.wait();
    ASSERT_TRUE(status.has_value());
    if (ended) {
      EXPECT_EQ(status->code, 1) << seen;
      EXPECT_TRUE(seen.ends_with(": cannot start a thread: Resource temporarily unavailable\n")) << seen;
      EXPECT_NE(seen.find("vqx: VQX could not start "), std::string::npos) << seen;
    } else {
      EXPECT_EQ(status->code, 0) << "a signalled daemon ends cleanly";
    }
    // At 4 and 8 either outcome is accepted; at 16 the daemon has to start.
    if (limit == 16) {
      EXPECT_FALSE(ended) << "with room for its threads the daemon starts:\n" << seen;
    }
  }
}

TEST_F(Daemon, UnitTextIsPrintedAndNothingIsWritten) {
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  auto r = vqx({"daemon", "unit"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Symlinks are resolved because the unit is expected to name the real path of the binary.
  auto exe = std::filesystem::canonical(vqxBinary()).string();
  EXPECT_TRUE(r.out.starts_with("# Managed by VQX. Configure with vqx startup.\n[Unit]\n")) << r.out;
  EXPECT_NE(r.out.find("ExecStart=\"" + exe + "\" daemon run\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Environment=\"VQX_HOME=" + root + "\"\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("[Install]\nWantedBy=default.target\n"));
  std::size_t entries = 0;
  // The directory was created above because the iterator throws on a missing one.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(root)) entries++;
  EXPECT_EQ(entries, 0u) << "daemon unit writes nothing";
}

}  // namespace
}  // namespace vqx::testing
