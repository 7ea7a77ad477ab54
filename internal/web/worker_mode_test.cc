// The site worker mode's refusals through the real entry (exit status 78,
// one line, nothing written), whether a worker may run, its environment,
// and the Node listener check against real Node processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/web/worker_modes.h"
#include "internal/workspace/workspace.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/result_text.h"

namespace vqx::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::writeFile;


// A run of "b", "c" or "d" is lower-case hex, the form validateSite demands of a worker id.
const std::string kModeWorker = std::string(32, 'b');
const std::string kOther = std::string(32, 'c');
const std::string kOff = std::string(32, 'd');

// A data root with one staged generation holding an enabled PHP site with
// kModeWorker, an enabled one with kOther and a disabled one with kOff.
class WorkerMode : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub("data");
    site_ = dir_.sub("site");
    ASSERT_TRUE(workspace::ensure(site_));
    revision_ = workspace::id();
    state_.revision = revision_;
    state_.caddyPackageID = "caddy-2.6.2-linux-amd64";
    // The socket has to come from workerSocket, because validateSite compares it with that path.
    auto php = [&](const std::string& domain, const std::string& worker, bool enabled) {
      return Site{.id = workspace::id(), .domain = domain, .kind = "php", .root = site_, .tls = "off",
                  .enabled = enabled, .packageID = "php-8.2.7-linux-amd64", .runtimeVersion = "8.2.7",
                  .runtimeLine = "8.2", .worker = worker, .socket = workerSocket(root_, worker), .memoryLimit = "256M", .uploadLimit = "64M",
                  .timeoutSeconds = 60, .workers = 2};
    };
    state_.sites = {php("a.test", kModeWorker, true), php("b.test", kOther, true), php("c.test", kOff, false)};
    // The fixture must be valid itself, so that a refusal in a test comes from the worker checks
    // and not from a broken state.
    ASSERT_EQ(testing::outcome(validate(root_, state_)), "ok");
    generation_ = stageState(state_);
  }

  // Writes the state into the directory named by its own revision and returns that directory.
  // EXPECT is used because ASSERT does not compile in a function that returns a value.
  std::string stageState(const State& state) {
    std::string dir = root_ + "/web/generations/" + state.revision;
    EXPECT_TRUE(workspace::ensure(dir));
    EXPECT_TRUE(workspace::atomic(dir + "/state.json", toJson(state)));
    return dir;
  }
  // Writes the candidate record by hand, so a test can name a controller that is dead or does not
  // match. A failing ASSERT leaves this helper, not the calling test.
  void candidate(const std::string& boot, std::int64_t pid, const std::string& start) {
    core::Json record = core::Json::object();
    record["bootID"] = boot;
    record["pid"] = pid;
    record["start"] = start;
    ASSERT_TRUE(workspace::atomic(generation_ + "/candidate.json", record));
  }
  // A process that has exited, with the start time it had.
  std::pair<pid_t, std::string> exitedProcess() {
    // The start time is read while the process runs. It is then killed and reaped, so the pair
    // describes a controller that is gone.
    auto pid = core::spawn({.argv = {"/bin/sleep", "30"}});
    EXPECT_TRUE(pid);
    auto start = processIdentity(*pid);
    EXPECT_TRUE(start);
    ::kill(*pid, SIGKILL);
    (void)core::waitChild(*pid);
    return {*pid, start.value_or("")};
  }

  testing::TempDir dir_;
  std::string root_, site_, revision_, generation_;
  State state_;
};

// The cases run in order and build on each other. The 0750 mode set by the third is undone by the
// fourth, and the missing candidate record has to be tested before the later cases write one. In
// the last case the pid and start time are those of this live process, so the boot ID alone is
// wrong.
TEST_F(WorkerMode, RefusalsExitWith78AndOneLineAndWriteNothing) {
  auto boot = bootIdentity();
  ASSERT_TRUE(boot);
  auto [gone, goneStart] = exitedProcess();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"31 hex revision", [] {}, {root_, revision_.substr(1), kModeWorker}, "invalid worker identity"},
      {"upper-case worker", [] {}, {root_, revision_, std::string(32, 'B')}, "invalid worker identity"},
      {"data root 0750", [&] { fs::permissions(root_, fs::perms(0750)); }, {root_, revision_, kModeWorker},
       "secret files must be private to this account (mode 0600)"},
      {"disabled site", [&] { fs::permissions(root_, fs::perms(0700)); }, {root_, revision_, kOff},
       "worker is absent from its generation"},
      {"no candidate record", [] {}, {root_, revision_, kModeWorker}, "site worker is no longer enabled"},
      {"controller exited", [&] { candidate(*boot, gone, goneStart); }, {root_, revision_, kModeWorker},
       "site candidate controller is no longer running"},
      {"another boot", [&] { candidate(std::string(36, '0'), ::getpid(), *processIdentity(::getpid())); },
       {root_, revision_, kModeWorker}, "site candidate belongs to an earlier boot"},
  };
  for (auto& c : cases) {
    c.prepare();
    // Taken after prepare, which may itself write a candidate record into this directory.
    auto before = fs::last_write_time(generation_);
    std::vector<std::string> argv{testing::vqxBinary(), "internal-site-worker"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = core::run({.argv = argv, .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.path()}},
                       {.timeout = 30s});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status.code, 78) << c.name;
    EXPECT_EQ(r->out, "") << c.name;
    EXPECT_TRUE(core::hasPrefix(r->err, "vqx worker: ")) << c.name << ": " << r->err;
    EXPECT_NE(r->err.find(c.want), std::string::npos) << c.name << ": " << r->err;
    EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << c.name;
    // A directory's modification time changes when an entry is added, renamed or removed, so an
    // equal time shows that the refused worker left no new file directly in the generation.
    EXPECT_EQ(fs::last_write_time(generation_), before) << c.name;
  }
}

// Follows one worker through both ways of being allowed: a candidate record with a live
// controller, then a committed pointer. The mismatched record written along the way stays in
// place, so each later "ok" has to come from a pointer.
TEST_F(WorkerMode, AWorkerRunsWhileItsControllerLivesOrOnceItIsCommitted) {
  EXPECT_EQ(testing::outcome(workerAllowed(root_, generation_, kModeWorker)), "site worker is no longer enabled");
  ASSERT_TRUE(recordCandidate(generation_));
  EXPECT_EQ(testing::outcome(workerAllowed(root_, generation_, kModeWorker)), "ok");

  auto [gone, start] = exitedProcess();
  candidate(*bootIdentity(), gone, start);
  EXPECT_EQ(testing::outcome(workerAllowed(root_, generation_, kModeWorker)), "site candidate controller is no longer running");
  // Process 1 exists but did not start at the recorded time. A reused pid is thus not taken for
  // the controller, and the refusal reads the same as for another boot.
  candidate(*bootIdentity(), 1, start);
  EXPECT_EQ(testing::outcome(workerAllowed(root_, generation_, kModeWorker)), "site candidate belongs to an earlier boot");

  // Committed as "active" (or "current"): allowed for enabled sites only,
  // whoever staged it.
  ASSERT_TRUE(commitPointer(root_, revision_, "active"));
  EXPECT_EQ(testing::outcome(workerAllowed(root_, generation_, kModeWorker)), "ok");
  // The pointer does not help a disabled site, so the mismatched candidate record decides and its
  // message comes back.
  EXPECT_EQ(testing::outcome(workerAllowed(root_, generation_, kOff)), "site candidate belongs to an earlier boot");

  // A newer current generation that dropped the worker does not keep it
  // alive; the older active one still does until it moves too.
  State next = state_;
  next.revision = workspace::id();
  next.sites.erase(next.sites.begin());
  stageState(next);
  ASSERT_TRUE(commitPointer(root_, next.revision, "current"));
  EXPECT_EQ(testing::outcome(workerAllowed(root_, generation_, kModeWorker)), "ok");
  // With both pointers moved, neither names a generation that has this worker, and the check is
  // back to the mismatched candidate record.
  ASSERT_TRUE(commitPointer(root_, next.revision, "active"));
  EXPECT_EQ(testing::outcome(workerAllowed(root_, generation_, kModeWorker)), "site candidate belongs to an earlier boot");
}

// Whole lists are compared, so order counts and an unexpected variable fails the test as well. The
// PHP site's APP_KEY is left out, while the Node site's variables are merged in; its LANG replaces
// the C.UTF-8 seen for PHP.
TEST(WorkerEnvironment, BuiltFromScratchWithOnlyNodeSitesAddingTheirOwn) {
  Site php{.kind = "php"};
  auto phpEnv = cleanWorkerEnvironment("/home/a", "/p/php", {{"APP_KEY", "secret"}}, php);
  ASSERT_TRUE(phpEnv);
  EXPECT_EQ(*phpEnv, (std::vector<std::string>{"HOME=/home/a", "LANG=C.UTF-8", "LD_LIBRARY_PATH=/p/php/lib",
                                               "PATH=/p/php/bin:/usr/bin:/bin"}));

  Site node{.kind = "node", .port = 3007};
  auto nodeEnv = cleanWorkerEnvironment("/home/a", "/p/node",
                                        {{"NODE_ENV", "development"}, {"LANG", "de_DE.UTF-8"}, {"API", "x=y"}}, node);
  ASSERT_TRUE(nodeEnv);
  EXPECT_EQ(*nodeEnv, (std::vector<std::string>{"API=x=y", "HOME=/home/a", "HOST=127.0.0.1", "LANG=de_DE.UTF-8",
                                                "NODE_ENV=development", "PATH=/p/node/bin:/usr/bin:/bin",
                                                "PORT=3007"}));

  // Two kinds of name are refused: reserved ones, among them LD_PRELOAD and the bare prefix LD_,
  // and malformed ones, which start with a digit, contain "-" or are empty.
  for (std::string name : {"PORT", "HOST", "PATH", "HOME", "VQX_HOME", "NODE_OPTIONS", "LD_PRELOAD", "LD_", "1X", "A-B",
                           ""}) {
    auto refused = cleanWorkerEnvironment("/h", "/p", {{name, "v"}}, node);
    EXPECT_EQ(refused ? "ok" : refused.error().message, "invalid or reserved worker environment entry") << name;
  }
  // The explicit length 3 keeps the NUL and what follows it; without it the string would end after
  // the "a".
  for (std::string value : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto refused = cleanWorkerEnvironment("/h", "/p", {{"A", value}}, node);
    EXPECT_FALSE(refused) << core::quote(value);
  }
}

// Real Node processes as workers: the runner answers the MainPID query with
// the pid of the process the test started.
class NodeListener : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    m_.root = dir_.sub("data");
    // mainPID_ is read on each call, so a test can change it between checks. The arguments are
    // kept so that the query itself can be compared at the end.
    m_.runCommand = [this](const core::Context&, bool, const std::string&, const std::vector<std::string>& args) {
      shown_ = args;
      return Captured{mainPID_ + "\n", core::ok()};
    };
  }
  void TearDown() override {
    // start gives each node its own process group, whose id is its pid, so the negative pid also
    // reaches children that node started.
    for (pid_t pid : started_) {
      ::kill(-pid, SIGKILL);
      (void)core::waitChild(pid);
    }
  }

  // Starts node with the script and waits for its "ready" line (the last
  // listener of the tree prints it).
  pid_t start(const std::string& script) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto pid = core::spawn({.argv = {"/usr/bin/node", "-e", script}, .out = core::Stdio::from(fds[1]),
                            .err = core::Stdio::inherit(), .newProcessGroup = true});
    ::close(fds[1]);
    EXPECT_TRUE(pid) << pid.error().message;
    if (!pid) return 0;
    // Recorded before the wait, so TearDown stops the process even if the test ends early.
    started_.push_back(*pid);
    std::string got;
    char buf[64];
    // The text is gathered across reads because "ready" may arrive in pieces. With the parent's
    // write end closed, read returns 0 once node and its children have exited, so a script that
    // fails at once does not hang the test.
    while (got.find("ready") == std::string::npos) {
      auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    EXPECT_NE(got.find("ready"), std::string::npos) << script;
    return *pid;
  }

  // Returns a script that opens the listeners and prints "ready" once. n starts at their number
  // and each callback lowers it: with two listeners it goes 2, 1, 0, and the second callback
  // prints.
  static std::string listen(const std::vector<std::pair<std::string, int>>& listeners) {
    std::string s = "const net=require('net');let n=" + std::to_string(listeners.size()) + ";";
    for (const auto& [host, port] : listeners) {
      s += "net.createServer().listen(" + std::to_string(port) + ",'" + host +
           "',()=>{if(--n===0)console.log('ready')});";
    }
    return s;
  }

  testing::TempDir dir_;
  Manager m_;
  std::string mainPID_;
  std::vector<std::string> shown_;
  std::vector<pid_t> started_;
};

// The expectations fix three rules: a wildcard address is refused even beside a proper listener,
// the IPv4-mapped loopback address counts as public, and the routed listener may belong to a child
// of the main process. In the child case the inherited output carries "ready" to the pipe, and the
// timer keeps the parent alive.
TEST_F(NodeListener, OnlyLoopbackListenersPassAndTheRoutedOneMustBeIPv4) {
  // Free ports, so that no listener of another program makes node fail.
  const int port = testing::freePort(), elsewhere = testing::freePort(), wildcard = testing::freePort(),
            unrouted = testing::freePort();
  Site site{.kind = "node", .worker = kModeWorker, .port = port};
  const std::string publicListener =
      "Node app opened a public listener; bind every application listener to 127.0.0.1 or ::1 and use "
      "process.env.PORT for the routed listener";
  const std::string notOurs = "the expected loopback listener does not belong to the Node site worker";
  struct Case {
    std::string name, script, want;
  } cases[] = {
      {"routed on 127.0.0.1", listen({{"127.0.0.1", port}}), "ok"},
      {"routed plus ::1 elsewhere", listen({{"127.0.0.1", port}, {"::1", elsewhere}}), "ok"},
      {"0.0.0.0", listen({{"127.0.0.1", port}, {"0.0.0.0", wildcard}}), publicListener},
      {"::", listen({{"::", port}}), publicListener},
      {"::ffff:127.0.0.1", listen({{"::ffff:127.0.0.1", port}}), publicListener},
      {"routed only on ::1", listen({{"::1", port}}), notOurs},
      {"another port", listen({{"127.0.0.1", unrouted}}), notOurs},
      {"opened by a child",
       "require('child_process').spawn(process.execPath,['-e'," + core::quote(listen({{"127.0.0.1", port}})) +
           "],{stdio:'inherit'});setInterval(()=>{},1000)",
       "ok"},
  };
  for (const auto& c : cases) {
    pid_t pid = start(c.script);
    // start returns 0 when spawning fails, and kill with a negated 0 would signal the test's own
    // process group, so the test must stop here.
    ASSERT_GT(pid, 0);
    mainPID_ = std::to_string(pid);
    EXPECT_EQ(testing::outcome(m_.checkNodeListener(core::Context::background(), site)), c.want) << c.name;
    ::kill(-pid, SIGKILL);
    (void)core::waitChild(pid);
    // The process has been reaped and its id may be reused; clearing the list keeps TearDown from
    // signalling a stranger.
    started_.clear();
  }
  EXPECT_EQ(shown_, (std::vector<std::string>{"--user", "show", "vqx-site-" + kModeWorker + ".service",
                                              "--property=MainPID", "--value"}));
  for (std::string bad : {"0", "1", "", "12x", "-5"}) {
    // systemd reports 0 for a unit without a main process. The value 1 is refused although such a
    // process exists.
    mainPID_ = bad;
    EXPECT_EQ(testing::outcome(m_.checkNodeListener(core::Context::background(), site)), "cannot verify the Node worker PID")
        << bad;
  }
}

}  // namespace
}  // namespace vqx::web
