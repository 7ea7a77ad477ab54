// Compatible updates and portable backups of a real Redis, driven through the
// built vqx as the test account. The daemon runs in this process so that its
// catalog client reads this test's download server, whose stable catalog is
// switched between the kit's default and its variants. One daemon and one
// Redis carry the whole suite; one export serves every import case, each
// refusal working on a copy of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Catalog path on the download server. serveCatalog swaps what is answered here, and the
// update-check test counts the requests made to it.
constexpr std::string_view kStable = "/linux/v1/catalog-stable.json";
// The suite installs kOld at setup. kNew is the newest 7.0 patch the default catalog offers, so
// every expected update goes from the first to the second and the rollback returns to the first.
const std::string kOld = "redis-7.0.14-linux-amd64";
const std::string kNew = "redis-7.0.15-linux-amd64";

// Every entry below dir with its mode (or, without modes, its being a
// directory) and, for files, its bytes (links: their target), so two trees
// can be compared byte for byte and mode for mode.
std::map<std::string, std::string> tree(const std::string& dir, bool modes = true) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat describes a symbolic link itself rather than what it points to, so a link that was
    // replaced by a copy of its target shows up as a difference.
    struct stat st;
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    auto key = fs::relative(e.path(), dir).string();
    // st_mode holds the file type as well as the permission bits, so with modes on the number
    // alone tells a directory from a file. With modes off only directories are marked, and files
    // and links are told apart by the part after the colon.
    std::string value = modes ? std::to_string(st.st_mode) : S_ISDIR(st.st_mode) ? "directory" : "";
    if (S_ISREG(st.st_mode)) value += ":" + readFile(e.path());
    if (S_ISLNK(st.st_mode)) value += ":" + fs::read_symlink(e.path()).string();
    out[key] = value;
  }
  return out;
}

// A file system with almost no room left.
struct FullDisk final : control::FileSystemSpace {
  Result<struct statfs> query(const std::string&) const override {
    // Value-initialised, so the fields not set below are zero. One available block of 4096 bytes
    // leaves 4 KiB, far below the 64 MiB reserve that the export demands on top of the data.
    struct statfs st{};
    st.f_bsize = 4096;
    st.f_bavail = 1;
    return st;
  }
};

// The state is static because GoogleTest builds a new fixture object for each test. The tests
// build on one another in the order they are written: the update test leaves redis on a new
// package, the export test fills export_, the import tests read it, and the last one stops the
// download server. Shuffling them breaks these dependencies.
class ServiceUpdates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    root_ = dir_->sub("data");
    // The server has to exist before the daemon, because startDaemon takes the catalog address
    // from server_.
    server_ = new DownloadServer(DownloadServer::Options{.root = kitDir()});
    daemon_ = startDaemon(root_);
    redisPort_ = freePort();
    auto added = vqx({"service", "add", "redis", "--version", "7.0.14", "--port", std::to_string(redisPort_), "--json"},
                     120s);
    ASSERT_EQ(added.code, 0) << added.err;
    // redis_ is the registration as it was on creation. Later tests use only its id, which stays
    // the same across updates; serviceNamed gives the current version and generation.
    redis_ = json::parse(added.out)["data"];
    ASSERT_EQ(redis_["packageID"], kOld);
    ASSERT_EQ(vqx({"service", "start", "redis"}).code, 0);
    // This key is the probe for the whole suite. It is written before the backup, so each update,
    // rollback and import can be judged by reading it back.
    ASSERT_EQ(redisCli({"SET", "portable", "kept across updates"}), "OK\n");
    // Taken while redis is still on 7.0.14. The export and import tests run after the service has
    // moved to 7.0.15, yet they expect kOld, because a backup stays tied to the package it was
    // made with.
    backup_ = takeBackup();
    ASSERT_EQ(backup_.size(), 32u);
  }
  static void TearDownTestSuite() {
    // The daemon goes first, since it still uses the server's address and the data root inside
    // dir_. stopDaemon accepts null, so a setup that failed before the daemon started can still be
    // torn down.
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
    d->manager = control::Manager::create(root);
    // Set before the thread starts, so that run() does not begin with another catalog address.
    d->manager->options().catalog.baseURL = server_->origin();
    auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
    d->cancel = cancel;
    d->thread = std::thread([d, ctx] {
      // run() is expected to return success once the context is cancelled, so an error during
      // shutdown also fails the test.
      auto st = d->manager->run(ctx);
      EXPECT_TRUE(st) << st.error().message;
    });
    // The socket's file is there a moment before it listens.
    EXPECT_TRUE(waitUntil([&] { return vqx({"daemon", "status"}, 60s, root).code == 0; }));
    return d;
  }
  // The order matters: cancelling lets run() return, joining waits for that, and only then may the
  // manager that the thread was using be destroyed.
  static void stopDaemon(Daemon* d) {
    if (!d) return;
    d->cancel();
    d->thread.join();
    delete d;
  }

  // Runs the built command line against the data root given through VQX_HOME. The default is the
  // suite's root; the network-free import passes its own.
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
    // A transport failure is reported here and yields an empty Response, so callers comparing the
    // message fail with a readable difference. A refusal by the daemon is not a failure here: it
    // comes back as a Response with its message.
    auto r = control::sendContext(core::Context::background(), root, "test", command, arguments);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : control::Response{};
  }
  // The password is looked up by service name while the connection is made by port, so a caller
  // must pass the port and name of the same service. The reply keeps the newline redis-cli prints,
  // hence "OK\n" in the comparisons.
  static std::string redisCli(std::vector<std::string> command, int port = redisPort_,
                              const std::string& root = root_, const std::string& name = "redis") {
    auto env = vqx({"service", "env", name, "--json"}, 60s, root);
    std::vector<std::string> argv{"/usr/bin/redis-cli", "-p", std::to_string(port), "--no-auth-warning"};
    argv.insert(argv.end(), command.begin(), command.end());
    core::SpawnOptions o;
    o.argv = argv;
    // Passing the password in the environment keeps it out of the argument list, where other
    // processes could see it.
    o.env = {"REDISCLI_AUTH=" + json::parse(env.out)["data"]["password"].get<std::string>()};
    auto r = core::run(o, {.timeout = allowFor(20s)});
    EXPECT_TRUE(r);
    return r ? r->out : "";
  }
  static std::string takeBackup() {
    auto r = vqx({"service", "backup", "redis", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? json::parse(r.out)["data"]["id"].get<std::string>() : "";
  }
  // Reads the registration from the data root on disk instead of asking the daemon, so it also
  // works once that root's daemon has stopped.
  static workspace::Service serviceNamed(const std::string& name, const std::string& root = root_) {
    auto state = workspace::load(root);
    EXPECT_TRUE(state);
    auto s = workspace::serviceByName(*state, name);
    EXPECT_TRUE(s);
    return s ? *s : workspace::Service{};
  }
  // Only for backups of the suite's redis, because the path is built from its id.
  static std::string backupDir(const std::string& id) {
    return root_ + "/backups/" + redis_["id"].get<std::string>() + "/" + id;
  }
  static json info(const std::string& name, const std::string& root = root_) {
    auto r = vqx({"service", "info", name, "--json"}, 60s, root);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? json::parse(r.out)["data"] : json();
  }
  static std::size_t backupCount() {
    auto r = vqx({"service", "backups", "redis", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? json::parse(r.out)["data"].size() : 0;
  }
  // An empty variant restores the kit's catalog; "redis-7.1" serves variants/redis-7.1.json from
  // the kit. The rule stays until it is replaced, so callers reset it right after the request and
  // before any assertion that could leave the test early.
  static void serveCatalog(const std::string& variant) {
    server_->setRule(std::string(kStable),
                     variant.empty() ? DownloadServer::Rule{}
                                     : DownloadServer::Rule{.body = readFile(kitDir() + "/variants/" + variant + ".json")});
  }
  // Names directly inside dir, hidden ones included. A missing directory counts as empty. Sorting
  // is needed because a directory iterator promises no order; lock files come first, as "." sorts
  // before letters.
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string root_;
  static inline DownloadServer* server_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline int redisPort_ = 0;
  static inline json redis_;
  static inline std::string backup_;
  // Empty until the export test runs. The import tests assert on it, so running one of them alone
  // stops with a clear message.
  static inline std::string export_;
};

TEST_F(ServiceUpdates, UpdateCheckOffersTheNewestPatchOfTheLineFromAFreshCatalog) {
  // Counted as a difference, because setup and earlier requests may already have fetched the
  // catalog.
  const int before = server_->hits(std::string(kStable));
  auto r = vqx({"service", "update-check", "redis", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto reply = json::parse(r.out);
  EXPECT_EQ(reply["message"], "Compatible service updates");
  EXPECT_EQ(reply["data"], json::parse(R"({"compatibilityLine": "7.0", "currentVersion": "7.0.14",
      "latestVersion": "7.0.15", "packageID": "redis-7.0.15-linux-amd64", "requiresBriefInterruption": true,
      "service": "redis", "supportsPinnedUpdate": true, "updateAvailable": true})"));
  // The 7.1 line offered beside it is another line.
  serveCatalog("redis-7.1");
  r = vqx({"service", "update-check", "redis", "--json"});
  serveCatalog("");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["data"]["latestVersion"], "7.0.15");
  // The record itself is written with its keys in alphabetical order.
  auto record = daemon_->manager->updateCheck(core::Context::background(), serviceNamed("redis"));
  ASSERT_TRUE(record);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record->items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 8u);
  // Two checks from the command line and one direct call make three fetches; a cached catalog
  // would give a smaller number.
  EXPECT_EQ(server_->hits(std::string(kStable)), before + 3) << "the catalog is fetched on every check";
  EXPECT_FALSE(fs::exists(root_ + "/packages/" + kNew)) << "a check installs nothing";
}

TEST_F(ServiceUpdates, PlannedUpdatesAreCheckedThenMovedToNewGenerationsAndRolledBack) {
  const std::string id = redis_["id"];
  const std::string serviceDir = root_ + "/services/" + id;
  const std::string journal = root_ + "/transactions/" + id + ".json";
  // Builds the request a client sends after the user confirmed a plan: the registration it was
  // shown as compact JSON, the status at that time and the target package. The daemon compares all
  // of these with the present state, so each refusal below needs only one of them to be out of
  // date.
  auto plan = [&](const workspace::Service& shown, const std::string& package, const std::string& status) {
    return control::Arguments{{"service", "redis"},
                              {"expected-package", package},
                              {"expected-registration", core::dumpCompact(workspace::toJson(shown))},
                              {"expected-status", status}};
  };
  const auto first = serviceNamed("redis");
  ASSERT_EQ(first.packageID, kOld);
  const auto backupsBefore = backupCount();

  // Refusals of a confirmed plan change nothing and install nothing.
  auto otherAutoStart = first;
  otherAutoStart.autoStart = !first.autoStart;
  auto r = request("services.update", plan(otherAutoStart, kNew, "running"));
  EXPECT_EQ(r.message, "service registration changed or the update plan is invalid; check again");
  // The service stays stopped from here on, so the plan expecting "running" is out of date while
  // those expecting "stopped" match.
  ASSERT_EQ(vqx({"service", "stop", "redis"}).code, 0);
  r = request("services.update", plan(first, kNew, "running"));
  EXPECT_EQ(r.message, "service state changed after confirmation; check the update plan again");
  // Status and registration both match this time; the recovery error alone makes the daemon
  // refuse. It is cleared before the check, as it would block the later updates too.
  daemon_->manager->supervision().setRecovery(id, core::Error{"blocked by the test"});
  r = request("services.update", plan(first, kNew, "stopped"));
  daemon_->manager->supervision().setRecovery(id, std::nullopt);
  EXPECT_EQ(r.message, "service state changed after confirmation; check the update plan again");
  // The variant's newest patch is no longer the 7.0.15 in the plan. The daemon refuses instead of
  // quietly installing something the user did not confirm.
  serveCatalog("redis-7.0.16");
  r = request("services.update", plan(first, kNew, "stopped"));
  serveCatalog("");
  EXPECT_EQ(r.message, "signed service update changed after confirmation; check the update plan again");
  EXPECT_EQ(serviceNamed("redis"), first);
  EXPECT_EQ(backupCount(), backupsBefore);
  EXPECT_FALSE(fs::exists(journal));
  // Only the original package and its lock are present, so none of the refused plans got as far as
  // installing the new engine.
  EXPECT_EQ(entries(root_ + "/packages"), (std::vector<std::string>{".vqx-lock-" + kOld, kOld}));

  // A daemon killed while the new engine validates its copy: the next
  // daemon's start brings back the previous package and generation.
  {
    // The crash happens in a separate program working on the same data root, since killing the
    // daemon itself would end this test process.
    const std::string child = std::string(std::getenv("VQX_BUILD_DIR") ? std::getenv("VQX_BUILD_DIR") : ".") +
                              "/tests/e2e/transaction_step";
    core::SpawnOptions o;
    o.argv = {child, root_, id, "update", "6", server_->origin()};
    o.env = {"PATH=/usr/bin:/bin"};
    auto crashed = core::run(o, {.timeout = allowFor(60s)});
    ASSERT_TRUE(crashed);
    EXPECT_EQ(crashed->status.signal, SIGKILL) << crashed->err;
    // Confirms that the kill came during validation; at another step the recovery below would test
    // something else.
    EXPECT_NE(crashed->err.find("(validating)"), std::string::npos) << crashed->err;
    EXPECT_TRUE(fs::exists(journal));
    // Recovery happens when a daemon starts, so the running one has to be replaced. The journal
    // left by the child is what the new one works from.
    stopDaemon(daemon_);
    daemon_ = startDaemon(root_);
    // Recovery may continue after the daemon already answers, so both signs are awaited: the
    // journal is gone and the service runs.
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(journal) && info("redis")["status"] == "running"; }, 30s))
        << readFile(journal);
    EXPECT_EQ(serviceNamed("redis"), first);
    EXPECT_EQ(redisCli({"GET", "portable"}), "kept across updates\n");
    // The recovered service is running, while the next plan expects "stopped".
    ASSERT_EQ(vqx({"service", "stop", "redis"}).code, 0);
  }

  // The confirmed plan of a stopped service: updated, and still stopped.
  r = request("services.update", plan(first, kNew, "stopped"));
  // Must be an ASSERT, because the data read below is present only in a successful reply.
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Service update completed. Its rollback snapshot is retained.");
  const auto second = serviceNamed("redis");
  EXPECT_EQ(second.packageID, kNew);
  EXPECT_EQ(second.version, "7.0.15");
  // An empty generation means the data lies in the service's own data directory, as for a service
  // never updated. A named one lies in generations/<name>/data. That is why the retained original
  // is serviceDir/data here and a path below generations after the later update.
  EXPECT_NE(second.dataGeneration, "");
  // Both sides are written out and parsed again, which puts their keys in the same order, so only
  // the content is compared.
  EXPECT_EQ(json::parse((*r.data)["service"].dump()), json::parse(workspace::toJson(second).dump()));
  EXPECT_EQ((*r.data)["retainedOriginal"], serviceDir + "/data");
  EXPECT_EQ(info("redis")["status"], "stopped");
  // rollback.json points to the snapshot taken by this update, which is the one a rollback needs.
  EXPECT_EQ(json::parse(readFile(serviceDir + "/rollback.json"))["backupID"], (*r.data)["backup"]["id"]);
  ASSERT_EQ(vqx({"service", "start", "redis"}).code, 0);
  EXPECT_EQ(redisCli({"GET", "portable"}), "kept across updates\n");

  // Already there: no snapshot, no change.
  const auto backupsAtNew = backupCount();
  // Without --version the newest patch of the current line is the target, which is already the
  // installed 7.0.15.
  auto noop = vqx({"service", "update", "redis", "--json"});
  ASSERT_EQ(noop.code, 0) << noop.err;
  EXPECT_EQ(json::parse(noop.out)["message"], "Service is already up to date.");
  EXPECT_EQ(json::parse(noop.out)["data"], (json{{"updated", false}, {"version", "7.0.15"}}));
  EXPECT_EQ(backupCount(), backupsAtNew);

  // Another line is a migration, not an update.
  serveCatalog("redis-7.1");
  auto minor = vqx({"service", "update", "redis", "--version", "7.1.0"});
  serveCatalog("");
  // Matched at the end of the output because other lines come before the error.
  EXPECT_TRUE(minor.err.ends_with(
      "\nvqx: automatic updates are limited to compatible patch releases; major or minor data migrations need a "
      "separately qualified migration\n"))
      << minor.err;
  EXPECT_FALSE(fs::exists(root_ + "/packages/redis-7.1.0-linux-amd64"));

  // A new engine that cannot run the data: undone, the service runs again on
  // its old generation, and the package stays installed.
  serveCatalog("redis-7.0.16-broken");
  // The variant offers a 7.0.16 whose engine fails on the copied data. Validation runs before the
  // switch, so undoing it leaves the registration equal to second.
  auto broken = vqx({"service", "update", "redis"});
  serveCatalog("");
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.err.find("\nvqx: replacement data failed isolated validation: "), std::string::npos) << broken.err;
  EXPECT_EQ(serviceNamed("redis"), second);
  EXPECT_EQ(info("redis")["status"], "running");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(fs::exists(root_ + "/packages/redis-7.0.16-linux-amd64"));
  EXPECT_EQ(redisCli({"GET", "portable"}), "kept across updates\n");

  // Rollback returns to 7.0.14, in a third generation.
  auto back = vqx({"service", "rollback", "redis", "--yes"});
  ASSERT_EQ(back.code, 0) << back.err;
  const auto third = serviceNamed("redis");
  EXPECT_EQ(third.packageID, kOld);
  EXPECT_EQ(third.version, "7.0.14");
  // Rollback does not go back to an earlier directory. Its generation differs from the updated one
  // and is not empty, so it is not the original data directory either.
  EXPECT_NE(third.dataGeneration, second.dataGeneration);
  EXPECT_NE(third.dataGeneration, "");
  EXPECT_EQ(redisCli({"GET", "portable"}), "kept across updates\n");

  // A running service updated from the command line: a new generation on the
  // new package, the old one untouched, the pointer naming this snapshot.
  ASSERT_EQ(vqx({"service", "update-check", "redis", "--json"}).code, 0);
  const auto oldGeneration = serviceDir + "/generations/" + third.dataGeneration;
  auto updated = vqx({"service", "update", "redis", "--json"});
  ASSERT_EQ(updated.code, 0) << updated.err;
  auto data = json::parse(updated.out)["data"];
  EXPECT_EQ(data["updated"], true);
  EXPECT_EQ(data["retainedOriginal"], oldGeneration + "/data");
  EXPECT_EQ(json::parse(readFile(serviceDir + "/rollback.json"))["backupID"], data["backup"]["id"]);
  auto now = info("redis");
  EXPECT_EQ(now["version"], "7.0.15");
  EXPECT_EQ(now["packageID"], kNew);
  EXPECT_EQ(now["status"], "running");
  // As the snapshot saw it once the engine had stopped.
  EXPECT_EQ(tree(oldGeneration + "/data", false), tree(backupDir(data["backup"]["id"].get<std::string>()) + "/data", false));
  EXPECT_EQ(redisCli({"GET", "portable"}), "kept across updates\n");
}

TEST_F(ServiceUpdates, ExportHoldsTheEngineAndTheBackupByteForByte) {
  // Mode 0700 because an export is refused when its parent can be written by another account.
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
  // Compared as text rather than parsed, which also fixes key order, indentation and the final
  // newline. The checksum is taken over the exact bytes of the stored manifest.
  EXPECT_EQ(readFile(export_ + "/bundle.json"),
            "{\n  \"schemaVersion\": 1,\n  \"format\": \"vqx-private-service-backup\",\n  \"serviceID\": \"" + serviceID +
                "\",\n  \"backupID\": \"" + backup_ + "\",\n  \"kind\": \"redis\",\n  \"packageID\": \"" + kOld +
                "\",\n  \"architecture\": \"amd64\",\n  \"manifestSHA256\": \"" + catalog::sha256Hex(manifest) +
                "\"\n}\n");
  EXPECT_EQ(tree(export_ + "/packages/" + kOld), tree(root_ + "/packages/" + kOld)) << "package with its receipt";
  EXPECT_TRUE(fs::exists(export_ + "/packages/" + kOld + "/.vqx-receipt.json"));
  // Exactly the layout of a small data root: nothing else is written.
  EXPECT_EQ(entries(export_), (std::vector<std::string>{"backups", "bundle.json", "packages"}));
  EXPECT_EQ(entries(export_ + "/packages"), (std::vector<std::string>{".vqx-lock-" + kOld, kOld}));
  EXPECT_EQ(entries(export_ + "/backups"), std::vector<std::string>{serviceID});
  const auto copied = export_ + "/backups/" + serviceID + "/" + backup_;
  EXPECT_EQ(tree(copied), tree(backupDir(backup_)));
  // An export contains database credentials, so its directories must be open to the owner only.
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
  // A separate chmod is needed because the umask could remove the group write bit from a mode
  // given to mkdir. Unlike /tmp, which is also writable by others, this directory is not sticky,
  // so others could replace entries in it.
  ASSERT_EQ(::chmod((base + "/group").c_str(), 0775), 0);
  struct Case {
    std::string backup, destination, error;
  };
  // The first six share one message: a relative path, one with "..", one with a doubled leading
  // slash, the data root, a directory inside it and the directory holding it. Some of these exist
  // already, so the location is judged before existence. The last case fails on the backup
  // identity alone, as its destination would be accepted.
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
  // Skipped for root, which owns that directory, so the ownership check would not refuse it.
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
  // The invalid identity was refused before its destination was created.
  EXPECT_FALSE(fs::exists(base + "/new"));
  EXPECT_TRUE(fs::is_empty(base + "/empty"));

  // Too little room for the data: the partial destination stays, and a new
  // export there is refused until it is removed.
  static const FullDisk full;
  daemon_->manager->options().snapshotCopy.space = &full;
  auto r = request("services.backup-export", {{"service", "redis"}, {"backup", backup_}, {"destination", base + "/full"}});
  // Restored before the assertions, because later exports and imports share this daemon.
  daemon_->manager->options().snapshotCopy.space = &control::systemFileSystems();
  EXPECT_EQ(r.message, "not enough free disk space for a complete verified copy plus 64 MiB reserve; existing data is unchanged");
  // The engine package is copied before the data, so it is already there when the space check
  // fails. bundle.json is still missing, which marks the export as unfinished.
  EXPECT_TRUE(fs::exists(base + "/full/packages/" + kOld));
  EXPECT_FALSE(fs::exists(base + "/full/bundle.json"));
  r = request("services.backup-export", {{"service", "redis"}, {"backup", backup_}, {"destination", base + "/full"}});
  EXPECT_EQ(r.message, "export destination already exists; it was left untouched");
}

TEST_F(ServiceUpdates, ImportCreatesAStoppedServiceAndLeavesItsSourceUntouched) {
  ASSERT_FALSE(export_.empty()) << "needs the export";
  // Taken before the first import and compared again after it and at the end, so neither the
  // accepted import nor the refused ones may write to the source.
  const auto source = tree(export_);
  const int port = freePort();
  auto r = vqx({"service", "backup-import", export_, "--name", "r2", "--port", std::to_string(port), "--json"}, 120s);
  ASSERT_EQ(r.code, 0) << r.err;
  auto reply = json::parse(r.out);
  EXPECT_EQ(reply["message"], "Backup imported and validated. The new service is stopped; its source was left untouched.");
  const auto imported = serviceNamed("r2");
  EXPECT_EQ(reply["data"], workspace::toJson(imported));
  EXPECT_EQ(imported.port, port);
  EXPECT_FALSE(imported.autoStart);
  EXPECT_EQ(imported.dataGeneration, "");
  EXPECT_EQ(imported.packageID, kOld) << "the package the backup was made with";
  EXPECT_NE(imported.id, redis_["id"]);
  EXPECT_EQ(info("r2")["status"], "stopped");
  const auto copied = export_ + "/backups/" + redis_["id"].get<std::string>() + "/" + backup_;
  // The validation instance has written its own dump.rdb since; the log of
  // writes is as it was copied.
  EXPECT_EQ(tree(root_ + "/services/" + imported.id + "/data/appendonlydir"), tree(copied + "/data/appendonlydir"));
  EXPECT_EQ(readFile(root_ + "/services/" + imported.id + "/credentials.json"), readFile(copied + "/credentials.json"));
  EXPECT_EQ(tree(export_), source) << "the portable directory is read only";

  ASSERT_EQ(vqx({"service", "start", "r2"}).code, 0);
  EXPECT_EQ(redisCli({"GET", "portable"}, port, root_, "r2"), "kept across updates\n");
  ASSERT_EQ(vqx({"service", "stop", "r2"}).code, 0);

  // The port is fresh, so it is the name that collides.
  r = vqx({"service", "backup-import", export_, "--name", "r2", "--port", std::to_string(freePort())});
  EXPECT_EQ(r.err, "vqx: another managed service already uses that name or port\n");
  // Without a name: the backup's name with "-restored", once.
  auto unnamed = request("services.backup-import", {{"source", export_}, {"port", std::to_string(freePort())}});
  ASSERT_TRUE(unnamed.ok) << unnamed.message;
  EXPECT_EQ((*unnamed.data)["name"], "redis-restored");
  // The default name gets no counter: a second unnamed import asks for "redis-restored" again and
  // is refused.
  EXPECT_EQ(request("services.backup-import", {{"source", export_}, {"port", std::to_string(freePort())}}).message,
            "another managed service already uses that name or port");
  // Sent as direct requests so that the daemon's own check is what answers. 80 lies in the
  // privileged range, 65536 is one above the highest port, and "x" is not a number. The first pair
  // is spelled out to give the list its element type.
  for (auto [port, error] : {std::pair{"80", "choose an unprivileged service port"},
                             {"65536", "choose an unprivileged service port"},
                             {"x", "parsing \"x\": invalid syntax"}}) {
    EXPECT_EQ(request("services.backup-import", {{"source", export_}, {"name", "r9"}, {"port", port}}).message, error)
        << port;
  }
  EXPECT_EQ(tree(export_), source);
}

TEST_F(ServiceUpdates, ImportRefusesAChangedOrUnsafeCopyBeforeCopyingAnything) {
  ASSERT_FALSE(export_.empty()) << "needs the export";
  const std::string serviceID = redis_["id"];
  const auto services = entries(root_ + "/services");
  const auto registrations = workspace::load(root_)->services;
  // A recursive copy takes over the modes of the source, so each copy starts as a valid private
  // export and is refused only for the change made to it.
  auto copyOf = [&](const std::string& to) {
    fs::copy(export_, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return to;
  };
  auto inBackup = [&](const std::string& dir, const std::string& name) {
    return dir + "/backups/" + serviceID + "/" + backup_ + "/" + name;
  };
  struct Case {
    std::string source, error;
  };
  std::vector<Case> cases;
  {
    auto dir = copyOf(dir_->sub("edited-manifest"));
    auto text = readFile(inBackup(dir, "manifest.json"));
    auto at = text.find("\"createdAt\":\"") + 13 + 18;  // the last digit of the seconds
    // The digit becomes another digit, for example 37 seconds turn into 30, so the manifest is
    // still well-formed JSON with a valid time and only its checksum in bundle.json can reveal the
    // edit.
    text[at] = text[at] == '0' ? '1' : '0';
    writeFile(inBackup(dir, "manifest.json"), text);
    cases.push_back({dir, "portable backup manifest differs"});
  }
  {
    auto dir = copyOf(dir_->sub("edited-credentials"));
    auto text = readFile(inBackup(dir, "credentials.json"));
    // The offset skips the key and the punctuation after it, so the change falls inside the
    // password value. The manifest is untouched and still matches the bundle, which lets the
    // import get as far as the checksum of the credentials.
    auto at = text.find("\"password\"") + 13;
    text[at] = text[at] == 'a' ? 'b' : 'a';
    writeFile(inBackup(dir, "credentials.json"), text);
    cases.push_back({dir, "backup credentials checksum differs"});
  }
  {
    auto dir = copyOf(dir_->sub("arm64"));
    auto bundle = json::parse(readFile(dir + "/bundle.json"), nullptr, true, false);
    // The checksum in the bundle covers only the manifest, so it still matches here and the
    // architecture alone is wrong.
    bundle["architecture"] = "arm64";
    writeFile(dir + "/bundle.json", bundle.dump(2) + "\n");
    cases.push_back({dir, "invalid backup bundle or different CPU architecture"});
  }
  // A valid copy, refused only because it lies inside the data root. It is removed at the end so
  // that the root is left as it was.
  cases.push_back({copyOf(root_ + "/portable"), "choose a separate absolute portable-backup directory"});
  {
    auto dir = copyOf(dir_->sub("group-readable"));
    // Turns mode 0700 into 0750. Reading by the group is already too much for a directory holding
    // credentials.
    fs::permissions(dir, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    cases.push_back({dir, "service directory must be private, owned by this user, and not a symbolic link"});
  }
  for (const auto& c : cases) {
    const auto before = tree(c.source);
    auto r = request("services.backup-import", {{"source", c.source}, {"name", "refused"}, {"port", std::to_string(freePort())}});
    EXPECT_EQ(r.message, c.error) << c.source;
    EXPECT_EQ(tree(c.source), before) << c.source;
  }
  // Neither a service directory nor a registration was added, so each refusal came before anything
  // was copied into the data root.
  EXPECT_EQ(entries(root_ + "/services"), services);
  EXPECT_EQ(workspace::load(root_)->services, registrations);
  fs::remove_all(root_ + "/portable");
}

// A backup whose data makes the engine exit at start: the stand-in's exit
// switch, taken with the data of a stopped Mailpit.
TEST_F(ServiceUpdates, ImportedDataThatCannotStartIsLeftUnregistered) {
  const int port = freePort(), smtp = freePort();
  auto added = vqx({"service", "add", "mailpit", "--name", "mail", "--port", std::to_string(port), "--secondary-port",
                    std::to_string(smtp), "--autostart", "off", "--json"},
                   120s);
  ASSERT_EQ(added.code, 0) << added.err;
  const std::string mailID = json::parse(added.out)["data"]["id"];
  // The file counts by its presence. Autostart is off and the service is never started, so it gets
  // into the backup without stopping a running engine, and takes effect when the import validates
  // its copy.
  writeFile(root_ + "/services/" + mailID + "/data/vqx-standin-exit", "");
  auto taken = vqx({"service", "backup", "mail", "--json"});
  ASSERT_EQ(taken.code, 0) << taken.err;
  const auto destination = dir_->sub("exports/mail");
  auto exported = vqx({"service", "backup-export", "mail", json::parse(taken.out)["data"]["id"], destination});
  ASSERT_EQ(exported.code, 0) << exported.err;

  const auto before = entries(root_ + "/services");
  // Mailpit uses two ports, so the import needs a secondary one as well. Both are fresh, which
  // leaves the data as the only reason to fail.
  auto r = request("services.backup-import", {{"source", destination},
                                               {"name", "mail2"},
                                               {"port", std::to_string(freePort())},
                                               {"secondary-port", std::to_string(freePort())}});
  EXPECT_TRUE(r.message.starts_with("imported data failed isolated validation: ")) << r.message;
  auto after = entries(root_ + "/services");
  // Validation runs on data already copied into a new service directory, which is kept on failure.
  // The registration comes only after validation, so "mail2" must not appear in the list.
  EXPECT_EQ(after.size(), before.size() + 1) << "the new service directory stays";
  auto state = workspace::load(root_);
  ASSERT_TRUE(state);
  for (const auto& s : state->services) EXPECT_NE(s.name, "mail2");
}

// Last: the download server is stopped for good.
TEST_F(ServiceUpdates, ImportIntoAnotherDataRootNeedsNoNetwork) {
  ASSERT_FALSE(export_.empty()) << "needs the export";
  // Stopped before the second daemon starts, so that daemon is given the address of a server that
  // no longer answers. The engine can then only come from the export.
  server_->stop();
  const auto other = dir_->sub("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  // Runs beside the suite's daemon in the same process; each has its own data root and control
  // socket.
  auto* second = startDaemon(other);
  auto r = vqx({"service", "backup-import", export_, "--name", "r3", "--port", std::to_string(freePort())}, 120s, other);
  // Stopped before the checks. They read only files in the other root, so they do not need its
  // daemon.
  stopDaemon(second);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(other + "/packages/" + kOld + "/.vqx-receipt.json"));
  EXPECT_EQ(serviceNamed("r3", other).packageID, kOld);
}

}  // namespace
}  // namespace vqx::testing
