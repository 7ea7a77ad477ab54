// The service manager run in-process against the kit's packages, where a
// program misbehaves. A first database initialisation that never ends (the
// catalog variant whose initdb sleeps ignoring SIGTERM): neither a client
// that hangs up nor the initialisation limit leaves the program running, the
// password file behind or the service registered. An engine that never
// passes its probe: the readiness limit and a client that hangs up both stop
// it, and nothing of it keeps running.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/core/context.h"
#include "internal/workspace/state.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::DownloadServer;
using testing::kitDir;
using testing::TempDir;

// The pids of this account's processes that run the broken initdb's sleep
// with the package environment of this data root.
std::vector<pid_t> sleepers(const std::string& root) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = testing::readFile(e.path().string() + "/cmdline");
    auto environ = testing::readFile(e.path().string() + "/environ");
    if (cmd == std::string("sleep\0" "3600\0", 11) &&
        environ.find("LD_LIBRARY_PATH=" + root + "/packages/") != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

bool anyPasswordFile(const std::string& root) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root + "/services", ec)) {
    if (std::filesystem::exists(e.path() / ".init-password")) return true;
  }
  return false;
}

class HangingInitdb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto variant = kitDir() + "/variants/postgresql-initdb-ignores-term.json";
    ASSERT_TRUE(std::filesystem::exists(variant)) << variant << " is missing: build the catalog kit first";
    server.setRule("/linux/v1/catalog-stable.json", DownloadServer::Rule{.body = testing::readFile(variant)});
    manager = Manager::New(root);
    manager->Catalog.BaseURL = server.origin();
  }
  Result<workspace::Service> add(const core::Context& ctx) {
    return manager->add(ctx, {{"kind", "pgsql"}, {"port", std::to_string(testing::freePort())}});
  }
  void expectNothingLeft() {
    EXPECT_TRUE(sleepers(root).empty());
    EXPECT_FALSE(anyPasswordFile(root));
    auto state = workspace::Load(root);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->services.empty());
  }

  TempDir dir;
  const std::string root = dir.sub("data");
  DownloadServer server{DownloadServer::Options{.root = kitDir()}};
  std::unique_ptr<Manager> manager;
};

TEST_F(HangingInitdb, AClientThatHangsUpStopsItsProcessGroup) {
  manager->InitGrace = 500ms;
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  bool seen = false;
  std::thread hangUp([&, cancel = cancel] {
    for (int i = 0; i < 3000 && !seen; ++i) {
      seen = !sleepers(root).empty() && anyPasswordFile(root);
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto added = add(ctx);
  hangUp.join();
  EXPECT_TRUE(seen) << "the broken initdb never ran";
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, ctx.err().message);
  expectNothingLeft();
}

TEST_F(HangingInitdb, PastItsLimitAProgramIgnoringSigtermIsKilledAfterTheGrace) {
  EXPECT_EQ(manager->InitGrace, 10s) << "the grace a daemon gives";
  manager->InitLimit = 1s;
  manager->InitGrace = 2s;
  bool seen = false;
  std::thread watch([&] {
    for (int i = 0; i < 1500 && !seen; ++i) {
      seen = !sleepers(root).empty();
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto added = add(core::Context::background());
  const auto took = std::chrono::steady_clock::now() - start;
  watch.join();
  EXPECT_TRUE(seen) << "the broken initdb never ran";
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().message.find("deadline"), std::string::npos) << added.error().message;
  // The limit ran out, then the grace was given before the kill.
  EXPECT_GE(took, manager->InitLimit + manager->InitGrace);
  expectNothingLeft();
}

// PostgreSQL refusing every TCP login, so its probe can never succeed.
class UnreadyEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = Manager::New(root);
    manager->Catalog.BaseURL = server.origin();
    auto added = manager->add(core::Context::background(),
                              {{"kind", "postgresql"}, {"port", std::to_string(testing::freePort())}});
    ASSERT_TRUE(added) << added.error().message;
    service = *added;
    auto hba = root + "/services/" + service.id + "/data/pg_hba.conf";
    testing::writeFile(hba, "host all all 127.0.0.1/32 reject\n");
  }
  // Processes of this account whose working directory is the service's data.
  std::vector<pid_t> engines() {
    std::vector<pid_t> out;
    const auto data = root + "/services/" + service.id + "/data";
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path() / "cwd", ec) == data && !ec) out.push_back(std::stoi(name));
    }
    return out;
  }

  TempDir dir;
  const std::string root = dir.sub("data");
  DownloadServer server{DownloadServer::Options{.root = kitDir()}};
  std::unique_ptr<Manager> manager;
  workspace::Service service;
};

TEST_F(UnreadyEngine, TheReadinessLimitStopsItCleanly) {
  manager->ReadinessLimit = 1500ms;
  auto started = manager->start(core::Context::background(), service);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "service did not become ready in five minutes; it was stopped cleanly");
  EXPECT_FALSE(manager->running(service.id));
  EXPECT_TRUE(engines().empty());
  EXPECT_NE(testing::readFile(root + "/services/" + service.id + "/service.log").find("received fast shutdown request"),
            std::string::npos);
}

TEST_F(UnreadyEngine, AClientThatHangsUpStopsIt) {
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  std::thread hangUp([&, cancel = cancel] {
    for (int i = 0; i < 1000 && !manager->running(service.id); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto started = manager->start(ctx, service);
  hangUp.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, ctx.err().message);
  EXPECT_FALSE(manager->running(service.id));
  EXPECT_TRUE(engines().empty());
  auto status = manager->status();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0]["status"], "stopped");
}

}  // namespace
}  // namespace vqx::control
