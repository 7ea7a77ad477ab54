// Faults of the MariaDB and MongoDB initialisers with the kit's real
// packages, driven in-process through the service manager with shortened
// limits (the built vqx always runs with the production ones): a bootstrap
// server that exits at once, a hanging installer stopped on cancellation, a
// mongod that never lets the bootstrap script succeed. Also that every kind
// of child the service manager starts goes through its process layer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/control/engine_commands.h"
#include "internal/control/engines.h"
#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/registration.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DownloadServer;
using testing::readFile;
using testing::TempDir;

const std::string kPassword = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Processes running "sleep 3600", the broken programs' stand-in, started
// from the packages below root (their PATH names the package directory).
int brokenSleepers(const std::string& root) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (auto* e = d ? ::readdir(d) : nullptr) {
    if (std::atoi(e->d_name) <= 0) continue;
    auto cmdline = readFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmdline != std::string("sleep\0" "3600\0", 11)) continue;
    if (readFile(std::string("/proc/") + e->d_name + "/environ").find("PATH=" + root + "/") != std::string::npos) n++;
  }
  if (d) ::closedir(d);
  return n;
}

// A data root with the kit's catalog (or one of its variants) and a
// service of the kind whose package is installed and whose directories
// exist, as the registration leaves them before the initialiser runs.
struct Prepared {
  TempDir dir;
  DownloadServer server{{.root = testing::kitDir()}};
  std::unique_ptr<Manager> manager;
  workspace::Service service;

  Prepared(const std::string& kind, const std::string& variant, const std::string& id) {
    if (!variant.empty())
      server.setRule("/linux/v1/catalog-stable.json", {.body = readFile(testing::kitDir() + "/variants/" + variant + ".json")});
    const std::string root = dir.sub("root");
    fs::create_directory(root);
    ::chmod(root.c_str(), 0700);
    manager = Manager::create(root);
    manager->options().catalog.baseURL = server.origin();
    auto manifest = manager->options().catalog.fetch(core::Context::background(), false);
    EXPECT_TRUE(manifest.has_value()) << manifest.error().message;
    if (!manifest) return;
    auto package = catalog::select(kind, "latest", "amd64", *manifest);
    EXPECT_TRUE(package.has_value());
    if (!package) return;
    auto installed = catalog::install(manager->options().catalog, core::Context::background(), root, *package);
    EXPECT_TRUE(installed.has_value()) << installed.error().message;
    service.id = id;
    service.name = kind;
    service.kind = kind;
    service.packageID = package->id;
    service.version = package->version;
    service.compatibilityLine = package->compatibilityLine;
    service.port = testing::freePort();
    for (auto d : {root + "/services", serviceDir(root, id), dataDir(root, service)}) {
      fs::create_directory(d);
      ::chmod(d.c_str(), 0700);
    }
  }
  std::string generation() const { return generationDir(manager->root, service); }
};

TEST(EngineAdapterFaults, ABootstrapServerThatExitsEndsTheInitialisationAtOnce) {
  Prepared s("mariadb", "", "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a");
  ASSERT_FALSE(s.service.packageID.empty());
  // The server cannot write its pid file where a directory stands, and exits.
  fs::create_directory(s.generation() + "/mysqld.pid");
  auto begun = std::chrono::steady_clock::now();
  auto done = initializeMariaDB(*s.manager, core::Context::background(), kPassword, s.service);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "MariaDB secure initialization exited before becoming ready");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
  EXPECT_FALSE(core::pathExists(s.generation() + "/.mariadb-initialize.sql"));
  EXPECT_EQ(readFile(s.generation() + "/service.log").find(kPassword), std::string::npos);
}

TEST(EngineAdapterFaults, AHangingInstallerIsKilledAfterItsGraceOnCancellation) {
  Prepared s("mariadb", "mariadb-installer-ignores-term", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  ASSERT_FALSE(s.service.packageID.empty());
  s.manager->options().initGrace = 1s;
  auto ctx = core::Context::withCancel(core::Context::background());
  std::thread canceller([&] {
    // Cancel once the installer has become its sleep and ignores SIGTERM.
    for (auto until = std::chrono::steady_clock::now() + vqx::testing::allowFor(60s);
         brokenSleepers(s.manager->root) == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto done = initializeMariaDB(*s.manager, ctx.context, kPassword, s.service);
  canceller.join();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "MariaDB initialization failed; inspect its service log");
  EXPECT_EQ(brokenSleepers(s.manager->root), 0);
}

TEST(EngineAdapterFaults, AMongodThatNeverLetsTheScriptSucceedIsStoppedAfterTheLimit) {
  Prepared s("mongodb", "mongodb-mongod-sleeps", "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c");
  ASSERT_FALSE(s.service.packageID.empty());
  s.manager->options().mongoBootstrapLimit = 1500ms;
  auto done = initializeMongoDB(*s.manager, core::Context::background(), kPassword, s.service);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message,
            "MongoDB private initialization did not complete; its unpublished data is retained");
  EXPECT_EQ(brokenSleepers(s.manager->root), 0);
  std::string left;
  for (const auto& e : fs::directory_iterator(runDir(s.manager->root))) left += e.path().filename().string() + " ";
  EXPECT_EQ(left, "");
}

// The machine's processes, with the name of every program started through
// it recorded first.
class CountingProcesses final : public core::PidfdProcesses {
 public:
  Result<core::Child> start(core::SpawnOptions options) override {
    {
      std::lock_guard lock(mu_);
      started_.push_back(options.argv.empty() ? "" : fs::path(options.argv[0]).filename().string());
    }
    return core::systemProcesses().start(std::move(options));
  }
  // The programs started since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(started_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> started_;
};

// One operation per kind of child the daemon starts: each program must
// reach the layer the manager was given, or a fake there would miss it.
TEST(ProcessLayer, EveryKindOfChildStartsThroughTheManagersLayer) {
  TempDir dir;
  DownloadServer server{{.root = testing::kitDir()}};
  const std::string root = dir.sub("root");
  fs::create_directory(root);
  ::chmod(root.c_str(), 0700);
  CountingProcesses processes;
  auto manager = Manager::create(root, processes);
  manager->options().catalog.baseURL = server.origin();
  struct Case {
    std::string what, kind;
    bool start;  // also start the added service
    std::vector<std::string> programs;
  };
  const std::vector<Case> cases = {
      {"initdb", "postgresql", false, {"initdb"}},
      {"initialiser, bootstrap server and client", "mariadb", false, {"mariadb-install-db", "mariadbd", "mariadb"}},
      {"bootstrap server and client", "mongodb", false, {"mongod", "mongosh"}},
      {"engine and readiness client", "redis", true, {"redis-server", "redis-cli"}},
  };
  for (const auto& c : cases) {
    Arguments arguments{{"kind", c.kind}, {"port", std::to_string(testing::freePort())}};
    if (findServiceKind(c.kind)->secondaryPort != 0) arguments["secondary-port"] = std::to_string(testing::freePort());
    auto added = manager->add(core::Context::background(), arguments);
    ASSERT_TRUE(added) << c.what << ": " << added.error().message;
    if (c.start) {
      auto started = manager->start(core::Context::background(), *added);
      ASSERT_TRUE(started) << c.what << ": " << started.error().message;
      EXPECT_TRUE(manager->stopEngine(added->id)) << c.what;
    }
    auto seen = processes.take();
    for (const auto& program : c.programs) {
      EXPECT_NE(std::find(seen.begin(), seen.end(), program), seen.end())
          << c.what << " of " << c.kind << ": " << program << " did not start through the layer";
    }
  }
}

}  // namespace
}  // namespace vqx::control
