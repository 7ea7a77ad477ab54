// Backup, restore and rollback in-process with a real Redis from the kit's
// packages, a validation the kit's stand-in fails at start, and the crash
// matrix: a child daemon is killed with SIGKILL at every step of each
// operation in turn, and a fresh service manager over the same data root
// brings the service back to one consistent generation without losing data.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/control/engines.h"
#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/prior_shutdown.h"
#include "internal/control/transactions.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"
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

const core::Context& bg() {
  static const auto ctx = core::Context::background();
  return ctx;
}

std::string readOr(const std::string& path, std::string otherwise = "") {
  return fs::exists(path) ? readFile(path) : otherwise;
}

// The pids of every engine receipt of the service, in any generation.
std::vector<pid_t> receiptPids(const std::string& root, const std::string& id) {
  std::vector<pid_t> pids;
  for (const auto& e : fs::recursive_directory_iterator(serviceDir(root, id))) {
    if (e.path().filename() != "owned-process.json") continue;
    pids.push_back(nlohmann::json::parse(readFile(e.path()))["pid"].get<pid_t>());
  }
  return pids;
}

// The backup rollback.json names; "" without a valid pointer.
std::string pointedBackup(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("backupID") || !j["backupID"].is_string()) return "";
  return j["backupID"].get<std::string>();
}

std::string markerOf(const std::string& root, const workspace::Service& s) { return dataDir(root, s) + "/marker"; }

// One data root with one Redis service shared by every test, and the
// manager that owns its engine between tests.
class RedisTransactions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    server = new DownloadServer({.root = testing::kitDir()});
    root = new std::string(dir->sub("root"));
    ASSERT_TRUE(workspace::ensure(*root));
    manager = Manager::create(*root).release();
    manager->options().catalog.baseURL = server->origin();
    manager->options().readinessInterval = 5ms;
    auto added = manager->add(bg(), {{"kind", "redis"}, {"name", "cache"}, {"port", std::to_string(testing::freePort())}});
    ASSERT_TRUE(added) << added.error().message;
    id = new std::string(added->id);
  }
  static void TearDownTestSuite() {
    manager->processes().drain();
    delete manager;
    delete server;
    delete dir;
    delete root;
    delete id;
  }

  static workspace::Service registration() {
    auto state = workspace::load(*root);
    EXPECT_TRUE(state) << state.error().message;
    auto s = workspace::serviceByName(*state, *id);
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : workspace::Service{};
  }
  // One command of the package's redis-cli against the service; its output.
  static std::string redis(const std::vector<std::string>& command) {
    auto s = registration();
    auto bound = manager->boundPackage(s);
    EXPECT_TRUE(bound);
    auto password = (*manager->credentials(s))["password"];
    core::SpawnOptions o;
    o.argv = {*executable(bound->dir, "redis-cli", bound->package), "-h", "127.0.0.1", "-p", std::to_string(s.port),
              "--no-auth-warning"};
    o.argv.insert(o.argv.end(), command.begin(), command.end());
    o.env = packageEnv(bound->dir);
    o.env->push_back("REDISCLI_AUTH=" + password);
    core::RunOptions limits;
    limits.timeout = vqx::testing::allowFor(10s);
    auto r = core::run(std::move(o), limits);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
    return r ? std::string(core::trimSpace(r->out)) : "";
  }
  static bool journalExists() { return core::pathExists(transactionFile(*root, *id)); }
  // The tests share the engine and some leave it stopped: started again when
  // it is not running; false when that start failed.
  static bool running() {
    if (manager->processes().running(*id)) return true;
    auto started = manager->start(bg(), registration());
    EXPECT_TRUE(started) << started.error().message;
    return static_cast<bool>(started);
  }

  static TempDir* dir;
  static DownloadServer* server;
  static std::string* root;
  static std::string* id;
  static Manager* manager;
};

TempDir* RedisTransactions::dir;
DownloadServer* RedisTransactions::server;
std::string* RedisTransactions::root;
std::string* RedisTransactions::id;
Manager* RedisTransactions::manager;

TEST_F(RedisTransactions, BackupRestoreAndRollbackBringBackEachPoint) {
  auto slot = manager->operation(bg());
  ASSERT_TRUE(slot);
  const auto first = registration();
  auto never = manager->rollback(bg(), first);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message, "there is no retained rollback snapshot for this service");
  auto unnamed = manager->restore(bg(), "", first);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "invalid backup identity");
  EXPECT_FALSE(journalExists());

  ASSERT_TRUE(manager->start(bg(), first));
  {
    // To a later daemon over the same root this engine is its predecessor's:
    // waited for, never taken for a foreign process nor signalled.
    auto later = Manager::create(*root);
    auto idle = later->waitForIdle(bg(), first);
    ASSERT_FALSE(idle);
    EXPECT_TRUE(idle.error().is(kPriorShutdown)) << idle.error().message;
    const auto pid = receiptPids(*root, *id);
    ASSERT_EQ(pid.size(), 1u);
    EXPECT_EQ(idle.error().message, priorShutdownError(first, pid[0]).message);
    EXPECT_TRUE(manager->processes().running(*id));
  }
  EXPECT_EQ(redis({"SET", "point", "first"}), "OK");
  auto taken = manager->backup(bg(), first);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_TRUE(manager->processes().running(*id)) << "a running service runs again";
  EXPECT_EQ(redis({"GET", "point"}), "first");
  EXPECT_FALSE(journalExists());

  EXPECT_EQ(redis({"SET", "point", "second"}), "OK");
  auto restored = manager->restore(bg(), taken->id, first);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(manager->processes().running(*id));
  EXPECT_EQ(redis({"GET", "point"}), "first");
  EXPECT_EQ(registration(), restored->service);
  EXPECT_NE(restored->service.dataGeneration, "");
  EXPECT_EQ(restored->restoredBackup, taken->id);
  EXPECT_EQ(restored->retainedOriginal, dataDir(*root, first));
  EXPECT_TRUE(fs::exists(restored->retainedOriginal + "/appendonlydir"));
  EXPECT_EQ(toJson(*restored).dump(),
            core::Json::parse(R"({"restoredBackup":")" + taken->id + R"(","retainedOriginal":")" +
                              restored->retainedOriginal + R"(","rollbackBackup":")" + restored->rollbackBackup +
                              R"(","service":)" + workspace::toJson(restored->service).dump() + "}")
                .dump());
  const auto pointer = rollbackFile(*root, *id);
  EXPECT_EQ(readFile(pointer), "{\n  \"backupID\": \"" + restored->rollbackBackup + "\"\n}\n");

  // A rollback lands in a third generation with the data before the
  // restore; a second one returns to the state before the first.
  auto back = manager->rollback(bg(), restored->service);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(redis({"GET", "point"}), "second");
  EXPECT_EQ(back->restoredBackup, restored->rollbackBackup);
  // The operation table answers with the texts and data of the work.
  slot->release();
  auto call = [](const std::string& command, Arguments arguments) {
    arguments["service"] = "cache";
    return manager->answer(bg(), Request{"r", command, arguments});
  };
  auto answered = call("services.rollback", {});
  ASSERT_TRUE(answered.ok) << answered.message;
  EXPECT_EQ(answered.message, "Previous snapshot restored. Both data generations are retained.");
  ASSERT_TRUE(answered.data);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answered.data->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"restoredBackup", "retainedOriginal", "rollbackBackup", "service"}));
  EXPECT_EQ((*answered.data)["retainedOriginal"], dataDir(*root, back->service));
  const auto again = *workspace::serviceFromJson((*answered.data)["service"]);
  EXPECT_EQ(registration(), again);
  EXPECT_EQ(redis({"GET", "point"}), "first");
  std::set<std::string> generations;
  for (const auto& s : {first, restored->service, back->service, again}) {
    generations.insert(s.dataGeneration);
    EXPECT_TRUE(fs::is_directory(dataDir(*root, s))) << s.dataGeneration;
  }
  EXPECT_EQ(generations.size(), 4u);

  // A stopped service stays stopped.
  ASSERT_TRUE(manager->stopEngine(*id));
  answered = call("services.backup", {});
  ASSERT_TRUE(answered.ok) << answered.message;
  EXPECT_EQ(answered.message, "Consistent backup saved; the service returned to its previous state.");
  ASSERT_TRUE(answered.data);
  auto stopped = backupFromJson(*answered.data);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(manager->snapshots().read(again, stopped->id)) << "a complete backup";
  EXPECT_FALSE(manager->processes().running(*id));
  answered = call("services.recover", {});
  EXPECT_TRUE(answered.ok);
  EXPECT_EQ(answered.message, "Service recovery completed.");
  slot = manager->operation(bg());
  ASSERT_TRUE(slot);

  // A backup whose engine package no longer verifies is refused before any
  // transaction; the running service is left alone.
  ASSERT_TRUE(manager->start(bg(), again));
  auto bound = manager->boundPackage(again);
  ASSERT_TRUE(bound);
  const auto changed = *executable(bound->dir, "redis-cli", bound->package);
  const auto original = readFile(changed);
  const auto mode = fs::status(changed).permissions();
  fs::permissions(changed, fs::perms::owner_write, fs::perm_options::add);
  testing::writeFile(changed, original.substr(0, original.size() - 1) + char(original.back() ^ 1), 0700);
  fs::permissions(changed, mode);
  auto refused = manager->restore(bg(), taken->id, again);
  fs::permissions(changed, fs::perms::owner_write, fs::perm_options::add);
  testing::writeFile(changed, original, 0700);
  fs::permissions(changed, mode);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("backup engine is unavailable or invalid: "))
      << refused.error().message;
  EXPECT_FALSE(journalExists());
  EXPECT_TRUE(manager->processes().running(*id));
  EXPECT_EQ(registration(), again);
  ASSERT_TRUE(manager->stopEngine(*id));

  // The pointer follows the commit. When it cannot be written the restore
  // stays committed and the service blocked until recover writes it.
  fs::remove(pointer);
  fs::create_directory(pointer);
  auto unpointed = manager->restore(bg(), taken->id, again);
  ASSERT_FALSE(unpointed);
  EXPECT_TRUE(unpointed.error().message.starts_with("replacement data is committed and retained; use service recover: "))
      << unpointed.error().message;
  EXPECT_EQ(manager->supervision().recoveryError(*id), unpointed.error().message.substr(unpointed.error().message.find(": ") + 2));
  auto journal = transactionFromJson(*workspace::read(transactionFile(*root, *id)));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->phase, "committed");
  EXPECT_EQ(registration(), journal->after);
  fs::remove(pointer);
  auto recovered = manager->recoverOne(bg(), *id);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(pointedBackup(readOr(pointer)), journal->backupID);
  EXPECT_FALSE(journalExists());
  EXPECT_EQ(registration(), journal->after);
  EXPECT_FALSE(manager->processes().running(*id)) << "it was stopped";
}

// The stand-in exits at start when its marker is in the data: a backup
// taken with the marker cannot pass the isolated validation.
// A client that hangs up once the restore has committed changes nothing:
// the service runs on the restored data and the transaction is finished,
// with no recovery left for the user.
TEST_F(RedisTransactions, AClientThatHangsUpAfterTheCommitLeavesTheServiceRunning) {
  auto slot = manager->operation(bg());
  ASSERT_TRUE(slot);
  ASSERT_TRUE(running());
  EXPECT_EQ(redis({"SET", "point", "kept"}), "OK");
  auto taken = manager->backup(bg(), registration());
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(redis({"SET", "point", "later"}), "OK");

  auto client = core::Context::withCancel(core::Context::background());
  std::vector<std::string> steps;
  manager->options().stepHook = [&](std::string_view step) {
    steps.emplace_back(step);
    if (step == "committed") client.cancel();
  };
  auto restored = manager->restore(client.context, taken->id, registration());
  manager->options().stepHook = [](std::string_view) {};
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(client.context.done());
  EXPECT_NE(std::find(steps.begin(), steps.end(), "restarted"), steps.end());
  EXPECT_TRUE(manager->processes().running(*id));
  EXPECT_EQ(redis({"GET", "point"}), "kept");
  EXPECT_EQ(registration(), restored->service);
  EXPECT_FALSE(journalExists());
  EXPECT_FALSE(manager->supervision().recoveryBlocked(*id));
}

// An engine that dies just before an operation begins, in the moment before
// supervision's next pass sees it, was running as far as the user knows: the
// operation stops nothing of its own, and the service runs again when it
// ends, on the restored data for a restore. Here no supervision loop runs,
// so the moment lasts as long as the case needs.
TEST_F(RedisTransactions, AnEngineThatDiesAsAnOperationBeginsRunsAgainAfterIt) {
  struct Case {
    std::string operation;
    std::string want;  // the value the service answers afterwards
  };
  for (const auto& c : {Case{"backup", "live"}, Case{"restore", "saved"}}) {
    SCOPED_TRACE(c.operation);
    auto slot = manager->operation(bg());
    ASSERT_TRUE(slot);
    ASSERT_TRUE(running());
    EXPECT_EQ(redis({"SET", "point", "saved"}), "OK");
    auto saved = manager->backup(bg(), registration());
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(redis({"SET", "point", "live"}), "OK");

    const auto engine = manager->processes().find(*id);
    ASSERT_TRUE(engine);
    ASSERT_EQ(::kill(engine->pid, SIGKILL), 0);
    ASSERT_TRUE(vqx::testing::waitUntil([&] { return engine->exited(); }, vqx::testing::allowFor(10s)));
    ASSERT_FALSE(manager->supervision().restartState(*id)) << "counted before the operation began";

    Status done;
    if (c.operation == "backup") {
      auto taken = manager->backup(bg(), registration());
      if (!taken) done = std::unexpected(taken.error());
    } else {
      auto restored = manager->restore(bg(), saved->id, registration());
      if (restored) EXPECT_EQ(registration(), restored->service);
      else done = std::unexpected(restored.error());
    }
    ASSERT_TRUE(done) << done.error().message;
    const auto after = manager->processes().find(*id);
    ASSERT_TRUE(after && !after->exited()) << "the service was left stopped";
    EXPECT_NE(after, engine);
    EXPECT_EQ(redis({"GET", "point"}), c.want);
    EXPECT_FALSE(journalExists());
    EXPECT_FALSE(manager->supervision().recoveryBlocked(*id));
  }
}

// A backup starts its engine again once the snapshot has read the data,
// while the copy is made durable and its manifest written: when the
// snapshot ends the engine is already under way, and everything after keeps
// its order.
TEST_F(RedisTransactions, ABackupStartsItsEngineAgainWhileItsCopyIsMadeDurable) {
  auto slot = manager->operation(bg());
  ASSERT_TRUE(slot);
  ASSERT_TRUE(running());
  EXPECT_EQ(redis({"SET", "point", "beside"}), "OK");
  std::vector<std::string> steps;
  bool underWay = false;
  manager->options().stepHook = [&](std::string_view step) {
    steps.emplace_back(step);
    if (step == "snapshot") {
      underWay = vqx::testing::waitUntil([] { return manager->processes().running(*id); }, vqx::testing::allowFor(10s));
    }
  };
  auto taken = manager->backup(bg(), registration());
  manager->options().stepHook = [](std::string_view) {};
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_TRUE(underWay) << "the engine was still stopped when the snapshot had ended";
  auto snapshot = std::find(steps.begin(), steps.end(), "snapshot");
  EXPECT_NE(snapshot, steps.end());
  EXPECT_NE(std::find(snapshot, steps.end(), "restarted"), steps.end()) << "restarted after the snapshot";
  EXPECT_TRUE(manager->snapshots().read(registration(), taken->id)) << "a complete backup";
  EXPECT_TRUE(manager->processes().running(*id));
  EXPECT_EQ(redis({"GET", "point"}), "beside");
  EXPECT_FALSE(journalExists());
  EXPECT_FALSE(manager->supervision().recoveryBlocked(*id));
}

TEST_F(RedisTransactions, AReplacementThatFailsValidationIsNeverSwitchedTo) {
  auto slot = manager->operation(bg());
  ASSERT_TRUE(slot);
  auto added = manager->add(bg(), {{"kind", "meilisearch"}, {"name", "search"},
                                    {"port", std::to_string(testing::freePort())}});
  ASSERT_TRUE(added) << added.error().message;
  const auto search = *added;
  const auto marker = dataDir(*root, search) + "/vqx-standin-exit";
  testing::writeFile(marker, "");
  auto taken = manager->backup(bg(), search);
  ASSERT_TRUE(taken) << taken.error().message;
  fs::remove(marker);
  ASSERT_TRUE(manager->start(bg(), search));

  auto failed = manager->restore(bg(), taken->id, search);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with(
      "replacement data failed isolated validation: search exited during startup"))
      << failed.error().message;
  auto state = workspace::load(*root);
  ASSERT_TRUE(state);
  EXPECT_EQ(*workspace::serviceByName(*state, search.id), search);
  EXPECT_TRUE(manager->processes().running(search.id)) << "back on its own generation";
  EXPECT_FALSE(manager->processes().running("validation-" + search.id));
  EXPECT_FALSE(manager->supervision().recoveryBlocked(search.id));
  EXPECT_FALSE(core::pathExists(transactionFile(*root, search.id)));
  EXPECT_FALSE(core::pathExists(rollbackFile(*root, search.id)));
  int unused = 0;
  for (const auto& g : fs::directory_iterator(serviceDir(*root, search.id) + "/generations")) {
    EXPECT_TRUE(fs::exists(g.path() / "data" / "vqx-standin-exit"));
    ++unused;
  }
  EXPECT_EQ(unused, 1) << "the generation that never became current stays on disk";
  ASSERT_TRUE(manager->stopEngine(search.id));
}

// Set as a copy's beforeFile hook: the marker's copy waits up to the given
// time for the other copy's marker; met says whether the two were under way
// together.
struct MarkersMeet {
  std::mutex mu;
  std::condition_variable cv;
  int markers = 0;
  bool met = true;
  std::function<void(const BackupEntry&)> hook(std::chrono::milliseconds wait) {
    return [this, wait](const BackupEntry& row) {
      if (row.path != "marker") return;
      std::unique_lock lock(mu);
      ++markers;
      cv.notify_all();
      met = cv.wait_for(lock, testing::allowFor(wait), [&] { return markers == 2; }) && met;
    };
  }
};

// The rollback snapshot and the new generation are copied one after the
// other, or at once when the copies may use two processors; either way a
// restore ends alike: on the backup's data, or refused by the copy that
// failed with the service running on its own data, no journal left, and a
// complete rollback snapshot exactly when the snapshot's copy succeeded.
TEST_F(RedisTransactions, ARestoreEndsAlikeWithItsTwoCopiesInTurnOrAtOnce) {
  auto slot = manager->operation(bg());
  ASSERT_TRUE(slot);
  ASSERT_TRUE(running());
  struct Case {
    std::string name;
    std::string error;  // empty: restored
    bool snapshotTaken;
  };
  const std::vector<Case> cases = {
      {"restored", "", true},
      {"backup file altered", "backup file checksum differs; existing data is unchanged", true},
      {"live file grows during the snapshot", "database file changed during its snapshot", false},
  };
  for (unsigned threads : {1u, 2u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (threads == 1 ? ", in turn" : ", at once"));
      const auto before = registration();
      ASSERT_TRUE(manager->processes().running(*id));
      testing::writeFile(markerOf(*root, before), "saved");
      EXPECT_EQ(redis({"SET", "point", "saved"}), "OK");
      auto taken = manager->backup(bg(), before);
      ASSERT_TRUE(taken) << taken.error().message;
      EXPECT_EQ(redis({"SET", "point", "live"}), "OK");
      if (c.name == "backup file altered") {
        testing::writeFile(manager->snapshots().directory(*id) + "/" + taken->id + "/data/marker", "SAVED");
      }
      const auto listed = manager->snapshots().list(before);
      ASSERT_TRUE(listed);

      manager->options().snapshotCopy.threads = threads;
      // At once, the marker's copy of each waits for the other's: both
      // copies are under way together.
      MarkersMeet meet;
      std::atomic<bool> engineRanDuringCopy{false};
      if (c.name == "live file grows during the snapshot") {
        const auto live = markerOf(*root, before);
        manager->options().snapshotCopy.beforeFile = [live](const BackupEntry& row) {
          if (row.path == "marker") testing::writeFile(live, readFile(live) + "+");
        };
      } else if (c.name == "restored" && threads == 2) {
        // Neither copy begins before the engine has stopped: the engine's
        // last flushes would wait for the copy's data.
        manager->options().snapshotCopy.beforeFile = [&, meets = meet.hook(10s)](const BackupEntry& row) {
          if (manager->processes().running(*id)) engineRanDuringCopy = true;
          meets(row);
        };
      }
      auto restored = manager->restore(bg(), taken->id, before);
      manager->options().snapshotCopy = {};
      EXPECT_TRUE(meet.met) << "the two copies were not under way at once";
      EXPECT_FALSE(engineRanDuringCopy) << "a copy began while the engine still ran";

      EXPECT_FALSE(journalExists());
      EXPECT_TRUE(manager->processes().running(*id));
      EXPECT_FALSE(manager->supervision().recoveryBlocked(*id));
      auto now = manager->snapshots().list(before);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->size(), listed->size() + (c.snapshotTaken ? 1 : 0));
      if (c.error.empty()) {
        ASSERT_TRUE(restored) << restored.error().message;
        EXPECT_EQ(registration(), restored->service);
        EXPECT_NE(restored->service.dataGeneration, before.dataGeneration);
        EXPECT_EQ(redis({"GET", "point"}), "saved");
        EXPECT_EQ(readFile(markerOf(*root, restored->service)), "saved");
        EXPECT_EQ(pointedBackup(readFile(rollbackFile(*root, *id))), restored->rollbackBackup);
      } else {
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().message, c.error);
        EXPECT_EQ(registration(), before);
        EXPECT_EQ(redis({"GET", "point"}), "live");
      }
    }
  }

  // Two processors, but the disk answers its first question (room for both
  // trees) with no room: the copies go one after the other, each with room
  // for itself, and the restore succeeds.
  struct NoRoomAtFirst : FileSystemSpace {
    mutable std::atomic<int> asked{0};
    Result<struct statfs> query(const std::string& path) const override {
      auto st = systemFileSystems().query(path);
      if (st && asked++ == 0) st->f_bavail = 0;
      return st;
    }
  } space;
  const auto before = registration();
  auto taken = manager->backup(bg(), before);
  ASSERT_TRUE(taken) << taken.error().message;
  MarkersMeet meet;
  manager->options().snapshotCopy.threads = 2;
  manager->options().snapshotCopy.space = &space;
  manager->options().snapshotCopy.beforeFile = meet.hook(1s);
  auto restored = manager->restore(bg(), taken->id, before);
  manager->options().snapshotCopy = {};
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_FALSE(meet.met) << "the two copies were under way at once without room for both";
  EXPECT_EQ(registration(), restored->service);
  EXPECT_TRUE(manager->processes().running(*id));
  EXPECT_FALSE(journalExists());
}

// ---- the crash matrix ----

// Waits for the process to exit without signalling it.
void awaitExit(pid_t pid) {
  auto fd = core::openPidfd(pid);
  if (!fd) return;  // already gone
  pollfd p{fd->get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "pid " << pid << " still runs";
}

// A child daemon's operation on the service, killed at its step'th step;
// nothing (and a failure) when it ended otherwise.
struct ChildRun {
  bool completed = false;
  std::string killedAt;  // the step's name when killed
  std::string err;
};
std::optional<ChildRun> runChild(const std::string& root, const std::string& id, const std::string& operation, int step,
                  const std::string& extra = "") {
  const std::string child = std::string(std::getenv("VQX_BUILD_DIR") ? std::getenv("VQX_BUILD_DIR") : ".") +
                            "/tests/e2e/transaction_step";
  core::SpawnOptions o;
  o.argv = {child, root, id, operation, std::to_string(step)};
  if (!extra.empty()) o.argv.push_back(extra);
  core::RunOptions limits;
  limits.timeout = vqx::testing::allowFor(60s);
  limits.outputAfterExit = 100ms;
  auto run = core::run(std::move(o), limits);
  if (!run) {
    ADD_FAILURE() << run.error().message;
    return std::nullopt;
  }
  ChildRun out{.completed = run->status.success(), .err = run->err};
  if (out.completed) return out;
  const std::string prefix = "killed at step " + std::to_string(step) + " (";
  auto at = run->err.find(prefix);
  if (run->status.signal != SIGKILL || at == std::string::npos) {
    ADD_FAILURE() << core::exitText(run->status) << ": " << run->err;
    return std::nullopt;
  }
  at += prefix.size();
  out.killedAt = run->err.substr(at, run->err.find(')', at) - at);
  return out;
}

// A fresh service manager over the data root after a child daemon's end, as
// the daemon's start would bring it up: the journal's service recovered,
// retried once the killed daemon's engine has finished its clean shutdown,
// and the snapshots the kill left incomplete removed. interrupted: whether
// the kill left the operation's journal.
std::unique_ptr<Manager> startAgain(const std::string& root, const std::string& id, bool interrupted) {
  auto recovering = Manager::create(root);
  recovering->options().readinessInterval = 5ms;
  {
    auto slot = recovering->operation(bg());
    auto recovered = recovering->recoverOne(bg(), id);
    recovering->supervision().setRecovery(id, recovered ? std::nullopt : std::optional<core::Error>(recovered.error()));
    if (!recovered) {
      // The killed daemon's engine is still finishing its shutdown:
      // recovery waits for it and never signals it.
      EXPECT_TRUE(recovered.error().is(kPriorShutdown)) << recovered.error().message;
      EXPECT_EQ(recovering->supervision().priorShutdownsDue(WallClock::now() + 2s), std::vector<std::string>{id});
      for (pid_t pid : receiptPids(root, id)) awaitExit(pid);
      recovering->retryPriorShutdown(bg(), id);
    }
    auto removed = recovering->snapshots().removeIncomplete(id);
    EXPECT_TRUE(removed) << removed.error().message;
  }
  EXPECT_FALSE(recovering->supervision().recoveryBlocked(id)) << recovering->supervision().recoveryError(id).value_or("");
  EXPECT_FALSE(core::pathExists(transactionFile(root, id)));
  EXPECT_EQ(recovering->processes().running(id), interrupted) << "running again as it was when the operation began";
  return recovering;
}

// Kills a child daemon at step 1, 2, ... of the operation on the service
// until the operation completes, and after each kill recovers with a fresh
// service manager as a daemon start would (startAgain).
// Each round checks that the service is in one consistent generation with
// the data of before or after the operation, that the rollback pointer
// moved only with a commit and that only complete backups are listed.
void crashMatrix(const std::string& root, const std::string& id, const std::string& operation,
                 const std::string& restoreSource, const std::vector<std::string>& wantSteps) {
  auto look = Manager::create(root);
  auto registration = [&] {
    auto state = workspace::load(root);
    EXPECT_TRUE(state);
    auto s = state ? workspace::serviceByName(*state, id) : Result<workspace::Service>(core::fail("no state"));
    EXPECT_TRUE(s);
    return s ? *s : workspace::Service{};
  };
  std::vector<std::string> killedAt;
  for (int step = 1;; ++step) {
    SCOPED_TRACE(operation + " killed at step " + std::to_string(step));
    ASSERT_LT(step, 30) << "the operation never completed";
    const auto before = registration();
    const std::string live = "live data before " + operation + " step " + std::to_string(step);
    testing::writeFile(markerOf(root, before), live);
    const auto pointerBefore = readOr(rollbackFile(root, id));
    // What a completed operation brings back.
    std::string wanted = live;
    if (operation == "restore") {
      wanted = readFile(look->snapshots().directory(id) + "/" + restoreSource + "/data/marker");
    } else if (operation == "rollback") {
      auto target = pointedBackup(pointerBefore);
      ASSERT_NE(target, "");
      wanted = readFile(look->snapshots().directory(id) + "/" + target + "/data/marker");
    }
    auto listedBefore = look->snapshots().list(before);
    ASSERT_TRUE(listedBefore);

    auto run = runChild(root, id, operation, step, operation == "restore" ? restoreSource : "");
    ASSERT_TRUE(run);
    const bool completed = run->completed;
    if (!completed) killedAt.push_back(run->killedAt);

    // A fresh daemon over the same data root. Killed after the journal was
    // removed, the operation had ended: nothing is left to recover.
    auto recovering = startAgain(root, id, core::pathExists(transactionFile(root, id)));

    const auto after = registration();
    const bool switched = !(after == before);
    if (operation == "backup") {
      EXPECT_FALSE(switched);
    } else if (completed) {
      EXPECT_TRUE(switched);
    }
    if (switched) {
      auto same = after;
      same.dataGeneration = before.dataGeneration;
      EXPECT_EQ(same, before) << "only the generation changes";
    }
    EXPECT_EQ(readOr(markerOf(root, after)), switched ? wanted : live);
    EXPECT_EQ(readOr(markerOf(root, before)), live) << "the previous generation stays as it was";

    // The pointer names the snapshot of this operation once it committed,
    // else what it named before.
    const auto pointer = readOr(rollbackFile(root, id));
    if (switched) {
      auto named = pointedBackup(pointer);
      EXPECT_NE(named, "");
      EXPECT_EQ(readOr(look->snapshots().directory(id) + "/" + named + "/data/marker"), live);
    } else {
      EXPECT_EQ(pointer, pointerBefore);
    }
    // Every listed backup is complete; an interrupted copy is not listed.
    auto listed = recovering->snapshots().list(after);
    ASSERT_TRUE(listed);
    EXPECT_GE(listed->size(), listedBefore->size());
    EXPECT_LE(listed->size(), listedBefore->size() + 1);
    for (const auto& b : *listed) EXPECT_TRUE(recovering->snapshots().read(after, b.id)) << b.id;
    if (completed && operation == "backup") {
      EXPECT_EQ(listed->size(), listedBefore->size() + 1);
    }

    ASSERT_TRUE(recovering->stopEngine(id));
    for (pid_t pid : receiptPids(root, id)) awaitExit(pid);
    if (completed) {
      EXPECT_EQ(killedAt, wantSteps);
      return;
    }
  }
}

// One service per operation, the three run side by side.
TEST_F(RedisTransactions, EveryCrashStepIsRecoveredWithoutLoss) {
  std::map<std::string, workspace::Service> services;
  std::string restoreSource;
  {
    auto slot = manager->operation(bg());
    for (const std::string operation : {"backup", "restore", "rollback"}) {
      auto added = manager->add(bg(), {{"kind", "redis"},
                                       {"name", "crash-" + operation},
                                       {"port", std::to_string(testing::freePort())}});
      ASSERT_TRUE(added) << added.error().message;
      services[operation] = *added;
    }
    // The backup every restore of the matrix restores.
    testing::writeFile(markerOf(*root, services["restore"]), "restored data");
    auto source = manager->backup(bg(), services["restore"]);
    ASSERT_TRUE(source) << source.error().message;
    restoreSource = source->id;
    // A first restore, so that there is something to roll back to.
    auto& target = services["rollback"];
    testing::writeFile(markerOf(*root, target), "rolled back to");
    auto first = manager->backup(bg(), target);
    ASSERT_TRUE(first) << first.error().message;
    auto restored = manager->restore(bg(), first->id, target);
    ASSERT_TRUE(restored) << restored.error().message;
    ASSERT_FALSE(manager->processes().running(target.id));
  }

  const std::vector<std::string> restoreSteps = {"begun",     "snapshot", "backupID",  "generation",
                                                 "after",     "validating", "switching", "replaced",
                                                 "committed", "pointer",  "restarted", "finished"};
  std::vector<std::thread> matrices;
  matrices.emplace_back(crashMatrix, *root, services["backup"].id, "backup", "",
                        std::vector<std::string>{"begun", "snapshot", "restarted", "finished"});
  matrices.emplace_back(crashMatrix, *root, services["restore"].id, "restore", restoreSource, restoreSteps);
  matrices.emplace_back(crashMatrix, *root, services["rollback"].id, "rollback", "", restoreSteps);
  for (auto& t : matrices) t.join();
}

// A backup plan's snapshot whose daemon is killed at any step of the export
// hook, the service's restart after the copy included, is one that the
// plan's local retention deletes after the next start: complete, it carries
// the plan's marker; incomplete, the start removed it. The service's other
// backups stay as they were.
TEST_F(RedisTransactions, AScheduledSnapshotKilledAtAnyStepIsLeftToRetention) {
  workspace::Service service;
  {
    auto slot = manager->operation(bg());
    auto added = manager->add(bg(), {{"kind", "redis"}, {"name", "scheduled"}, {"port", std::to_string(testing::freePort())}});
    ASSERT_TRUE(added) << added.error().message;
    service = *added;
  }
  const std::string backups = manager->snapshots().directory(service.id);
  auto names = [&] {
    std::set<std::string> out;
    if (fs::exists(backups))
      for (const auto& e : fs::directory_iterator(backups)) out.insert(e.path().filename());
    return out;
  };
  const auto before = names();
  std::vector<std::string> killedAt;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("scheduled export killed at step " + std::to_string(step));
    ASSERT_LT(step, 30) << "the export never completed";
    auto run = runChild(*root, service.id, "scheduled", step);
    ASSERT_TRUE(run);
    if (!run->completed) killedAt.push_back(run->killedAt);
    // The id the plan was told, once it was told one.
    std::string named;
    std::istringstream lines(run->err);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("named ")) named = line.substr(6);

    auto recovering = startAgain(*root, service.id, core::pathExists(transactionFile(*root, service.id)));
    if (!named.empty()) {
      auto pruned = recovering->pruneScheduledBackup(bg(), service.id, named);
      ASSERT_TRUE(pruned) << pruned.error().message;
      EXPECT_TRUE(*pruned) << "the plan's snapshot " << named << " would stay beyond its local keep";
    }
    EXPECT_EQ(names(), before);
    ASSERT_TRUE(recovering->stopEngine(service.id));
    for (pid_t pid : receiptPids(*root, service.id)) awaitExit(pid);
    if (run->completed) {
      EXPECT_TRUE(core::isLowerHex(named, 32)) << run->err;
      EXPECT_EQ(killedAt,
                (std::vector<std::string>{"begun", "directory", "placed", "snapshot", "restarted", "finished"}));
      return;
    }
  }
}

}  // namespace
}  // namespace vqx::control
