// Supervision's limit as a user meets it through the built vqx: the daemon's
// service manager runs in this process with a shortened back-off (the
// 1, 2, 4, 8, 16 second steps themselves are checked with an injected clock
// in-process), and every request goes through the vqx executable. A Redis
// killed from outside each time it runs is restarted five times and blocked
// at the sixth crash; an engine that fails every start is blocked after its
// fifth attempt; `service start` lifts a block; a restart whose service's
// autostart flag changed while it was pending is abandoned.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/core/context.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kLimit = " Automatic restart limit reached; inspect service logs and start it explicitly.";

// A service manager run in this process over a data root of its own, with
// supervision passes every 50 ms and the given first back-off step.
template <int BackoffMillis>
class InProcessDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    root_ = dir_->sub("data");
    DownloadServer::Options kit;
    kit.root = kitDir();
    server_ = new DownloadServer(kit);
    manager_ = control::Manager::create(root_).release();
    manager_->options().catalog.baseURL = server_->origin();
    manager_->options().superviseInterval = 50ms;
    // A step meant to outlast a command grows with the slowdown like the
    // command's own time.
    manager_->options().restartBackoff = allowFor(std::chrono::milliseconds(BackoffMillis));
    auto wc = core::Context::withCancel(core::Context::background());
    cancel_ = wc.cancel;
    daemon_ = new std::thread([ctx = wc.context] {
      auto st = manager_->run(ctx);
      EXPECT_TRUE(st) << st.error().message;
    });
    ASSERT_TRUE(waitUntil([] { return vqx({"daemon", "status"}).code == 0; }));
  }
  static void TearDownTestSuite() {
    cancel_();
    daemon_->join();
    delete daemon_;
    delete manager_;
    delete server_;
    delete dir_;
  }

  static VqxOutcome vqx(const std::vector<std::string>& args) {
    auto env = baseEnvironment();
    env.push_back("VQX_HOME=" + root_);
    return runVqx(args, env, "", 60s);
  }
  static json info(const std::string& name) {
    auto r = vqx({"service", "info", name, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out, nullptr, false)["data"];
  }
  static json add(const std::string& kind, const std::string& name) {
    auto r = vqx({"service", "add", kind, "--name", name, "--port", std::to_string(freePort()), "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out, nullptr, false)["data"];
  }
  static std::string generation(const json& service) {
    return root_ + "/services/" + service["id"].get<std::string>();
  }
  // The pid of the service's engine as its ownership receipt records it.
  static pid_t enginePid(const json& service) {
    auto receipt = json::parse(readFile(generation(service) + "/owned-process.json"), nullptr, false);
    return receipt.is_object() ? receipt.value("pid", 0) : 0;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string root_;
  static inline DownloadServer* server_ = nullptr;
  static inline control::Manager* manager_ = nullptr;
  static inline std::thread* daemon_ = nullptr;
  static inline core::CancelFunc cancel_;
};

using SupervisionLimit = InProcessDaemon<20>;
// Long enough for a command between the crash and the restart.
using PendingRestart = InProcessDaemon<3000>;

TEST_F(SupervisionLimit, ARedisKilledEachTimeItRunsIsBlockedAtTheSixthCrash) {
  const auto redis = add("redis", "cache");
  ASSERT_EQ(vqx({"service", "start", "cache"}).out, "cache started.\n");
  for (int n = 1; n <= 5; ++n) {
    const pid_t killed = enginePid(redis);
    ASSERT_GT(killed, 1);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // The engine is ready, and so shown running, a moment before the attempt
    // that started it is counted: wait for the restart to be settled too.
    json i;
    ASSERT_TRUE(waitUntil([&] {
      i = info("cache");
      return enginePid(redis) != killed && i["status"] == "running" && !i.contains("nextRestartAt");
    })) << "crash " << n << ": " << i.dump();
    EXPECT_EQ(i["restartAttempts"], n) << "a successful restart keeps the count";
    EXPECT_EQ(i["restartBlocked"], false);
    EXPECT_EQ(i["lastFailure"], "Database process exited unexpectedly. signal: killed");
  }
  const pid_t last = enginePid(redis);
  ASSERT_EQ(::kill(last, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([] { return info("cache").value("restartBlocked", false); })) << info("cache").dump();
  // Several supervision passes later it is still down.
  std::this_thread::sleep_for(300ms);
  auto blocked = info("cache");
  EXPECT_EQ(blocked["status"], "stopped");
  EXPECT_EQ(blocked["restartAttempts"], 5);
  EXPECT_EQ(blocked["lastFailure"], "Database process exited unexpectedly. signal: killed" + kLimit);
  EXPECT_FALSE(blocked.contains("nextRestartAt"));
  EXPECT_EQ(enginePid(redis), last);

  auto started = vqx({"service", "start", "cache"});
  EXPECT_EQ(started.out, "cache started.\n") << started.err;
  auto lifted = info("cache");
  EXPECT_EQ(lifted["status"], "running");
  EXPECT_FALSE(lifted.contains("restartAttempts") || lifted.contains("restartBlocked")) << lifted.dump();
  EXPECT_EQ(vqx({"service", "stop", "cache"}).code, 0);
}

// The stand-in engine refuses every start once its exit switch is in its
// data directory: each attempt fails, and the fifth failure blocks.
TEST_F(SupervisionLimit, AnEngineThatFailsEveryStartIsBlockedAfterItsFifthAttempt) {
  const auto search = add("meilisearch", "search");
  ASSERT_EQ(vqx({"service", "start", "search"}).out, "search started.\n");
  writeFile(generation(search) + "/data/vqx-standin-exit", "");
  ASSERT_EQ(::kill(enginePid(search), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([] { return info("search").value("restartBlocked", false); })) << info("search").dump();
  auto blocked = info("search");
  EXPECT_EQ(blocked["status"], "stopped");
  EXPECT_EQ(blocked["restartAttempts"], 5);
  const std::string failure = blocked["lastFailure"];
  EXPECT_TRUE(failure.starts_with("Database restart failed: search exited during startup")) << failure;
  EXPECT_TRUE(failure.ends_with(kLimit)) << failure;

  // The user's start is the one way out, and it fails for the same reason
  // until the switch is gone.
  auto refused = vqx({"service", "start", "search"});
  EXPECT_EQ(refused.code, 1);
  std::filesystem::remove(generation(search) + "/data/vqx-standin-exit");
  auto started = vqx({"service", "start", "search"});
  EXPECT_EQ(started.out, "search started.\n") << started.err;
  EXPECT_FALSE(info("search").contains("restartBlocked"));
  EXPECT_EQ(vqx({"service", "stop", "search"}).code, 0);
}

// Only the autostart flag changes while the restart waits: the registration
// is no longer the one that crashed, so it is not restarted.
TEST_F(PendingRestart, ChangingOnlyAutostartAbandonsIt) {
  const auto redis = add("redis", "cache");
  ASSERT_EQ(vqx({"service", "start", "cache"}).out, "cache started.\n");
  const pid_t killed = enginePid(redis);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([] { return info("cache")["status"] == "restarting"; }, 5s)) << info("cache").dump();
  ASSERT_EQ(vqx({"service", "autostart", "cache", "off"}).code, 0);
  const auto due = std::chrono::steady_clock::now() + allowFor(3500ms);
  EXPECT_TRUE(waitUntil([] { return !info("cache").contains("restartAttempts"); }, 10s)) << info("cache").dump();
  std::this_thread::sleep_until(due);
  auto abandoned = info("cache");
  EXPECT_EQ(abandoned["status"], "stopped") << abandoned.dump();
  EXPECT_FALSE(abandoned.contains("nextRestartAt"));
  EXPECT_EQ(enginePid(redis), killed);
}

}  // namespace
}  // namespace vqx::testing
