// Recovery as a user meets it through the built vqx and `vqx daemon run`,
// both run as the test account. A daemon killed with SIGKILL while its
// engine finishes a slow clean shutdown, and started again at once, waits
// for that engine and never signals it. A daemon killed in the middle of a
// backup or restore, at a point the operation journal on disk shows, is
// started again and brings the service back to one consistent generation.
// Journals that are malformed or impossible, or whose recovery meets a
// foreign process, block their service and are never acted on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "tests/support/ports.h"
#include "tests/support/root_processes.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json info(const VqxDaemon& d, const std::string& name) {
  auto r = d.vqx({"service", "info", name, "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto j = json::parse(r.out, nullptr, false);
  return j.is_object() ? j["data"] : json();
}

pid_t enginePid(const std::string& generation) {
  auto receipt = json::parse(readFile(generation + "/owned-process.json"), nullptr, false);
  return receipt.is_object() ? receipt.value("pid", 0) : 0;
}

// The stand-in engine exits only some seconds after its stop signal, the
// signal the kernel sends it when its daemon dies.
TEST(PriorShutdown, ANewDaemonWaitsForTheOldEngineAndAStopCancelsTheWait) {
  TempDir dir;
  VqxDaemon d(dir.sub("data"));
  ASSERT_TRUE(d.start());
  auto added = d.vqx({"service", "add", "meilisearch", "--name", "search", "--port", std::to_string(freePort()),
                      "--json"});
  ASSERT_EQ(added.code, 0) << added.err;
  const json service = json::parse(added.out)["data"];
  ASSERT_EQ(service["autoStart"], true);
  const std::string generation = d.root() + "/services/" + service["id"].get<std::string>();
  writeFile(generation + "/data/vqx-standin-stop-delay", "3");
  ASSERT_EQ(d.vqx({"service", "start", "search"}).out, "search started.\n");

  // First run: the new daemon takes the lock at once (no engine inherited
  // it), shows the wait, and starts the service once the old engine is gone.
  const pid_t old = enginePid(generation);
  d.kill();
  ASSERT_TRUE(d.start()) << d.log();
  ASSERT_TRUE(waitUntil([&] { return info(d, "search")["status"] == "recovering"; }, 5s)) << info(d, "search").dump();
  auto waiting = info(d, "search");
  EXPECT_TRUE(alive(old)) << "the old engine must still be finishing its shutdown";
  EXPECT_EQ(waiting["priorShutdownPending"], true);
  EXPECT_TRUE(std::regex_match(waiting.value("nextRecoveryCheckAt", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << waiting.dump();
  EXPECT_EQ(waiting["recoveryRequired"], true);
  EXPECT_EQ(waiting["recoveryMessage"],
            "VQX's previous database process (PID " + std::to_string(old) +
                ") is finishing its clean shutdown. Recovery will retry automatically; its data and process are "
                "untouched.");
  // The retry starts the service, then marks its recovery done.
  json started;
  ASSERT_TRUE(waitUntil(
      [&] {
        started = info(d, "search");
        return started["status"] == "running" && started["recoveryRequired"] == false;
      },
      15s))
      << started.dump();
  EXPECT_FALSE(alive(old));
  EXPECT_FALSE(started.contains("priorShutdownPending")) << started.dump();
  EXPECT_NE(enginePid(generation), old);

  // Second run: a stop during the wait cancels the retries and leaves the
  // service blocked until the user recovers it.
  const pid_t second = enginePid(generation);
  d.kill();
  ASSERT_TRUE(d.start()) << d.log();
  ASSERT_TRUE(waitUntil([&] { return info(d, "search")["status"] == "recovering"; }, 5s)) << info(d, "search").dump();
  auto stopped = d.vqx({"service", "stop", "search"});
  EXPECT_EQ(stopped.out, "Automatic recovery cancelled. The previous database is finishing its clean shutdown.\n")
      << stopped.err;
  EXPECT_TRUE(alive(second));
  auto refused = d.vqx({"service", "start", "search"});
  EXPECT_EQ(refused.err, "vqx: complete service recover before restarting this service\n");
  ASSERT_TRUE(waitUntil([&] { return !alive(second); }, 15s));
  auto cancelled = info(d, "search");
  EXPECT_EQ(cancelled["status"], "stopped") << "nothing starts it after the cancellation";
  EXPECT_EQ(cancelled["recoveryRequired"], true);
  auto recovered = d.vqx({"service", "recover", "search"});
  EXPECT_EQ(recovered.out, "Service recovery completed.\n") << recovered.err;
  EXPECT_EQ(info(d, "search")["recoveryRequired"], false);
  std::filesystem::remove(generation + "/data/vqx-standin-stop-delay");
  EXPECT_EQ(d.vqx({"service", "start", "search"}).out, "search started.\n");
  EXPECT_EQ(d.stop(), 0);
}

// One data root with two Redis services: "cache" runs and starts with the
// daemon, "other" stays stopped. Each case kills the daemon or plants
// journals and starts it again.
class Recovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    daemon_ = new VqxDaemon(dir_->sub("data"));
    ASSERT_TRUE(daemon_->start());
    port_ = freePort();
    for (auto [name, port, autostart] : {std::tuple{"cache", port_, "on"}, {"other", freePort(), "off"}}) {
      auto added = d().vqx({"service", "add", "redis", "--name", name, "--port", std::to_string(port), "--autostart",
                            autostart, "--json"});
      ASSERT_EQ(added.code, 0) << added.err;
    }
    ASSERT_EQ(d().vqx({"service", "start", "cache"}).out, "cache started.\n");
    id_ = registration("cache")["id"];
    password_ = json::parse(d().vqx({"service", "env", "cache", "--json"}).out)["data"]["password"];
    ASSERT_EQ(redis({"SET", "k", "one"}), "OK");
    auto backup = d().vqx({"service", "backup", "cache", "--json"});
    ASSERT_EQ(backup.code, 0) << backup.err;
    first_ = json::parse(backup.out)["data"]["id"];
    ASSERT_EQ(redis({"SET", "k", "two"}), "OK");
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
  }

  static VqxDaemon& d() { return *daemon_; }
  static std::string root() { return daemon_->root(); }
  static std::string journal(const std::string& id = id_) { return root() + "/transactions/" + id + ".json"; }
  static json readJSON(const std::string& path) { return json::parse(readFile(path), nullptr, false); }
  // The service's registration in the state file.
  static json registration(const std::string& name) {
    const json state = readJSON(root() + "/workspace.json");
    for (const auto& s : state["services"]) {
      if (s["name"] == name) return s;
    }
    return json();
  }
  static std::string generationDir(const json& service) {
    std::string dir = root() + "/services/" + service["id"].get<std::string>();
    std::string generation = service.value("dataGeneration", "");
    return generation.empty() ? dir : dir + "/generations/" + generation;
  }
  // One redis-cli command against "cache"; its answer without the line end.
  static std::string redis(std::vector<std::string> command) {
    command.insert(command.begin(), {"/usr/bin/redis-cli", "-p", std::to_string(port_), "--no-auth-warning"});
    return clientOutput(command, {"REDISCLI_AUTH=" + password_});
  }
  static std::string status(const std::string& name) { return info(d(), name).value("status", ""); }
  // A vqx command left running in the background; the caller reaps it.
  static pid_t background(const std::vector<std::string>& args) {
    core::SpawnOptions o;
    o.argv = {vqxBinary()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = baseEnvironment();
    o.env->push_back("VQX_HOME=" + root());
    auto pid = core::spawn(o);
    EXPECT_TRUE(pid) << pid.error().message;
    return pid ? *pid : 0;
  }
  // Polls a JSON file every millisecond until it shows what the test waits
  // for; the document as last seen.
  static json watch(const std::string& path, const std::function<bool(const json&)>& wanted) {
    json seen;
    for (auto end = std::chrono::steady_clock::now() + vqx::testing::allowFor(60s); std::chrono::steady_clock::now() < end;) {
      seen = readJSON(path);
      if (seen.is_object() && wanted(seen)) return seen;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << path << " never showed the awaited point; last seen: " << seen.dump();
    return seen;
  }
  static json watchJournal(const std::function<bool(const json&)>& wanted) { return watch(journal(), wanted); }
  // Kills the daemon and the client waiting for it, starts a new daemon and
  // waits until "cache" is running again.
  static void crashAndRecover(pid_t client) {
    d().kill();
    (void)core::waitChild(client);
    ASSERT_TRUE(d().start()) << d().log();
    // A recovery starts the service before it removes the journal and, when
    // it waited for the killed daemon's engine, before it clears the flag.
    json shown;
    ASSERT_TRUE(waitUntil(
        [&] {
          shown = info(d(), "cache");
          return shown.value("status", "") == "running" && shown["recoveryRequired"] == false;
        },
        30s))
        << shown.dump() << d().log();
    EXPECT_TRUE(waitUntil([] { return !core::pathExists(journal()); })) << "no journal remains";
  }

  static inline TempDir* dir_ = nullptr;
  static inline VqxDaemon* daemon_ = nullptr;
  static inline int port_ = 0;
  static inline std::string id_, password_, first_;
};

// Killed while the snapshot copies a large file: the registration and the
// data are as before, and the half-written backup is never listed.
TEST_F(Recovery, ABackupKilledDuringItsCopy) {
  const json before = registration("cache");
  const std::string filler = generationDir(before) + "/data/filler";
  writeFile(filler, std::string(48 << 20, 'x'));
  const std::string backups = root() + "/backups/" + id_;
  std::set<std::string> known;
  for (const auto& e : std::filesystem::directory_iterator(backups)) known.insert(e.path().filename());
  const pid_t client = background({"service", "backup", "cache"});
  // The backup's directory exists from the start of the copy.
  std::string partial;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(backups, ec)) {
          if (!known.contains(e.path().filename())) partial = e.path().filename();
        }
        return !partial.empty();
      },
      30s));
  ASSERT_EQ(readJSON(journal())["action"], "backup");
  crashAndRecover(client);
  std::filesystem::remove(filler);
  EXPECT_EQ(registration("cache"), before);
  EXPECT_EQ(redis({"GET", "k"}), "two");
  EXPECT_FALSE(core::pathExists(backups + "/" + partial + "/summary.json"));
  auto listed = d().vqx({"service", "backups", "cache", "--json"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find(first_), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find(partial), std::string::npos) << listed.out;
}

// Killed while the validation instance runs on the new generation: the
// registration stays, the unused generation stays on disk, and the
// validation instance is gone with its daemon.
TEST_F(Recovery, ARestoreKilledDuringItsValidation) {
  const json before = registration("cache");
  const pid_t client = background({"service", "restore", "cache", first_, "--yes"});
  auto seen = watchJournal([](const json& j) { return j["phase"] == "preparing" && j.contains("after"); });
  ASSERT_TRUE(seen.contains("after"));
  const std::string unused = generationDir(seen["after"]);
  // The validation instance's ownership receipt: it has started.
  auto receipt = watch(unused + "/owned-process.json", [](const json& r) { return r.contains("pid"); });
  ASSERT_EQ(readJSON(journal())["phase"], "preparing") << "the validation was over before the kill";
  crashAndRecover(client);
  EXPECT_EQ(receipt["processID"], "validation-" + id_);
  EXPECT_FALSE(alive(receipt["pid"].get<pid_t>())) << "the validation instance outlived its daemon";
  EXPECT_EQ(registration("cache"), before);
  EXPECT_EQ(redis({"GET", "k"}), "two");
  EXPECT_TRUE(std::filesystem::is_directory(unused + "/data"));
}

// Killed after the journal said "switching" while the switch waits for the
// state file's lock, which this test holds: the state file keeps the
// registration from before.
TEST_F(Recovery, ARestoreKilledAtItsSwitch) {
  const json before = registration("cache");
  const std::string lockPath = root() + "/workspace.lock";
  core::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock.valid());
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  const pid_t client = background({"service", "restore", "cache", first_, "--yes"});
  watchJournal([](const json& j) { return j["phase"] == "switching"; });
  d().kill();
  lock.reset();
  crashAndRecover(client);
  EXPECT_EQ(registration("cache"), before);
  EXPECT_EQ(redis({"GET", "k"}), "two");
}

// Killed once "committed" is on disk. The rollback pointer is written after
// that save; the test puts back the pointer from before the restore, so the
// daemon starts again from exactly what a death before the pointer leaves.
// Recovery rolls forward: the new generation stays, runs, and the pointer
// names this restore's snapshot.
TEST_F(Recovery, ARestoreKilledOnceCommitted) {
  const std::string pointer = root() + "/services/" + id_ + "/rollback.json";
  const bool hadPointer = core::pathExists(pointer);
  const std::string previous = hadPointer ? readFile(pointer) : "";
  const pid_t client = background({"service", "restore", "cache", first_, "--yes"});
  auto seen = watchJournal([](const json& j) { return j["phase"] == "committed"; });
  d().kill();
  if (hadPointer) {
    writeFile(pointer, previous);
  } else {
    std::filesystem::remove(pointer);
  }
  ASSERT_TRUE(seen.contains("after") && seen.contains("backupID")) << seen.dump();
  crashAndRecover(client);
  EXPECT_EQ(registration("cache"), seen["after"]);
  EXPECT_EQ(redis({"GET", "k"}), "one");
  EXPECT_EQ(readJSON(pointer), (json{{"backupID", seen["backupID"]}}));
  EXPECT_TRUE(std::filesystem::is_directory(generationDir(seen["before"]) + "/data")) << "the old generation stays";
  ASSERT_EQ(redis({"SET", "k", "two"}), "OK");
}
// A journal as an interrupted operation leaves it.
json journalFor(const json& before, const std::string& action, const std::string& phase, bool wasRunning) {
  return json{{"schemaVersion", 1}, {"id", std::string(32, 'c')}, {"action", action}, {"phase", phase},
              {"before", before},   {"wasRunning", wasRunning}};
}

// Daemon log lines written after the given offset.
std::string logSince(const VqxDaemon& d, std::size_t offset) {
  auto log = d.log();
  return log.size() > offset ? log.substr(offset) : "";
}

TEST_F(Recovery, JournalsThatCannotBeActedOnBlockTheirServiceAndChangeNothing) {
  ASSERT_EQ(d().stop(), 0);
  const json cache = registration("cache"), other = registration("other");
  const std::string otherID = other["id"];
  auto as = [](json s, const std::string& id) {
    s["id"] = id;
    return s;
  };
  const std::string unknownSchema(32, 'a'), badPaths = "b" + std::string(31, '0'), otherPort = "c" + std::string(31, '0'),
                    sameGeneration = "d" + std::string(31, '0');
  std::map<std::string, json> fixtures;
  fixtures[".x"] = journalFor(cache, "restore", "preparing", true);
  fixtures[unknownSchema] = journalFor(as(cache, unknownSchema), "restore", "preparing", true);
  fixtures[unknownSchema]["schemaVersion"] = 2;
  fixtures[badPaths] = journalFor(as(cache, badPaths), "restore", "preparing", true);
  fixtures[badPaths]["after"] = as(cache, badPaths);
  fixtures[badPaths]["after"]["dataGeneration"] = "gen-1";
  fixtures[otherPort] = journalFor(as(cache, otherPort), "restore", "preparing", true);
  fixtures[otherPort]["after"] = as(cache, otherPort);
  fixtures[otherPort]["after"]["dataGeneration"] = "generation-" + std::string(32, 'e');
  fixtures[otherPort]["after"]["port"] = cache["port"].get<int>() + 1;
  fixtures[sameGeneration] = journalFor(as(cache, sameGeneration), "update", "switching", true);
  fixtures[sameGeneration]["before"]["dataGeneration"] = "generation-" + std::string(32, 'f');
  fixtures[sameGeneration]["after"] = fixtures[sameGeneration]["before"];
  fixtures[otherID] = journalFor(other, "restore", "committed", false);
  fixtures[otherID]["after"] = other;
  fixtures[otherID]["after"]["dataGeneration"] = "generation-" + std::string(32, '1');
  fixtures[otherID]["backupID"] = first_;
  // A recovery that meets a foreign process in the data directory.
  fixtures[id_] = journalFor(cache, "backup", "preparing", true);
  for (const auto& [name, content] : fixtures) writeFile(journal(name), content.dump(2) + "\n");
  core::SpawnOptions sleeper;
  sleeper.argv = {"/bin/sleep", "60"};
  sleeper.dir = generationDir(cache) + "/data";
  auto sleep = core::spawn(sleeper);
  ASSERT_TRUE(sleep);

  const auto offset = d().log().size();
  ASSERT_TRUE(d().start());
  const std::map<std::string, std::string> expected = {
      {".x", "invalid recovery identity"},
      {unknownSchema, "invalid operation recovery journal"},
      {badPaths, "invalid service paths in recovery journal"},
      {otherPort, "invalid replacement in operation journal"},
      {sameGeneration, "invalid replacement in operation journal"},
      {otherID, "committed recovery registration differs"},
      {id_, "another process (PID " + std::to_string(*sleep) +
                ") still owns this database directory; it was left untouched"},
  };
  // Recovery reports each journal as it gets to it, in no fixed order.
  ASSERT_TRUE(waitUntil([&] {
    const auto log = logSince(d(), offset);
    return std::ranges::all_of(
        expected, [&](const auto& e) { return log.find("Service recovery: " + e.first + " ") != std::string::npos; });
  })) << logSince(d(), offset);
  const auto log = logSince(d(), offset);
  for (const auto& [id, message] : expected) {
    EXPECT_NE(log.find("Service recovery: " + id + " " + message + "\n"), std::string::npos) << id << "\n" << log;
  }
  for (const auto& [name, content] : fixtures) {
    EXPECT_EQ(readJSON(journal(name)), content) << name << ": a journal that was not acted on stays as it was";
  }
  EXPECT_EQ(registration("cache"), cache);
  EXPECT_EQ(registration("other"), other);
  auto blocked = info(d(), "other");
  EXPECT_EQ(blocked["recoveryRequired"], true);
  EXPECT_EQ(blocked["recoveryMessage"], "committed recovery registration differs");

  // The service whose recovery failed stays blocked, stopped, and its
  // journal refuses further operations; the foreign process is untouched.
  EXPECT_EQ(status("cache"), "stopped");
  EXPECT_EQ(errorLine(d().vqx({"service", "backup", "cache"})),
            "vqx: an interrupted operation needs recovery before starting another");
  EXPECT_EQ(errorLine(d().vqx({"service", "remove", "cache"})),
            "vqx: complete service recover before removing this registration");
  EXPECT_EQ(errorLine(d().vqx({"service", "start", "cache"})),
            "vqx: complete service recover before restarting this service");
  EXPECT_TRUE(alive(*sleep));
  ::kill(*sleep, SIGKILL);
  (void)core::waitChild(*sleep);
  auto recovered = d().vqx({"service", "recover", "cache"});
  EXPECT_EQ(recovered.out, "Service recovery completed.\n") << recovered.err;
  EXPECT_EQ(status("cache"), "running");
  EXPECT_FALSE(core::pathExists(journal()));
  EXPECT_EQ(redis({"GET", "k"}), "two");

  for (const auto& [name, content] : fixtures) std::filesystem::remove(journal(name));
  EXPECT_EQ(d().vqx({"service", "recover", "other"}).out, "Service recovery completed.\n");
}

TEST_F(Recovery, AnUnsafeJournalDirectoryBlocksEveryServiceAndAnUnreadableOneNothing) {
  const std::string transactions = root() + "/transactions";
  ASSERT_EQ(d().stop(), 0);
  ASSERT_EQ(::chmod(transactions.c_str(), 0770), 0);
  auto offset = d().log().size();
  ASSERT_TRUE(d().start());
  ASSERT_TRUE(waitUntil([&] { return info(d(), "other")["recoveryRequired"] == true; }));
  // The daemon's log reaches its file on its own time.
  EXPECT_TRUE(waitUntil(
      [&] { return logSince(d(), offset).find("Operation recovery directory is unsafe.\n") != std::string::npos; }))
      << logSince(d(), offset);
  EXPECT_EQ(info(d(), "cache")["recoveryRequired"], true);
  EXPECT_EQ(status("cache"), "stopped") << "a blocked service is not started";
  ASSERT_EQ(::chmod(transactions.c_str(), 0700), 0);
  for (const char* name : {"cache", "other"}) {
    EXPECT_EQ(d().vqx({"service", "recover", name}).out, "Service recovery completed.\n") << name;
  }
  EXPECT_EQ(d().vqx({"service", "start", "cache"}).out, "cache started.\n");

  // Private but not listable by its owner: one line, and nothing blocked.
  ASSERT_EQ(d().stop(), 0);
  ASSERT_EQ(::chmod(transactions.c_str(), 0300), 0);
  offset = d().log().size();
  ASSERT_TRUE(d().start());
  EXPECT_TRUE(waitUntil([] { return status("cache") == "running"; }));
  ::chmod(transactions.c_str(), 0700);
  EXPECT_TRUE(waitUntil([&] {
    return logSince(d(), offset).find("Operation recovery could not read its journals: ") != std::string::npos;
  })) << logSince(d(), offset);
  EXPECT_EQ(info(d(), "cache")["recoveryRequired"], false);
  EXPECT_EQ(info(d(), "other")["recoveryRequired"], false);
}

// A daemon killed while it starts a long-lived process, at every place
// that starts one: a registered service's own engine, a restore's
// validation instance, and a new service's first initialisation (MariaDB's
// bootstrap server, named by a receipt; PostgreSQL's initdb). A new daemon
// is started at once: the process is gone (and any other process of the
// data root but the service's running engine), no file holding the
// password is left, and the service is as before and starts again, or for
// an add is not registered and can be added again. MariaDB is killed once
// it blocks SIGTERM in its start-up: a stop signal that reaches it then is
// swallowed and leaves a server that never starts and ignores every later
// SIGTERM.
//
// The same places also end without the daemon dying, with a process that
// acts on no stop signal: stopped with SIGSTOP, it ignores its stop signal
// as such a MariaDB server does, whatever the timing. A client interrupted
// during the operation, then `daemon stop`: the daemon ends within the stop
// limit and leaves no process. A start beside a foreign listener on [::]
// (open for IPv6 only, so the engine binds 127.0.0.1 beside it) whose
// engine is stopped as soon as it listens: the refusal answers, and an
// operation queued behind it does too.
enum class Ending { daemonKilled, clientInterrupted, refused };

struct EngineKill {
  std::string kind;
  std::string operation;  // "start", "restore" of a backup of the running service, or "add"
  int blockedSignal;      // the daemon dies once the process blocks it; 0: once it runs
  std::string receipt;    // the processID prefix of the receipt that names it ("" for the service id)
  std::string program;    // when set, the process is found by this word of its command line
  Ending ending = Ending::daemonKilled;
};

std::string rowName(const EngineKill& c) {
  const std::string name = c.kind + "_" + c.operation;
  switch (c.ending) {
    case Ending::clientInterrupted: return name + "_interrupted";
    case Ending::refused: return name + "_refused";
    case Ending::daemonKilled: break;
  }
  return name;
}

void PrintTo(const EngineKill& c, std::ostream* out) { *out << rowName(c); }

// How long an engine that never became ready gets after its stop signal.
constexpr auto kStartingStopLimit = 10s;

class StartKill : public ::testing::TestWithParam<EngineKill> {
 protected:
  struct Engine {
    pid_t pid = 0;
    std::string processID;
  };
  // The live process a receipt below the data root names with a process id
  // that begins with this; none while there is none.
  static Engine engine(const std::string& root, const std::string& processID) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root + "/services", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().filename() != "owned-process.json") continue;
      auto receipt = json::parse(readFile(it->path()), nullptr, false);
      if (!receipt.is_object() || !receipt.value("processID", "").starts_with(processID)) continue;
      const pid_t pid = receipt.value("pid", 0);
      if (pid > 1 && alive(pid)) return {pid, receipt["processID"]};
    }
    return {};
  }
  // A live process of the data root whose command line holds the word.
  static Engine running(const std::string& root, const std::string& word) {
    for (const auto& p : processesOf(root)) {
      if (p.commandLine.find(word) != std::string::npos) return {p.pid, p.commandLine};
    }
    return {};
  }
  // Files below the data root that hold a service's password and belong to
  // an initialisation or a client that has finished.
  static std::vector<std::string> credentialLeftovers(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root + "/services", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto name = it->path().filename().string();
      if (name == ".mysql-initialize.sql" || name == ".mariadb-initialize.sql" || name == ".init-password" ||
          (name.starts_with(".mysql-client-") && name.ends_with(".cnf")))
        found.push_back(it->path().string());
    }
    return found;
  }
  // Waits until no process of the data root is left but the daemon and the
  // given engine with its children; what is left.
  static std::vector<RootProcess> leftAlongside(const VqxDaemon& d, pid_t engine) {
    std::vector<RootProcess> left;
    (void)waitUntil(
        [&] {
          left = processesOf(d.root());
          std::erase_if(left, [&](const RootProcess& p) { return p.pid == engine || p.pid == d.pid(); });
          // The running engine's helper processes (PostgreSQL's) are its children.
          std::erase_if(left, [&](const RootProcess& p) {
            auto stat = readFile("/proc/" + std::to_string(p.pid) + "/stat");
            auto paren = stat.rfind(')');
            return engine != 0 && paren != std::string::npos && std::atoi(stat.c_str() + paren + 4) == engine;
          });
          return left.empty();
        },
        10s);
    return left;
  }
  // A process stopped with SIGSTOP, through a handle that names it until
  // the end of the test, which kills it if nothing else has.
  struct Frozen {
    pid_t pid = 0;
    core::UniqueFd pidfd;
    ~Frozen() {
      if (pidfd.valid()) (void)core::signalPidfd(pidfd.get(), SIGKILL);
    }
    // True once the process is stopped.
    bool freeze(pid_t target) {
      auto handle = core::openPidfd(target);
      if (!handle || !core::signalPidfd(handle->get(), SIGSTOP)) return false;
      pid = target;
      pidfd = std::move(*handle);
      return waitUntil([&] { return stopped(pid); });
    }
  };
  // Whether every thread of the process is stopped (one stopped thread
  // does not yet say that the others are).
  static bool stopped(pid_t pid) {
    std::error_code ec;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      auto stat = readFile(task.path() / "stat");
      auto paren = stat.rfind(')');
      if (paren == std::string::npos || stat.compare(paren, 4, ") T ") != 0) return false;
      any = true;
    }
    return any && !ec;
  }
  // The daemon held still with SIGSTOP, so that it looks at nothing until
  // it is let go; let go at the end of the test in any case.
  struct Paused {
    pid_t pid = 0;
    ~Paused() { resume(); }
    bool pause(pid_t target) {
      if (::kill(target, SIGSTOP) != 0) return false;
      pid = target;
      return waitUntil([&] { return stopped(pid); });
    }
    void resume() {
      if (pid != 0) ::kill(pid, SIGCONT);
      pid = 0;
    }
  };
  // An engine kept from listening until the test lets it go, by a file of
  // its data directory that it needs before it opens its port: MariaDB
  // retries its lock on the Aria control file every second (for half a
  // minute), PostgreSQL reads its configuration, here from a pipe the test
  // fills when it lets go.
  class StartUpHold {
   public:
    ~StartUpHold() { (void)release(); }
    // Empty when held, else what failed.
    std::string hold(const std::string& root, const std::string& id, const std::string& kind) {
      const bool maria = kind == "mariadb";
      path_ = dataFile(root, id, maria ? "aria_log_control" : "postgresql.conf");
      if (path_.empty()) return "no data directory of " + id + " below " + root;
      if (maria) {
        fd_.reset(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (!fd_.valid() || ::fcntl(fd_.get(), F_OFD_SETLK, &lock) != 0) return "cannot lock " + path_;
        return "";
      }
      kept_ = path_ + ".kept";
      if (::rename(path_.c_str(), kept_.c_str()) != 0) {
        kept_.clear();
        return "cannot put a pipe in place of " + path_;
      }
      if (::mkfifo(path_.c_str(), 0600) != 0) return "cannot put a pipe in place of " + path_;
      // Open for writing too, so that the engine's open returns at once and
      // its read waits for the configuration.
      fd_.reset(::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      return fd_.valid() ? "" : "cannot open the pipe " + path_;
    }
    // Lets the engine go on; false when it could not be.
    bool release() {
      bool done = true;
      // The file moved aside comes back even when no pipe was opened in its
      // place; with one, it is back before the engine reads its
      // configuration again, and the first reading gets it through the pipe.
      if (!kept_.empty()) {
        const std::string text = readFile(kept_);
        done = ::rename(kept_.c_str(), path_.c_str()) == 0 &&
               (!fd_.valid() ||
                ::write(fd_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()));
        kept_.clear();
      }
      fd_.reset();
      return done;
    }

   private:
    // The file of that name in a data directory of the service.
    static std::string dataFile(const std::string& root, const std::string& id, const std::string& name) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(root + "/services/" + id, ec);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename() == name && it->path().parent_path().filename() == "data") return it->path();
      }
      return "";
    }
    std::string path_, kept_;
    core::UniqueFd fd_;
  };
  // Whether a socket listens on 127.0.0.1:port.
  static bool listensOnLoopback(int port) {
    char local[48];
    std::snprintf(local, sizeof local, " 0100007F:%04X 00000000:0000 0A ", port);
    return readFile("/proc/net/tcp").find(local) != std::string::npos;
  }
  // Waits for the daemon process to end, leaving it for VqxDaemon to reap.
  static bool ends(const VqxDaemon& d, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(d.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
        return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_P(StartKill, TheProcessEndsWithItsDaemonAndTheServiceStartsAgain) {
  const auto& c = GetParam();
  TempDir dir;
  VqxDaemon d(dir.sub("data"));
  ASSERT_TRUE(d.start());
  const bool restore = c.operation == "restore", add = c.operation == "add";
  const int portNumber = freePort();
  const std::string port = std::to_string(portNumber);
  const std::vector<std::string> addCommand = {"service", "add",  c.kind, "--name", "db", "--port", port,
                                               "--autostart", restore ? "on" : "off"};
  std::vector<std::string> command = addCommand;
  std::string id;
  if (!add) {
    auto withJSON = addCommand;
    withJSON.push_back("--json");
    auto added = d.vqx(withJSON);
    ASSERT_EQ(added.code, 0) << added.err;
    id = json::parse(added.out)["data"]["id"];
    command = {"service", "start", "db"};
  }
  const std::string watched = c.receipt + id;
  if (restore) {
    ASSERT_EQ(d.vqx({"service", "start", "db"}).out, "db started.\n");
    auto backup = d.vqx({"service", "backup", "db", "--json"});
    ASSERT_EQ(backup.code, 0) << backup.err;
    command = {"service", "restore", "db", json::parse(backup.out)["data"]["id"].get<std::string>(), "--yes"};
  }
  const pid_t serving = restore ? engine(d.root(), id).pid : 0;
  const auto answered = kStartingStopLimit + allowFor(30s);

  if (c.ending == Ending::refused) {
    // The engine must be stopped after it listens and before the daemon,
    // looking every 100 ms, sees it listen beside the foreign listener and
    // sends its stop signal; a race a busy machine loses. So nothing races:
    // the engine is held before its port, the daemon is paused once the
    // engine runs, and only then is the engine let go; once it listens it is
    // stopped, and the daemon's next look finds it listening.
    // Declared before the hold, so that a failed assertion lets the engine
    // go before waiting for the answer.
    std::future<VqxOutcome> refused;
    StartUpHold hold;
    ASSERT_EQ(hold.hold(d.root(), id, c.kind), "");
    core::UniqueFd v6(listenIPv6Only(portNumber));
    ASSERT_TRUE(v6.valid()) << "[::]:" << port;

    // No answer within the client's limit reads as a timeout.
    refused = std::async(std::launch::async, [&] { return d.vqx(command, answered); });
    Engine held;
    ASSERT_TRUE(waitUntil(
        [&] { return (held = engine(d.root(), id)).pid != 0 || refused.wait_for(0s) == std::future_status::ready; },
        60s));
    ASSERT_NE(held.pid, 0) << "the start answered before its engine ran: " << errorLine(refused.get()) << d.log();
    Paused daemon;
    ASSERT_TRUE(daemon.pause(d.pid())) << "the daemon could not be paused";
    ASSERT_FALSE(listensOnLoopback(portNumber)) << "the held engine listens";
    ASSERT_TRUE(hold.release()) << "the engine could not be let go";
    ASSERT_TRUE(waitUntil([&] { return listensOnLoopback(portNumber) || !alive(held.pid); }, 60s));
    ASSERT_TRUE(listensOnLoopback(portNumber)) << "the engine never listened\n" << d.log();
    Frozen frozen;
    ASSERT_TRUE(frozen.freeze(held.pid)) << "the engine ended before it was stopped";
    daemon.resume();
    // An operation queued behind the refusal.
    auto behind = std::async(std::launch::async, [&] { return d.vqx({"service", "stop", "db"}, answered); });

    auto answer = refused.get();
    ASSERT_FALSE(answer.timedOut) << "the refusal never answered";
    EXPECT_EQ(errorLine(answer), "vqx: another process listens on service port [::]:" + port +
                                     "; no credential was sent to it, and the service was stopped");
    auto queued = behind.get();
    ASSERT_FALSE(queued.timedOut) << "the operation behind the refusal never answered";
    EXPECT_EQ(queued.out, "db stopped.\n") << queued.err;
    EXPECT_TRUE(waitUntil([&] { return !alive(frozen.pid); })) << "the stopped engine was left running";
    auto left = leftAlongside(d, 0);
    EXPECT_TRUE(left.empty()) << describe(left);
    EXPECT_EQ(info(d, "db").value("status", ""), "stopped");
    v6.reset();
    EXPECT_EQ(d.vqx({"service", "start", "db"}).out, "db started.\n") << d.log();
    EXPECT_EQ(d.vqx({"service", "stop", "db"}).code, 0);
    return;
  }

  core::SpawnOptions client;
  client.argv = {vqxBinary()};
  client.argv.insert(client.argv.end(), command.begin(), command.end());
  client.env = baseEnvironment();
  client.env->push_back("VQX_HOME=" + d.root());
  auto requested = core::spawn(client);
  ASSERT_TRUE(requested) << requested.error().message;
  Engine started;
  const bool starting = waitUntil(
      [&] {
        started = c.program.empty() ? engine(d.root(), watched) : running(d.root(), c.program);
        return started.pid != 0 && (c.blockedSignal == 0 || blocksSignal(started.pid, c.blockedSignal));
      },
      60s);
  // A process found by its command line is also named by a receipt when the
  // row says so: the next daemon can act on it.
  const pid_t named = c.program.empty() || c.receipt.empty() ? started.pid : engine(d.root(), watched).pid;

  if (c.ending == Ending::clientInterrupted) {
    Frozen frozen;
    const bool stopped = starting && frozen.freeze(started.pid);
    ::kill(*requested, SIGINT);
    (void)core::waitChild(*requested);
    ASSERT_TRUE(starting) << (c.program.empty() ? watched : c.program) << " never started";
    ASSERT_TRUE(stopped) << started.processID << " ended before it was stopped";
    EXPECT_EQ(named, started.pid) << "no " << watched << " receipt names " << started.processID;
    auto stopping = d.vqx({"daemon", "stop"});
    ASSERT_EQ(stopping.code, 0) << stopping.err;
    if (!ends(d, answered)) {
      d.kill();
      FAIL() << "the daemon outlived its stop limit\n" << d.log();
    }
    EXPECT_FALSE(alive(frozen.pid)) << started.processID << " (PID " << frozen.pid << ") outlived its daemon";
    (void)d.stop();
    auto left = leftAlongside(d, 0);
    EXPECT_TRUE(left.empty()) << describe(left);
    std::vector<std::string> leftovers;
    EXPECT_TRUE(waitUntil([&] { return (leftovers = credentialLeftovers(d.root())).empty(); }, 10s))
        << leftovers.front();
    ASSERT_TRUE(d.start()) << d.log();
    if (add) {
      EXPECT_NE(d.vqx({"service", "info", "db"}).code, 0) << "an interrupted add registers nothing";
    } else {
      EXPECT_EQ(d.vqx({"service", "start", "db"}).out, "db started.\n") << d.log();
      EXPECT_EQ(d.vqx({"service", "stop", "db"}).code, 0);
    }
    return;
  }

  d.kill();
  (void)core::waitChild(*requested);
  ASSERT_TRUE(starting) << (c.program.empty() ? watched : c.program) << " never started";
  EXPECT_EQ(named, started.pid) << "no " << watched << " receipt names " << started.processID;

  ASSERT_TRUE(d.start()) << d.log();
  EXPECT_TRUE(waitUntil([&] { return !alive(started.pid); }, 10s))
      << started.processID << " (PID " << started.pid << ") outlived its daemon\n" << d.log();
  // A restore's recovery brings the service's own engine back; the start's
  // service stays stopped; the add's was never registered.
  json shown;
  if (!add) {
    ASSERT_TRUE(waitUntil(
        [&] {
          shown = info(d, "db");
          return shown.value("status", "") == (restore ? "running" : "stopped") && shown["recoveryRequired"] == false;
        },
        30s))
        << shown.dump() << d.log();
  }
  const pid_t now = add ? 0 : engine(d.root(), id).pid;
  auto left = leftAlongside(d, now);
  EXPECT_TRUE(left.empty()) << describe(left);
  std::vector<std::string> leftovers;
  EXPECT_TRUE(waitUntil([&] { return (leftovers = credentialLeftovers(d.root())).empty(); }, 10s))
      << leftovers.front() << "\n" << d.log();
  if (add) {
    EXPECT_NE(d.vqx({"service", "info", "db"}).code, 0) << "an unfinished add registers nothing";
    auto again = d.vqx(addCommand);
    EXPECT_EQ(again.code, 0) << again.err << d.log();
  } else if (restore) {
    EXPECT_NE(now, serving) << "recovery starts the service again";
  } else {
    EXPECT_EQ(d.vqx({"service", "start", "db"}).out, "db started.\n") << d.log();
  }
  EXPECT_EQ(d.vqx({"service", "stop", "db"}).code, 0);
}

// Every place the daemon starts a long-lived process, with a kill case
// each; the import's are in import_pipeline_test. MariaDB's bootstrap
// server and PostgreSQL's engine also meet an interrupted client and a
// daemon stop (PostgreSQL's add runs only initdb, which its own limit ends),
// and both engines a refused start.
INSTANTIATE_TEST_SUITE_P(
    Engines, StartKill,
    ::testing::Values(EngineKill{"mariadb", "start", SIGTERM, "", ""},
                      EngineKill{"postgresql", "start", 0, "", ""},
                      EngineKill{"mariadb", "restore", SIGTERM, "validation-", ""},
                      EngineKill{"mariadb", "add", SIGTERM, "initialize-", "--init-file="},
                      EngineKill{"postgresql", "add", 0, "", "/initdb "},
                      EngineKill{"mariadb", "add", SIGTERM, "initialize-", "--init-file=", Ending::clientInterrupted},
                      EngineKill{"postgresql", "start", 0, "", "", Ending::clientInterrupted},
                      EngineKill{"mariadb", "start", 0, "", "", Ending::refused},
                      EngineKill{"postgresql", "start", 0, "", "", Ending::refused}),
    [](const auto& info) { return rowName(info.param); });
}  // namespace
}  // namespace vqx::testing
