#include "internal/control/manager.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/control/owned_processes.h"
#include "internal/control/snapshot_store.h"
#include "internal/control/transactions.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/processes.h"
#include "internal/workspace/workspace.h"
#include "tests/support/service_record.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::waitUntil;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<Response> request(const std::string& root, const std::string& command) {
  return sendContext(core::Context::background(), root, "0123456789abcdef0123456789abcdef", command, std::nullopt);
}

// A Run of the manager on a thread of its own.
class Daemon {
 public:
  explicit Daemon(const std::string& root, core::Processes& processes = core::systemProcesses())
      : manager_(Manager::create(root, processes)) {
    auto wc = core::Context::withCancel(core::Context::background());
    ctx_ = wc.context;
    cancel_ = wc.cancel;
  }
  ~Daemon() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  Manager& manager() { return *manager_; }

  void start() {
    thread_ = std::thread([this] {
      result_ = manager_->run(ctx_);
      finished_ = true;
    });
  }
  // Waits until the daemon answers status or Run has returned.
  bool waitReady() {
    bool answered = false;
    waitUntil([&] {
      auto r = request(manager_->root, "status");
      answered = r && r->ok;
      return answered || finished_;
    });
    return answered;
  }
  bool finished() const { return finished_; }
  Status join() {
    thread_.join();
    return result_;
  }
  Status stop() {
    cancel_();
    return join();
  }

 private:
  std::unique_ptr<Manager> manager_;
  core::Context ctx_ = core::Context::background();
  core::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  Status result_;
};

// Runs the manager to completion when it is expected to fail at start-up.
Status runOnce(const std::string& root) {
  auto m = Manager::create(root);
  bool ready = false;
  m->options().onReady = [&](const core::Context&) { ready = true; };
  auto st = m->run(core::Context::background());
  EXPECT_FALSE(ready) << "a refused daemon must not call its ready hook";
  return st;
}

core::UniqueFd unixSocket(const std::string& path, bool listening) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

TEST(ManagerRun, ServesStatusThenStopsAndCleansUp) {
  TempDir dir;
  std::string root = dir.sub("data");
  Daemon d(root);
  std::atomic<int> readyCalls{0};
  core::Context seen = core::Context::background();
  d.manager().options().onReady = [&](const core::Context& ctx) {
    readyCalls++;
    seen = ctx;
  };
  d.start();
  ASSERT_TRUE(d.waitReady());
  auto r = request(root, "status");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, "VQX services");
  ASSERT_TRUE(r->data);
  EXPECT_EQ(*r->data, core::Json::array());
  EXPECT_EQ(readyCalls.load(), 1);
  EXPECT_FALSE(seen.done());
  struct stat st;
  ASSERT_EQ(::lstat((root + "/control.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(d.stop().has_value());
  EXPECT_TRUE(seen.done()) << "the ready hook's context ends with the daemon";
  EXPECT_FALSE(exists(root + "/control.sock"));
  EXPECT_TRUE(exists(root + "/daemon.lock"));
  auto after = request(root, "status");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, kNotRunning);
}

TEST(ManagerRun, StopRequestEndsTheDaemonCleanly) {
  TempDir dir;
  Daemon d(dir.path());
  d.start();
  ASSERT_TRUE(d.waitReady());
  auto r = request(dir.path(), "daemon.stop");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, "Stopping VQX. It will wait for its databases to finish cleanly.");
  EXPECT_TRUE(d.join().has_value());
  EXPECT_FALSE(exists(dir.sub("control.sock")));
  // The lock was released: a new daemon starts on the same data root.
  Daemon again(dir.path());
  again.start();
  EXPECT_TRUE(again.waitReady());
}

TEST(ManagerRun, SecondDaemonIsRefused) {
  TempDir dir;
  Daemon d(dir.path());
  d.start();
  ASSERT_TRUE(d.waitReady());
  auto st = runOnce(dir.path());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "another VQX daemon is running");
  EXPECT_TRUE(exists(dir.sub("control.sock"))) << "the refused daemon must leave the socket alone";
  auto r = request(dir.path(), "status");
  EXPECT_TRUE(r.has_value() && r->ok);
}

TEST(ManagerRun, SocketPathLimit) {
  TempDir dir;
  const std::string suffix = "/control.sock";
  auto rootOfLength = [&](std::size_t socketPathLength) {
    std::string base = dir.path() + "/";
    return base + std::string(socketPathLength - suffix.size() - base.size(), 'r');
  };
  std::string longRoot = rootOfLength(101);
  auto st = runOnce(longRoot);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "VQX_HOME is too long for a Unix socket");

  std::string root = rootOfLength(100);
  ASSERT_EQ((root + suffix).size(), 100u);
  Daemon d(root);
  d.start();
  EXPECT_TRUE(d.waitReady());
}

TEST(ManagerRun, StaleSocketIsReplaced) {
  TempDir dir;
  // A socket file nobody listens on, as a killed daemon leaves it.
  { auto fd = unixSocket(dir.sub("control.sock"), false); }
  ASSERT_TRUE(exists(dir.sub("control.sock")));
  Daemon d(dir.path());
  d.start();
  EXPECT_TRUE(d.waitReady());
}

TEST(ManagerRun, OccupiedSocketPathIsRefused) {
  {
    TempDir dir;
    testing::writeFile(dir.sub("control.sock"), "mine\n");
    auto st = runOnce(dir.path());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "control.sock is occupied by another file");
    EXPECT_EQ(testing::readFile(dir.sub("control.sock")), "mine\n");
    // The refusal released daemon.lock on its way out.
    ASSERT_EQ(::unlink(dir.sub("control.sock").c_str()), 0);
    Daemon d(dir.path());
    d.start();
    EXPECT_TRUE(d.waitReady());
  }
  {
    TempDir dir;
    auto live = unixSocket(dir.sub("control.sock"), true);
    auto st = runOnce(dir.path());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "another server already owns the control socket");
    EXPECT_TRUE(exists(dir.sub("control.sock")));
  }
}

TEST(ManagerRun, SilentClientDoesNotStallOthers) {
  TempDir dir;
  Daemon d(dir.path());
  d.start();
  ASSERT_TRUE(d.waitReady());
  core::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, dir.sub("control.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (int i = 0; i < 5; i++) {
    auto r = request(dir.path(), "status");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r->ok);
  }
  silent.reset();
  EXPECT_TRUE(d.stop().has_value());
}

TEST(ManagerRun, StopWaitsForTheOperationSlotBeforeDraining) {
  TempDir dir;
  Daemon d(dir.path());
  d.start();
  ASSERT_TRUE(d.waitReady());
  auto slot = d.manager().operation(core::Context::background());
  ASSERT_TRUE(slot.has_value());
  // The stop is confirmed at once even though the slot is taken.
  auto r = request(dir.path(), "daemon.stop");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->ok);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(d.finished()) << "the drain must wait for the slot's holder";
  EXPECT_TRUE(exists(dir.sub("control.sock")));
  slot->release();
  EXPECT_TRUE(d.join().has_value());
  EXPECT_FALSE(exists(dir.sub("control.sock")));
}

// Saves one registration, the Redis service "db", in the data root.
workspace::Service saveOneService(const std::string& root) {
  auto db = testing::serviceRecord(std::string(32, 'a'), "db", "redis", 6400, 0, false);
  workspace::State state;
  state.services.push_back(db);
  EXPECT_TRUE(workspace::save(root, state).has_value());
  return db;
}

// Files an engine process of the service without a process handle: it is
// never signalled, so its stop waits until finish is called.
std::shared_ptr<ManagedProcess> fileEngineThatRunsOn(Manager& m, const workspace::Service& service) {
  auto p = std::make_shared<ManagedProcess>();
  p->kind = service.kind;
  p->service = service;
  m.processes().file(service.id, p);
  return p;
}

// Sends the stop of the service "db" from a client thread, which waits for
// its reply, and waits until the status shows the service stopping.
bool stopOnAClient(std::jthread& client, const std::string& root) {
  client = std::jthread([root] {
    (void)sendContext(core::Context::background(), root, "s1", "services.stop", Arguments{{"service", "db"}});
  });
  return waitUntil([&] {
    auto r = request(root, "status");
    return r && r->ok && r->data && r->data->size() == 1 && (*r->data)[0]["status"] == "stopping";
  });
}

// While the daemon stops, a new client is told at once that it is not
// running, also while a connection's operation keeps the daemon waiting:
// here the stop of an engine that has not exited yet.
TEST(ManagerRun, StoppingDaemonTurnsNewClientsAway) {
  TempDir dir;
  auto db = saveOneService(dir.path());
  Daemon d(dir.path());
  auto p = fileEngineThatRunsOn(d.manager(), db);
  // Joined after the engine has exited, which answers it.
  std::jthread client;
  struct Exit {
    ManagedProcess& p;
    ~Exit() { p.finish(""); }
  } exitAtEnd{*p};
  d.start();
  ASSERT_TRUE(d.waitReady());
  ASSERT_TRUE(stopOnAClient(client, dir.path()));
  auto stop = request(dir.path(), "daemon.stop");
  ASSERT_TRUE(stop && stop->ok);

  // New clients are refused before the stop is confirmed.
  auto limit = core::Context::withTimeout(core::Context::background(), 2s);
  auto late = sendContext(limit.context, dir.path(), "late", "status", std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kNotRunning);
  EXPECT_FALSE(d.finished());
  p->finish("");
  EXPECT_TRUE(d.join().has_value());
}

// A request that needs the operation slot, sent as soon as the control
// socket listens, is served only after the start task: turning autostart on
// (as an add of an autostart service does) right after the daemon answers
// is never followed by the start task starting the service unasked.
TEST(ManagerRun, ARequestForTheSlotWaitsForTheStartTask) {
  TempDir dir;
  saveOneService(dir.path());
  std::atomic<bool> answered{false};
  Result<Response> reply = core::fail("no reply");
  // Joined once the daemon below has stopped, which answers it at the latest.
  std::jthread client;
  Daemon d(dir.path());
  d.manager().options().onReady = [&](const core::Context&) {
    client = std::jthread([&] {
      reply = sendContext(core::Context::background(), dir.path(), "a1", "services.autostart",
                          Arguments{{"service", "db"}, {"enabled", "on"}});
      answered = true;
    });
  };
  bool slotWasFree = false;
  std::optional<bool> autoStartSeen;
  d.manager().options().startTaskHook = [&] {
    // A slot still free as the task begins is one the request can take
    // first; it is given every chance to, as a busy machine gives it.
    auto probe = core::Context::withTimeout(core::Context::background(), testing::allowFor(300ms));
    if (auto slot = d.manager().operation(probe.context)) {
      slotWasFree = true;
      slot->release();
      waitUntil([&] { return answered.load(); });
    }
    if (auto state = workspace::load(dir.path()); state && state->services.size() == 1)
      autoStartSeen = state->services[0].autoStart;
  };
  d.start();
  ASSERT_TRUE(waitUntil([&] { return answered.load(); }));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(reply->ok) << reply->message;
  auto state = workspace::load(dir.path());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->services[0].autoStart);
  // The start task has returned once the daemon has stopped.
  EXPECT_TRUE(d.stop().has_value());
  EXPECT_FALSE(slotWasFree) << "the start task began without the slot";
  ASSERT_TRUE(autoStartSeen.has_value());
  EXPECT_FALSE(*autoStartSeen) << "the request was served before the start task";
}

TEST(OperationSlot, OneHolderAtATime) {
  TempDir dir;
  auto m = Manager::create(dir.path());
  auto first = m->operation(core::Context::background());
  ASSERT_TRUE(first.has_value());

  auto timed = core::Context::withTimeout(core::Context::background(), 50ms);
  auto second = m->operation(timed.context);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "context deadline exceeded");

  auto cancelled = core::Context::withCancel(core::Context::background());
  cancelled.cancel();
  auto third = m->operation(cancelled.context);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message, "context canceled");

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto s = m->operation(core::Context::background());
    got = s.has_value();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  first->release();
  first->release();  // releasing twice is harmless
  waiter.join();
  EXPECT_TRUE(got.load());
  // The waiter's slot was released when it went out of scope.
  EXPECT_TRUE(m->operation(core::Context::background()).has_value());
}

// Whether the process catches the signal now, from its /proc status.
bool catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
  }
  return false;
}

// Each child, once signalled, waits until all three have been signalled: a
// drain that stopped them one after another would never finish.
TEST(ManagerDrain, StopsEveryProcessConcurrently) {
  TempDir dir;
  auto m = Manager::create(dir.path());
  std::string marks = dir.sub("marks");
  ASSERT_EQ(::mkdir(marks.c_str(), 0700), 0);
  std::vector<std::thread> waiters;
  std::vector<std::shared_ptr<ManagedProcess>> processes;
  const std::vector<std::string> ids = {"a1", "validation-a1", "b2"};
  for (std::size_t i = 0; i < ids.size(); i++) {
    std::string script = "trap 'touch " + marks + "/" + std::to_string(i) +
                         "; while [ $(ls " + marks + " | wc -l) -lt 3 ]; do sleep 0.05; done; exit 0' TERM; "
                         "while :; do sleep 0.05; done";
    core::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script};
    auto child = startOwnedCommand(core::systemProcesses(), options, "redis");
    ASSERT_TRUE(child.has_value()) << child.error().message;
    auto p = std::make_shared<ManagedProcess>();
    p->pid = child->pid;
    p->pidfd = std::move(child->pidfd);
    p->kind = "redis";
    p->service.id = i == 2 ? "b2" : "a1";
    p->ready = true;
    processes.push_back(p);
    m->processes().file(ids[i], p);
    waiters.emplace_back([p] {
      auto st = core::waitChild(p->pid);
      p->finish(st && st->success() ? "" : "exited with an error");
    });
  }
  // A shell signalled before its trap is in place would just die.
  for (const auto& p : processes) EXPECT_TRUE(waitUntil([&] { return catches(p->pid, SIGTERM); })) << p->pid;
  for (const auto& id : ids) EXPECT_TRUE(m->processes().running(id)) << id;
  m->processes().drain();
  for (auto& w : waiters) w.join();
  for (std::size_t i = 0; i < ids.size(); i++) {
    EXPECT_TRUE(processes[i]->exited());
    EXPECT_EQ(processes[i]->exitError(), "");
    EXPECT_FALSE(m->processes().running(ids[i]));
    EXPECT_TRUE(exists(marks + "/" + std::to_string(i)));
  }
}

TEST(ManagerStop, SignalsTheKindsStopSignalThroughThePidfd) {
  struct Case {
    const char* kind;
    int signal;
  } cases[] = {{"postgresql", SIGINT}, {"redis", SIGTERM}, {"mysql", SIGTERM}};
  TempDir dir;
  auto m = Manager::create(dir.path());
  for (const auto& c : cases) {
    core::SpawnOptions options;
    options.argv = {"/bin/sleep", "30"};
    auto child = startOwnedCommand(core::systemProcesses(), options, c.kind);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    auto p = std::make_shared<ManagedProcess>();
    p->pid = child->pid;
    p->pidfd = std::move(child->pidfd);
    p->kind = c.kind;
    m->processes().file("a1", p);
    core::ExitStatus exit;
    std::thread waiter([&] {
      exit = core::waitChild(p->pid).value_or(core::ExitStatus{});
      p->finish("");
    });
    EXPECT_TRUE(m->stopEngine("a1").has_value());
    waiter.join();
    EXPECT_EQ(exit.signal, c.signal) << c.kind;
    EXPECT_FALSE(m->processes().running("a1"));
  }
}

TEST(ManagerStop, AReapedProcessIsNeverSignalledThroughItsReusedPid) {
  TempDir dir;
  auto m = Manager::create(dir.path());
  core::SpawnOptions options;
  options.argv = {"/bin/true"};
  auto reaped = startOwnedCommand(core::systemProcesses(), options, "redis");
  ASSERT_TRUE(reaped.has_value());
  ASSERT_TRUE(core::waitChild(reaped->pid).has_value());
  // Another process now holds the number the entry knows, as after reuse.
  options.argv = {"/bin/sleep", "30"};
  auto bystander = startOwnedCommand(core::systemProcesses(), options, "redis");
  ASSERT_TRUE(bystander.has_value());
  auto p = std::make_shared<ManagedProcess>();
  p->pid = bystander->pid;
  p->pidfd = std::move(reaped->pidfd);
  p->kind = "redis";
  m->processes().file("a1", p);
  Result<Stopped> stopped = core::fail("not returned");
  std::thread stopper([&] { stopped = m->stopEngine("a1"); });
  std::this_thread::sleep_for(200ms);
  int status = 0;
  EXPECT_EQ(::waitpid(bystander->pid, &status, WNOHANG), 0) << "the bystander was signalled";
  p->finish("");  // its waiter reports the exit it saw
  stopper.join();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().message;
  ::kill(bystander->pid, SIGKILL);
  (void)core::waitChild(bystander->pid);
}

// Stands in for real processes: a handle is any descriptor the test opened.
// A signal is recorded and, unless refused, ends the "process": its wait
// returns as if the signal had killed it.
class FakeProcesses final : public core::Processes {
 public:
  Result<core::Child> start(core::SpawnOptions) override { return core::fail("the fake starts nothing"); }

  Status signal(int pidfd, int sig) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(pidfd, sig);
    lastSentAt_ = core::Clock::now();
    if (refuse_ != 0) return std::unexpected(core::sysError("signal process", refuse_));
    auto& p = child(pidfd);
    if (p.signal == 0) p.signal = sig;
    p.cancel();
    return {};
  }
  Status signalGroup(const core::Child& child, int sig) override { return signal(child.pidfd.get(), sig); }
  Status killTree(const core::Child& child) override { return signal(child.pidfd.get(), SIGKILL); }

  Result<core::ExitStatus> wait(const core::Context& ctx, int pidfd) override {
    core::Context exited = core::Context::background();
    {
      std::lock_guard lock(mu_);
      exited = child(pidfd).exited;
    }
    auto both = core::Context::withCancel(ctx);
    auto onExit = exited.onCancel(both.cancel);
    both.context.wait();
    if (ctx.done()) return std::unexpected(ctx.err());
    // Reaped: the handle's number may name another child next.
    std::lock_guard lock(mu_);
    core::ExitStatus status{-1, child(pidfd).signal};
    children_.erase(pidfd);
    return status;
  }

  void refuse(int err) {
    std::lock_guard lock(mu_);
    refuse_ = err;
  }
  std::vector<std::pair<int, int>> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  core::Clock::time_point lastSentAt() {
    std::lock_guard lock(mu_);
    return lastSentAt_;
  }

 private:
  struct Fake {
    core::Context exited = core::Context::background();
    core::CancelFunc cancel;
    int signal = 0;
  };
  Fake& child(int pidfd) {
    auto [it, added] = children_.try_emplace(pidfd);
    if (added) {
      auto wc = core::Context::withCancel(core::Context::background());
      it->second.exited = wc.context;
      it->second.cancel = wc.cancel;
    }
    return it->second;
  }

  std::mutex mu_;
  std::map<int, Fake> children_;             // guarded by mu_
  std::vector<std::pair<int, int>> sent_;    // guarded by mu_
  core::Clock::time_point lastSentAt_{};     // guarded by mu_
  int refuse_ = 0;                           // guarded by mu_
};

// The stop path without a real process: the kind's stop signal goes through
// the process layer to the entry's pidfd, and the stop returns once the
// entry's waiter has seen the exit; an entry without a pidfd is never
// signalled; a refused signal is reported and leaves the entry running.
TEST(ManagerStop, GoesThroughTheProcessLayer) {
  TempDir dir;
  FakeProcesses fake;
  auto m = Manager::create(dir.path(), fake);
  struct Case {
    const char* kind;
    bool hasPidfd;
    int signal;  // expected at the layer; 0: none
  } cases[] = {{"postgresql", true, SIGINT}, {"redis", true, SIGTERM}, {"mariadb", false, 0}};
  for (const auto& c : cases) {
    auto p = std::make_shared<ManagedProcess>();
    p->pid = 4242;
    p->kind = c.kind;
    p->service.id = "a1";
    if (c.hasPidfd) p->pidfd.reset(::eventfd(0, EFD_CLOEXEC));
    const int handle = p->pidfd.get();
    m->processes().file("a1", p);
    std::thread waiter([&, p] {
      if (!c.hasPidfd) {
        std::this_thread::sleep_for(50ms);
        p->finish("");
        return;
      }
      auto st = fake.wait(core::Context::background(), handle);
      p->finish(st ? core::exitText(*st) : st.error().message);
    });
    auto before = fake.sent().size();
    auto stopped = m->stopEngine("a1");
    waiter.join();
    ASSERT_TRUE(stopped) << c.kind << ": " << stopped.error().message;
    EXPECT_TRUE(p->exited()) << c.kind;
    EXPECT_FALSE(m->processes().running("a1")) << c.kind;
    auto sent = fake.sent();
    if (c.signal == 0) {
      EXPECT_EQ(sent.size(), before) << c.kind;
    } else {
      ASSERT_EQ(sent.size(), before + 1) << c.kind;
      EXPECT_EQ(sent.back(), std::make_pair(handle, c.signal)) << c.kind;
      EXPECT_EQ(p->exitError(), core::exitText({-1, c.signal})) << c.kind;
    }
  }

  auto stubborn = std::make_shared<ManagedProcess>();
  stubborn->pidfd.reset(::eventfd(0, EFD_CLOEXEC));
  stubborn->kind = "redis";
  stubborn->service.name = "cache-db";
  m->processes().file("d4", stubborn);
  fake.refuse(EPERM);
  auto refused = m->stopEngine("d4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "signal cache-db: signal process: operation not permitted");
  EXPECT_TRUE(m->processes().running("d4"));
}

// Shutdown stops the engines only once every operation has returned: an
// operation that runs on (the stop of an engine that has not exited yet)
// keeps every other engine running until it returns.
TEST(ManagerRun, ShutdownStopsTheEnginesOnlyOnceEveryOperationHasReturned) {
  TempDir dir;
  FakeProcesses fake;
  auto db = saveOneService(dir.path());
  Daemon d(dir.path(), fake);
  auto slow = fileEngineThatRunsOn(d.manager(), db);
  struct Exit {
    ManagedProcess& p;
    ~Exit() {
      if (!p.exited()) p.finish("");
    }
  } exitAtEnd{*slow};
  auto other = std::make_shared<ManagedProcess>();
  other->pidfd.reset(::eventfd(0, EFD_CLOEXEC));
  other->kind = "redis";
  other->service.id = "b1";
  d.manager().processes().file("b1", other);
  std::thread waiter([&fake, other, handle = other->pidfd.get()] {
    auto st = fake.wait(core::Context::background(), handle);
    other->finish(st ? core::exitText(*st) : st.error().message);
  });
  d.start();
  ASSERT_TRUE(d.waitReady());
  std::jthread client;
  ASSERT_TRUE(stopOnAClient(client, dir.path()));
  auto r = request(dir.path(), "daemon.stop");
  ASSERT_TRUE(r && r->ok);
  // The daemon has begun to stop and waits for the running operation.
  ASSERT_TRUE(waitUntil([&] { return !request(dir.path(), "status").has_value(); }));
  EXPECT_TRUE(fake.sent().empty()) << "an engine was stopped beneath a running operation";
  EXPECT_FALSE(d.finished());
  const auto returned = core::Clock::now();
  slow->finish("");
  auto stopped = d.join();
  waiter.join();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().message;
  EXPECT_TRUE(other->exited());
  EXPECT_EQ(fake.sent(), (std::vector<std::pair<int, int>>{{other->pidfd.get(), SIGTERM}}));
  EXPECT_GE(fake.lastSentAt(), returned);
  EXPECT_FALSE(exists(dir.sub("control.sock")));
}

// One raw request line on the control socket, as a local client of the
// account may write it, and the decoded reply.
Result<Response> rawRequest(const std::string& root, const std::string& line) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath(root).c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return core::fail("connect");
  std::string out = line + "\n";
  if (::write(fd.get(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) return core::fail("write");
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) {
    in.append(buf, static_cast<std::size_t>(n));
    if (in.find('\n') != std::string::npos) break;
  }
  return decodeResponse(in.substr(0, in.find('\n')));
}

// A path or name argument holding a NUL byte is refused where the request's
// arguments are read, before any check or system call could judge one text
// and act on another: nothing is created at the path cut at the NUL.
TEST(ManagerRun, ArgumentsHoldingANulByteAreRefusedBeforeAnythingIsLookedAt) {
  TempDir dir;
  const std::string root = dir.sub("data");
  ASSERT_TRUE(workspace::ensure(root));
  saveOneService(root);
  Daemon d(root);
  d.start();
  ASSERT_TRUE(d.waitReady());
  const std::string cut = dir.sub("nul");
  const std::string withNul = cut + "\\u0000tail";
  const std::string backup(32, 'b');
  struct Case {
    std::string arguments;  // the JSON object
    std::string message;
  } cases[] = {
      {R"({"service":"db","backup":")" + backup + R"(","destination":")" + withNul + R"("})",
       "choose a new absolute export directory outside VQX's data root"},
      {R"({"source":")" + withNul + R"(","name":"copy","port":"7001"})",
       "choose a separate absolute portable-backup directory"},
      {R"({"service":"db","backup":"bbbb\u0000/../x"})", "argument \"backup\" holds a NUL byte"},
      {R"({"service":"db\u0000x"})", "argument \"service\" holds a NUL byte"},
      {R"({"kind":"redis","name":"db\u0000x","port":"7002"})", "argument \"name\" holds a NUL byte"},
      {R"({"name":"plan","object":"o","destination":")" + withNul + R"("})",
       "choose a new portable recovery directory outside VQX_HOME"},
      {R"({"credentials":")" + withNul + R"(","key":"/k","object":"o","destination":"/d"})",
       "recovery files must use separate absolute paths outside VQX_HOME"},
  };
  const char* commands[] = {"services.backup-export", "services.backup-import", "services.restore", "services.info",
                            "services.add",           "backup-plans.download",  "backup-plans.recover"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = rawRequest(root, std::string(R"({"id":"n1","command":")") + commands[i] + R"(","arguments":)" +
                                  cases[i].arguments + "}");
    ASSERT_TRUE(r.has_value()) << commands[i] << ": " << r.error().message;
    EXPECT_FALSE(r->ok) << commands[i];
    EXPECT_EQ(r->message, cases[i].message) << commands[i];
    EXPECT_FALSE(exists(cut)) << commands[i] << " acted on the path cut at the NUL";
  }
  auto state = workspace::load(root);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->services.size(), 1u);
  EXPECT_TRUE(d.stop().has_value());
}

// A daemon that can start no thread once it listens does its start-time
// work on its own thread (the interrupted backup is rolled back, the copy a
// killed snapshot left is removed) and then fails its start naming the task
// it could not start, instead of saying it is ready without it.
TEST(ManagerRun, UnderAThreadLimitTheStartTasksRunAndTheStartFailsNamingWhatCouldNotStart) {
  ASSERT_NE(::geteuid(), 0u) << "a process limit binds only an unprivileged account";
  TempDir dir;
  auto db = saveOneService(dir.path());
  const Journal::StepHook noSteps = [](std::string_view) {};
  ASSERT_TRUE(Journal(dir.path(), noSteps).begin("backup", db, false));
  const std::string cut = dir.path() + "/backups/" + db.id + "/" + std::string(32, 'b');
  std::filesystem::create_directories(cut);
  testing::writeFile(cut + "/" + std::string(kIncompleteMarker), "", 0600);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
  Daemon d(dir.path());
  d.manager().options().onReady = [saved](const core::Context&) {
    rlimit one = saved;
    one.rlim_cur = 1;
    EXPECT_EQ(::setrlimit(RLIMIT_NPROC, &one), 0);
  };
  d.start();
  const bool ended = waitUntil([&] { return d.finished(); });
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &saved), 0);
  ASSERT_TRUE(ended) << "the daemon serves without the tasks it could not start";
  auto result = d.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "VQX could not start supervision: cannot start a thread: Resource temporarily unavailable");
  EXPECT_FALSE(exists(transactionFile(dir.path(), db.id))) << "the interrupted backup was not rolled back";
  EXPECT_FALSE(exists(cut)) << "the killed snapshot's copy was not removed";
  EXPECT_FALSE(exists(dir.path() + "/control.sock"));
}

// Once the daemon has begun to stop, a further SIGTERM ends it at once, also
// while a connection's operation keeps it waiting: here a stop of an engine
// that never exits.
TEST(ManagerRun, SecondSignalEndsTheDaemonWhileAnOperationRunsOn) {
  TempDir dir;
  auto db = saveOneService(dir.path());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGTERM, SIG_DFL);
    auto m = Manager::create(dir.path());
    auto p = fileEngineThatRunsOn(*m, db);
    (void)m->run(core::Context::background());
    ::_exit(0);
  }
  // A client that waits for its reply until the daemon is gone; it is joined
  // after the child below was reaped.
  std::jthread client;
  // Whatever the outcome, the child does not outlive the test.
  struct Reap {
    pid_t pid;
    bool reaped = false;
    ~Reap() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  ASSERT_TRUE(waitUntil([&] { return request(dir.path(), "status").has_value(); }));
  ASSERT_TRUE(stopOnAClient(client, dir.path()));

  ASSERT_TRUE(catches(child, SIGTERM));
  ::kill(child, SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return !catches(child, SIGTERM); })) << "the daemon still takes over SIGTERM while it waits";
  ::kill(child, SIGTERM);
  int status = 0;
  pid_t done = 0;
  waitUntil([&] { return (done = ::waitpid(child, &status, WNOHANG)) != 0; });
  ASSERT_EQ(done, child) << "a second SIGTERM did not end the daemon";
  reap.reaped = true;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace vqx::control
