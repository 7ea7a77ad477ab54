// Engines from the kit's packages that ignore their stop signal, stopped by
// a service manager run in-process with a short stop limit. A frozen
// PostgreSQL whose backend runs a long query is killed at the limit with
// that backend, which runs in a session of its own, so the data is free for
// the next start; the answer, the daemon's log and the service's log say it
// was killed. A frozen Redis's backup takes no copy of data its engine did
// not shut down cleanly, nor does a restore switch to data whose validation
// instance had to be killed, and its restart says it had to kill it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/control/protocol.h"
#include "internal/core/context.h"
#include "internal/core/process.h"
#include "internal/core/process_stat.h"
#include "internal/core/processes.h"
#include "internal/core/text.h"
#include "internal/workspace/state.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/processes.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::DownloadServer;
using testing::kitDir;
using testing::TempDir;

constexpr std::string_view kPsql = "/usr/lib/postgresql/15/bin/psql";

class FrozenEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = Manager::create(root);
    manager->options().catalog.baseURL = server.origin();
    manager->options().stopLimits.ready = 1s;
  }

  workspace::Service started(const std::string& kind, const std::string& name) {
    auto added = manager->add(ctx, {{"kind", kind}, {"name", name}, {"port", std::to_string(testing::freePort())}});
    EXPECT_TRUE(added) << added.error().message;
    if (!added) return {};
    auto up = manager->start(ctx, *added);
    EXPECT_TRUE(up) << up.error().message;
    return *added;
  }
  Response answer(const std::string& command, const workspace::Service& service) {
    return manager->answer(ctx, Request{"r", command, Arguments{{"service", service.name}}});
  }
  pid_t engine(const workspace::Service& service) {
    auto live = manager->processes().live(service.id);
    return live ? live->pid : 0;
  }
  // Processes still running in the service's data directory: the engine
  // and every process it started.
  std::vector<pid_t> running(const workspace::Service& service) {
    return testing::processesWorkingIn(root + "/services/" + service.id + "/data");
  }
  std::string serviceLog(const workspace::Service& service) {
    return testing::readFile(root + "/services/" + service.id + "/service.log");
  }
  // The line both logs carry for a kill of the service's engine.
  static std::string notice(const workspace::Service& service, pid_t pid) {
    return service.name + " (PID " + std::to_string(pid) +
           ") did not stop within its 1 s stop limit; killing it and every process it started.\n";
  }

  const core::Context ctx = core::Context::background();
  TempDir dir;
  const std::string root = dir.sub("data");
  DownloadServer server{DownloadServer::Options{.root = kitDir()}};
  std::unique_ptr<Manager> manager;
};

TEST_F(FrozenEngine, PostgreSQLIsKilledWithItsBusyBackendAndItsDataIsFreeAgain) {
  const auto service = started("postgresql", "pg");
  ASSERT_FALSE(service.id.empty());
  auto creds = manager->credentials(service);
  ASSERT_TRUE(creds) << creds.error().message;
  const std::vector<std::string> env{"PGPASSWORD=" + (*creds)["password"], "PATH=/usr/bin:/bin"};
  auto psql = [&](const std::string& statement) {
    return std::vector<std::string>{std::string(kPsql), "-X", "-w", "-h", "127.0.0.1", "-p",
                                    std::to_string(service.port), "-U", "vqx", "-d", "postgres", "-tAc", statement};
  };
  // A loop that never waits: its backend never looks whether the postmaster
  // still lives.
  auto client = core::systemProcesses().start({.argv = psql("DO $$BEGIN LOOP PERFORM 1; END LOOP; END$$"), .env = env});
  ASSERT_TRUE(client) << client.error().message;
  struct Reap {
    core::Child& child;
    ~Reap() {
      (void)core::systemProcesses().signal(child.pidfd.get(), SIGKILL);
      (void)core::systemProcesses().wait(core::Context::background(), child.pidfd.get());
    }
  } reap{*client};
  pid_t backend = 0;
  ASSERT_TRUE(testing::waitUntil([&] {
    auto r = core::run({.argv = psql("SELECT pid FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'DO %'"),
                        .env = env},
                       {.timeout = 5s});
    const auto out = r ? core::trimSpace(r->out) : "";
    if (out.empty() || out.find_first_not_of("0123456789") != std::string::npos) return false;
    backend = std::stoi(std::string(out));
    return true;
  })) << "the long query never ran";

  const pid_t postmaster = engine(service);
  ASSERT_EQ(::kill(postmaster, SIGSTOP), 0);
  ::testing::internal::CaptureStderr();
  auto stopped = answer("services.stop", service);
  const std::string daemonLog = ::testing::internal::GetCapturedStderr();
  auto backendStat = core::readProcessStat(backend);
  EXPECT_TRUE(!backendStat || backendStat->ended()) << "the backend outlived the stop";
  EXPECT_TRUE(running(service).empty()) << "a process of the engine outlived the stop";
  ASSERT_TRUE(stopped.ok) << stopped.message;
  EXPECT_EQ(stopped.message, "pg stopped: killed after 1 s, as its stop signal did not end it.");
  EXPECT_NE(daemonLog.find(notice(service, postmaster)), std::string::npos) << daemonLog;
  EXPECT_NE(serviceLog(service).find(notice(service, postmaster)), std::string::npos) << serviceLog(service);

  auto again = answer("services.start", service);
  ASSERT_TRUE(again.ok) << again.message;
  auto clean = answer("services.stop", service);
  EXPECT_TRUE(clean.ok) << clean.message;
  EXPECT_EQ(clean.message, "pg stopped.");
}

TEST_F(FrozenEngine, RedisBackupTakesNoCopyOfDataItsEngineDidNotShutDownCleanly) {
  const auto service = started("redis", "cache");
  ASSERT_FALSE(service.id.empty());
  const pid_t redis = engine(service);
  ASSERT_EQ(::kill(redis, SIGSTOP), 0);
  ::testing::internal::CaptureStderr();
  auto backup = answer("services.backup", service);
  const std::string daemonLog = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(backup.ok) << backup.message;
  EXPECT_EQ(backup.message,
            "cache was killed after 1 s, as its stop signal did not end it; its data was not shut down cleanly");
  EXPECT_NE(daemonLog.find(notice(service, redis)), std::string::npos) << daemonLog;
  auto listed = answer("services.backups", service);
  ASSERT_TRUE(listed.ok) << listed.message;
  ASSERT_TRUE(listed.data);
  EXPECT_TRUE(listed.data->empty()) << listed.data->dump();
  // The service goes back to how it was, from the data the kill left.
  ASSERT_TRUE(manager->processes().running(service.id));

  // A restore whose new generation's validation instance had to be killed
  // does not switch to that data; the service keeps its own.
  auto saved = answer("services.backup", service);
  ASSERT_TRUE(saved.ok) << saved.message;
  const std::string backupID = (*saved.data)["id"];
  manager->options().stepHook = [&](std::string_view step) {
    if (step != "validating") return;
    if (auto instance = manager->processes().live("validation-" + service.id)) ::kill(instance->pid, SIGSTOP);
  };
  auto restored =
      manager->answer(ctx, Request{"r", "services.restore", Arguments{{"service", service.name}, {"backup", backupID}}});
  manager->options().stepHook = [](std::string_view) {};
  EXPECT_FALSE(restored.ok);
  EXPECT_EQ(restored.message,
            "replacement data failed isolated validation: the validation instance of cache was killed after 1 s, as "
            "its stop signal did not end it; its data was not shut down cleanly");
  auto state = workspace::load(root);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->services.size(), 1u);
  EXPECT_EQ(state->services[0].dataGeneration, service.dataGeneration);
  ASSERT_TRUE(manager->processes().running(service.id));

  // A restart says so of the engine it had to kill.
  ASSERT_EQ(::kill(engine(service), SIGSTOP), 0);
  auto restarted = answer("services.restart", service);
  ASSERT_TRUE(restarted.ok) << restarted.message;
  EXPECT_EQ(restarted.message,
            "cache started; its previous engine was killed after 1 s, as its stop signal did not end it.");
  EXPECT_TRUE(answer("services.stop", service).ok);
}

}  // namespace
}  // namespace vqx::control
