// Supervision in-process with a real Redis from the kit's packages and an
// injected wall clock: each SIGKILL from outside is counted, the engine is
// started again once its back-off has passed, and the sixth crash in one
// window, every restart having succeeded, blocks the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/core/context.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::DownloadServer;
using testing::kitDir;
using testing::TempDir;

TEST(SupervisedRedis, EveryCrashIsRestartedAfterItsBackOffUntilTheSixthBlocks) {
  TempDir dir;
  const std::string root = dir.sub("data");
  DownloadServer server{DownloadServer::Options{.root = kitDir()}};
  auto m = Manager::create(root);
  m->options().catalog.baseURL = server.origin();
  auto now = WallClock::now();
  m->options().now = [&now] { return now; };
  const auto ctx = core::Context::background();
  auto added = m->add(ctx, {{"kind", "redis"}, {"port", std::to_string(testing::freePort())}});
  ASSERT_TRUE(added) << added.error().message;
  const auto service = *added;
  ASSERT_TRUE(m->start(ctx, service));
  auto enginePid = [&] {
    auto receipt = testing::readFile(root + "/services/" + service.id + "/owned-process.json");
    return nlohmann::json::parse(receipt)["pid"].get<pid_t>();
  };
  auto crash = [&] {
    const pid_t pid = enginePid();
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
    // The engine's reaper marks it ended once it has also drained its output.
    testing::waitUntil([&] { return !m->processes().running(service.id); });
    EXPECT_FALSE(m->processes().running(service.id));
    EXPECT_TRUE(m->supervisePass(ctx));
    return pid;
  };

  std::vector<std::chrono::seconds> pauses;
  for (int n = 1; n <= 5; ++n) {
    const pid_t before = crash();
    auto st = m->supervision().restartState(service.id);
    ASSERT_TRUE(st) << n;
    EXPECT_TRUE(st->pending) << n;
    EXPECT_EQ(st->attempts, n - 1);
    EXPECT_EQ(st->failure, "Database process exited unexpectedly. signal: killed") << n;
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(st->next - now));
    now = st->next;
    ASSERT_TRUE(m->supervisePass(ctx));
    ASSERT_TRUE(m->processes().running(service.id)) << n << ": " << m->supervision().restartState(service.id)->failure;
    EXPECT_NE(enginePid(), before);
    st = m->supervision().restartState(service.id);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->attempts, n) << "a successful restart keeps the count";
    EXPECT_FALSE(st->pending || st->blocked) << n;
    now += 1s;
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s}));

  crash();
  auto st = m->supervision().restartState(service.id);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->blocked);
  EXPECT_FALSE(st->pending);
  EXPECT_EQ(st->failure,
            "Database process exited unexpectedly. signal: killed Automatic restart limit reached; inspect service "
            "logs and start it explicitly.");
  now += 1h;
  ASSERT_TRUE(m->supervisePass(ctx));
  EXPECT_FALSE(m->processes().running(service.id));
  auto status = m->status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)[0]["status"], "stopped");
  EXPECT_EQ((*status)[0]["restartBlocked"], true);

  // A crash a full window after the first starts counting at zero.
  m->clearRestart(service.id);
  ASSERT_TRUE(m->start(ctx, service));
  RestartState old = *st;
  old.window = now - 10min;
  m->supervision().setRestart(service.id, old);
  crash();
  st = m->supervision().restartState(service.id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->attempts, 0);
  EXPECT_TRUE(st->pending);
  ASSERT_TRUE(m->stopEngine(service.id));
}

}  // namespace
}  // namespace vqx::control
