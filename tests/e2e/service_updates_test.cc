// Compatible updates and portable backups of a real Redis, driven through the
// built vqx as the test account. The daemon runs in this process so that its
// catalog client reads this test's download server, whose stable catalog is
// switched between the kit's default and its variants. One daemon and one
// Redis carry the whole suite; one export serves every import case, each
// refusal working on a copy of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/control/manager.h"
#include "internal/control/protocol.h"
#include "internal/core/context.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kStable = "/linux/v1/catalog-stable.json";
const std::string kOld = "redis-7.0.14-linux-amd64";
const std::string kNew = "redis-7.0.15-linux-amd64";

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Every entry below dir with its mode and, for files, its bytes (links: their
// target), so two trees can be compared byte for byte and mode for mode.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    auto key = fs::relative(e.path(), dir).string();
    std::string value = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) value += ":" + readFile(e.path());
    if (S_ISLNK(st.st_mode)) value += ":" + fs::read_symlink(e.path()).string();
    out[key] = value;
  }
  return out;
}

// A file system with almost no room left.
struct FullDisk final : control::FileSystemSpace {
  Result<struct statfs> query(const std::string&) const override {
    struct statfs st{};
    st.f_bsize = 4096;
    st.f_bavail = 1;
    return st;
  }
};

class ServiceUpdates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    root_ = dir_->sub("data");
    server_ = new DownloadServer(DownloadServer::Options{.root = kitDir()});
    daemon_ = startDaemon(root_);
    redisPort_ = freePort();
    auto added = vqx({"service", "add", "redis", "--version", "7.0.14", "--port", std::to_string(redisPort_), "--json"},
                     120s);
    ASSERT_EQ(added.code, 0) << added.err;
    redis_ = json::parse(added.out)["data"];
    ASSERT_EQ(redis_["packageID"], kOld);
    ASSERT_EQ(vqx({"service", "start", "redis"}).code, 0);
    ASSERT_EQ(redisCli({"SET", "portable", "kept across updates"}), "OK\n");
    backup_ = takeBackup();
    ASSERT_EQ(backup_.size(), 32u);
  }
  static void TearDownTestSuite() {
    stopDaemon(daemon_);
    delete server_;
    delete dir_;
  }

  // A service manager serving root's control socket on a thread of this
  // process, with this test's download server as its catalog.
  struct Daemon {
    std::unique_ptr<control::Manager> manager;
    core::CancelFunc cancel;
    std::thread thread;
  };
  static Daemon* startDaemon(const std::string& root) {
    auto d = new Daemon;
    d->manager = control::Manager::New(root);
    d->manager->Catalog.BaseURL = server_->origin();
    auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
    d->cancel = cancel;
    d->thread = std::thread([d, ctx] {
      auto st = d->manager->Run(ctx);
      EXPECT_TRUE(st) << st.error().message;
    });
    EXPECT_TRUE(waitUntil([&] { return fs::exists(root + "/control.sock"); }));
    return d;
  }
  static void stopDaemon(Daemon* d) {
    if (!d) return;
    d->cancel();
    d->thread.join();
    delete d;
  }

  static VqxOutcome vqx(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s,
                        const std::string& root = root_) {
    auto env = baseEnvironment();
    env.push_back("VQX_HOME=" + root);
    return runVqx(args, env, "", timeout);
  }
  // A direct request on the control socket, as an update planner or a
  // caller that bypasses the command line's grammar sends it.
  static control::Response request(const std::string& command, const control::Arguments& arguments,
                                   const std::string& root = root_) {
    auto r = control::SendContext(core::Context::background(), root, "test", command, arguments);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : control::Response{};
  }
  static std::string redisCli(std::vector<std::string> command, int port = redisPort_,
                              const std::string& root = root_, const std::string& name = "redis") {
    auto env = vqx({"service", "env", name, "--json"}, 60s, root);
    std::vector<std::string> argv{"/usr/bin/redis-cli", "-p", std::to_string(port), "--no-auth-warning"};
    argv.insert(argv.end(), command.begin(), command.end());
    core::SpawnOptions o;
    o.argv = argv;
    o.env = {"REDISCLI_AUTH=" + json::parse(env.out)["data"]["password"].get<std::string>()};
    auto r = core::run(o, {.timeout = 20s});
    EXPECT_TRUE(r);
    return r ? r->out : "";
  }
  static std::string takeBackup() {
    auto r = vqx({"service", "backup", "redis", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? json::parse(r.out)["data"]["id"].get<std::string>() : "";
  }
  static workspace::Service serviceNamed(const std::string& name, const std::string& root = root_) {
    auto state = workspace::Load(root);
    EXPECT_TRUE(state);
    auto s = workspace::ServiceByName(*state, name);
    EXPECT_TRUE(s);
    return s ? *s : workspace::Service{};
  }
  static std::string backupDir(const std::string& id) {
    return root_ + "/backups/" + redis_["id"].get<std::string>() + "/" + id;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string root_;
  static inline DownloadServer* server_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline int redisPort_ = 0;
  static inline json redis_;
  static inline std::string backup_;
  static inline std::string export_;
};

TEST_F(ServiceUpdates, UpdateCheckOffersTheNewestPatchOfTheLineFromAFreshCatalog) {
  const int before = server_->hits(std::string(kStable));
  auto r = vqx({"service", "update-check", "redis", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto reply = json::parse(r.out);
  EXPECT_EQ(reply["message"], "Compatible service updates");
  EXPECT_EQ(reply["data"], json::parse(R"({"compatibilityLine": "7.0", "currentVersion": "7.0.14",
      "latestVersion": "7.0.15", "packageID": "redis-7.0.15-linux-amd64", "requiresBriefInterruption": true,
      "service": "redis", "supportsPinnedUpdate": true, "updateAvailable": true})"));
  // The 7.1 line offered beside it is another line.
  server_->setRule(std::string(kStable), {.body = readFile(kitDir() + "/variants/redis-7.1.json")});
  r = vqx({"service", "update-check", "redis", "--json"});
  server_->setRule(std::string(kStable), {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["data"]["latestVersion"], "7.0.15");
  EXPECT_EQ(server_->hits(std::string(kStable)), before + 2) << "the catalog is fetched on every check";
  EXPECT_FALSE(fs::exists(root_ + "/packages/" + kNew)) << "a check installs nothing";
}

TEST_F(ServiceUpdates, ExportHoldsTheEngineAndTheBackupByteForByte) {
  ASSERT_EQ(::mkdir(dir_->sub("exports").c_str(), 0700), 0);
  export_ = dir_->sub("exports/redis");
  auto r = vqx({"service", "backup-export", "redis", backup_, export_, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto reply = json::parse(r.out);
  EXPECT_EQ(reply["message"],
            "Portable backup exported with its authenticated engine. Keep this directory private; it contains "
            "database credentials.");
  EXPECT_EQ(reply["data"], (json{{"architecture", "amd64"}, {"backupID", backup_}, {"containsCredentials", true},
                                 {"offlineRecovery", true}, {"path", export_}}));

  const std::string serviceID = redis_["id"];
  const auto manifest = readFile(backupDir(backup_) + "/manifest.json");
  EXPECT_EQ(readFile(export_ + "/bundle.json"),
            "{\n  \"schemaVersion\": 1,\n  \"format\": \"vqx-private-service-backup\",\n  \"serviceID\": \"" + serviceID +
                "\",\n  \"backupID\": \"" + backup_ + "\",\n  \"kind\": \"redis\",\n  \"packageID\": \"" + kOld +
                "\",\n  \"architecture\": \"amd64\",\n  \"manifestSHA256\": \"" + catalog::sha256Hex(manifest) +
                "\"\n}\n");
  EXPECT_EQ(tree(export_ + "/packages/" + kOld), tree(root_ + "/packages/" + kOld)) << "package with its receipt";
  EXPECT_TRUE(fs::exists(export_ + "/packages/" + kOld + "/.vqx-receipt.json"));
  const auto copied = export_ + "/backups/" + serviceID + "/" + backup_;
  EXPECT_EQ(tree(copied), tree(backupDir(backup_)));
  for (const auto& d : {export_, export_ + "/backups", copied, copied + "/data"}) {
    EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all) << d;
  }
  EXPECT_EQ(fs::status(export_ + "/bundle.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Under the system's temporary directory: root's, sticky, world-writable.
  const std::string shared = "/tmp/vqx-export-" + std::to_string(::getpid());
  r = vqx({"service", "backup-export", "redis", backup_, shared});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(shared + "/bundle.json"));
  fs::remove_all(shared);
}

TEST_F(ServiceUpdates, ExportRefusesUnsafeDestinationsAndLeavesAFailedOneInPlace) {
  const std::string outside = "choose a new absolute export directory outside VQX's data root";
  ASSERT_EQ(::mkdir(dir_->sub("refusals").c_str(), 0700), 0);
  const auto base = dir_->sub("refusals");
  ASSERT_EQ(::mkdir((base + "/empty").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((base + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((base + "/group").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((base + "/group").c_str(), 0775), 0);
  struct Case {
    std::string backup, destination, error;
  };
  std::vector<Case> cases{
      {backup_, "exports/relative", outside},
      {backup_, "/a/../b", outside},
      {backup_, "//" + base.substr(1) + "/new", outside},
      {backup_, root_, outside},
      {backup_, root_ + "/services", outside},
      {backup_, dir_->path(), outside},
      {backup_, base + "/empty", "export destination already exists; it was left untouched"},
      {backup_, base + "/link/new", "export destination may not traverse symbolic links"},
      {backup_, base + "/group/new", "export parent is writable by another account"},
      {"abc", base + "/new", "invalid backup identity"},
  };
  if (::geteuid() != 0) {
    // The directory holding this account's home is root's and not sticky.
    cases.push_back({backup_, core::joinPath(core::dirName(std::getenv("HOME")), "vqx-export-new"),
                     "export parent must belong to this account"});
  }
  for (const auto& c : cases) {
    auto r = request("services.backup-export", {{"service", "redis"}, {"backup", c.backup}, {"destination", c.destination}});
    EXPECT_FALSE(r.ok) << c.destination;
    EXPECT_EQ(r.message, c.error) << c.destination;
  }
  EXPECT_FALSE(fs::exists(base + "/new"));
  EXPECT_TRUE(fs::is_empty(base + "/empty"));

  // Too little room for the data: the partial destination stays, and a new
  // export there is refused until it is removed.
  static const FullDisk full;
  daemon_->manager->SnapshotCopy.space = &full;
  auto r = request("services.backup-export", {{"service", "redis"}, {"backup", backup_}, {"destination", base + "/full"}});
  daemon_->manager->SnapshotCopy.space = &control::systemFileSystems();
  EXPECT_EQ(r.message, "not enough free disk space for a complete verified copy plus 64 MiB reserve; existing data is unchanged");
  EXPECT_TRUE(fs::exists(base + "/full/packages/" + kOld));
  EXPECT_FALSE(fs::exists(base + "/full/bundle.json"));
  r = request("services.backup-export", {{"service", "redis"}, {"backup", backup_}, {"destination", base + "/full"}});
  EXPECT_EQ(r.message, "export destination already exists; it was left untouched");
}

}  // namespace
}  // namespace vqx::testing
