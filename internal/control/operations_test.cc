/*
 * Drives the operation table through Manager::answer on a manager that is created but not run, so
 * each test sees exactly one request and its reply. The fixtures write registrations and service
 * directories into a temporary data root, and tests put processes, restart states and recovery
 * errors straight into the manager's tables. Results are checked twice where it matters: in the
 * reply and in the workspace state read back from disk. Several tests hold the operation slot or
 * the workspace lock themselves to show which operations wait and how a wait ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/control/operations.h"
#include "internal/core/file_lock.h"
#include "internal/core/files.h"
#include "internal/workspace/state.h"
#include "tests/support/service_record.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Gives the fixture short rows: no secondary port and autostart on unless stated. The remaining
// fields come from the shared test record.
workspace::Service operationService(std::string id, std::string name, std::string kind, int port, int secondary = 0,
                           bool autoStart = true) {
  return testing::serviceRecord(std::move(id), std::move(name), std::move(kind), port, secondary, autoStart);
}

// Ids of 32 equal digits are easy to tell apart in paths and failure messages.
const std::string kRedisID = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kCacheID = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kMailID = "cccccccccccccccccccccccccccccccc";

// A data root with three hand-written registrations and a manager for it
// that is not running: its dispatch is driven directly.
class Operations : public ::testing::Test {
 protected:
  // The tests rely on this order and these flags: services[0] is the redis service, [1] the
  // memcached one with autostart off, [2] the mailpit one with a secondary port.
  void SetUp() override {
    workspace::State state;
    state.services = {operationService(kRedisID, "cache-db", "redis", 6400),
                      operationService(kCacheID, "memo", "memcached", 11300, 0, false),
                      operationService(kMailID, "mail", "mailpit", 8025, 1025)};
    // Saved before the manager is created, so the manager finds the registrations in place.
    ASSERT_TRUE(workspace::save(root(), state).has_value());
    manager = Manager::create(root());
    // Operations that fetch the catalog fail at once, without the network.
    manager->options().catalog.baseURL = "http://localhost";
  }

  const std::string& root() const { return dir.path(); }
  // The fixed id lets tests check that it comes back. The default context never ends, so a call
  // that has to wait for the slot waits without limit; tests that expect a refusal pass a timed
  // context.
  Response call(const std::string& command, const Arguments& args = {},
                const core::Context& ctx = core::Context::background()) {
    return manager->answer(ctx, Request{"req-1", command, args});
  }
  // Reads the file and not the manager, so it shows what an operation really committed.
  workspace::State state() {
    auto s = workspace::load(root());
    EXPECT_TRUE(s.has_value());
    return s ? *s : workspace::State{};
  }
  // Goes through the status operation and selects by id, so tests need not know a service's place
  // in the list.
  core::Json statusOf(const std::string& id) {
    auto r = call("status");
    EXPECT_TRUE(r.ok) << r.message;
    for (const auto& rec : *r.data) {
      if (rec["id"] == id) return rec;
    }
    ADD_FAILURE() << "no status for " << id;
    return {};
  }

  // Declared before the manager and therefore destroyed after it: the directory still exists while
  // the manager shuts down.
  TempDir dir;
  std::unique_ptr<Manager> manager;
};

TEST(OperationsEmpty, StatusAndListOfNoServices) {
  TempDir dir;
  auto m = Manager::create(dir.path());
  for (const char* command : {"status", "services.list"}) {
    auto r = m->answer(core::Context::background(), Request{"x", command, std::nullopt});
    EXPECT_EQ(r.id, "x");
    EXPECT_TRUE(r.ok) << command;
    EXPECT_EQ(r.message, "VQX services");
    ASSERT_TRUE(r.data);
    // No services must be an empty array; a null would not compare equal.
    EXPECT_EQ(*r.data, core::Json::array());
  }
  EXPECT_FALSE(::access(dir.sub("workspace.json").c_str(), F_OK) == 0) << "a read must not create the state";
}

// The records come in the order of the saved state, so they can be checked by index.
TEST_F(Operations, StatusRecords) {
  auto r = call("services.list");
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.data->size(), 3u);
  const auto& redis = (*r.data)[0];
  EXPECT_EQ(redis["id"], kRedisID);
  EXPECT_EQ(redis["name"], "cache-db");
  EXPECT_EQ(redis["kind"], "redis");
  EXPECT_EQ(redis["version"], "1.0.0");
  EXPECT_EQ(redis["port"], 6400);
  EXPECT_EQ(redis["secondaryPort"], 0);
  EXPECT_EQ(redis["persistent"], true);
  EXPECT_EQ(redis["autoStart"], true);
  EXPECT_EQ(redis["status"], "stopped");
  EXPECT_EQ(redis["logWriteFailed"], false);
  EXPECT_EQ(redis["recoveryRequired"], false);
  // The keys for restarts and a pending shutdown appear only when there is something to tell, so
  // absence is the expected result here, not false or 0.
  EXPECT_FALSE(redis.contains("restartAttempts"));
  EXPECT_FALSE(redis.contains("priorShutdownPending"));
  // Persistence follows the kind: the memcached service is the one that keeps nothing.
  EXPECT_EQ((*r.data)[1]["persistent"], false);
  EXPECT_EQ((*r.data)[1]["autoStart"], false);
  EXPECT_EQ((*r.data)[2]["secondaryPort"], 1025);
}

TEST_F(Operations, StatusFollowsTheProcessTable) {
  struct Case {
    bool ready, stopping, exited, logFailed;
    std::string want;
  };
  // The rows show which flag wins. A ready process that is stopping reports "stopping", and an
  // exited one reports "stopped" although ready is still set.
  const std::vector<Case> cases = {
      {false, false, false, false, "starting"},
      {true, false, false, true, "running"},
      {true, true, false, false, "stopping"},
      {true, false, true, true, "stopped"},
  };
  for (const auto& c : cases) {
    // Each case files a new process under the same id, and the status then follows the new one.
    auto p = std::make_shared<ManagedProcess>();
    p->service = state().services[0];
    p->ready = c.ready;
    p->stopping = c.stopping;
    // Captures a reference into cases, so the vector has to outlive the status calls that ask for
    // it.
    p->logWriteFailed = [&c] { return c.logFailed; };
    // finish is what marks the process as exited; the empty text means it ended without a failure
    // to report.
    if (c.exited) p->finish("");
    manager->processes().file(kRedisID, p);
    auto rec = statusOf(kRedisID);
    EXPECT_EQ(rec["status"], c.want);
    // An exited process no longer reports its log.
    EXPECT_EQ(rec["logWriteFailed"], c.logFailed && !c.exited) << c.want;
    // A process counts as running until it has exited, so the starting and stopping cases are
    // running too.
    EXPECT_EQ(manager->processes().running(kRedisID), !c.exited);
  }
  // Validation instances are not the service's status.
  auto v = std::make_shared<ManagedProcess>();
  v->ready = true;
  // Filed under a prefixed key, so a lookup by the plain service id does not find it.
  manager->processes().file("validation-" + kCacheID, v);
  EXPECT_EQ(statusOf(kCacheID)["status"], "stopped");
}

// Puts each of the three services into a different state and checks that one's fields do not show
// up in another's record.
TEST_F(Operations, StatusShowsRecoveryAndRestarts) {
  auto at = WallClock::from_time_t(1767322800);  // 2026-01-02T03:00:00Z
  manager->supervision().setRecovery(kRedisID, Error{"the journal could not be read"});
  manager->supervision().schedulePriorShutdown(kRedisID, at);
  RestartState pending;
  pending.attempts = 2;
  pending.pending = true;
  // 65 seconds after 03:00:00 is 03:01:05; crossing a minute shows that the time is formatted and
  // not just copied.
  pending.next = at + 65s;
  pending.failure = "Database process exited unexpectedly.";
  manager->supervision().setRestart(kCacheID, pending);
  RestartState blocked;
  blocked.attempts = 5;
  // pending stays unset here, which is why this service reports "stopped" and has no
  // nextRestartAt, while the memcached one reports "restarting".
  blocked.blocked = true;
  blocked.failure = "Database restart failed: no";
  manager->supervision().setRestart(kMailID, blocked);

  auto redis = statusOf(kRedisID);
  EXPECT_EQ(redis["recoveryRequired"], true);
  // The redis service has a recovery error and a pending shutdown check at once; both are
  // reported, and the status is "recovering".
  EXPECT_EQ(redis["status"], "recovering");
  EXPECT_EQ(redis["priorShutdownPending"], true);
  EXPECT_EQ(redis["nextRecoveryCheckAt"], "2026-01-02T03:00:00Z");

  auto memo = statusOf(kCacheID);
  EXPECT_EQ(memo["status"], "restarting");
  EXPECT_EQ(memo["restartAttempts"], 2);
  EXPECT_EQ(memo["lastFailure"], "Database process exited unexpectedly.");
  EXPECT_EQ(memo["restartBlocked"], false);
  EXPECT_EQ(memo["nextRestartAt"], "2026-01-02T03:01:05Z");

  auto mail = statusOf(kMailID);
  EXPECT_EQ(mail["status"], "stopped");
  EXPECT_EQ(mail["restartBlocked"], true);
  EXPECT_FALSE(mail.contains("nextRestartAt"));

  // Clearing the states must remove restartAttempts altogether but keep recoveryRequired, now
  // false.
  manager->clearRestart(kCacheID);
  manager->supervision().setRecovery(kRedisID, std::nullopt);
  EXPECT_FALSE(statusOf(kCacheID).contains("restartAttempts"));
  EXPECT_EQ(statusOf(kRedisID)["recoveryRequired"], false);
}

TEST_F(Operations, UnknownOperations) {
  // Covers the near misses: the match is case-sensitive and does not trim, so "Status" and
  // "services.list " with a trailing space are unknown.
  for (const std::string command : {"", "services.frobnicate", "nonsense", "Status", "services.list "}) {
    auto r = call(command);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "unknown command \"" + command + "\"");
    EXPECT_EQ(r.id, "req-1");
    EXPECT_FALSE(r.data);
  }
  // The newline must come back as the two characters \n, so a name cannot break the message into
  // lines.
  EXPECT_EQ(call("services.\n").message, "unknown command \"services.\\n\"");
}

// Checks rules that the table states by hand and the compiler does not enforce, so a new row that
// breaks one fails here.
TEST(OperationTable, NamesAreUniqueAndReadsNeverTakeTheSlot) {
  std::set<std::string_view> names;
  for (const auto& op : operations()) {
    EXPECT_TRUE(names.insert(op.name).second) << "two rows for " << op.name;
    // A row that only reads must not queue behind a long operation, so the two flags exclude each
    // other.
    EXPECT_FALSE(op.readOnly && op.slot) << op.name;
    // What the serving thread answers itself must never wait.
    EXPECT_TRUE(!op.immediate || (op.readOnly && !op.slot)) << op.name;
    EXPECT_NE(op.work, nullptr) << op.name;
    // Compares addresses: each row must be found by its own name and not be hidden by an earlier
    // row or a family.
    EXPECT_EQ(findOperation(op.name), &op) << op.name;
  }
  // A family answers the names of its own that have no row, and nothing else.
  ASSERT_NE(findOperation("backup-plans.frobnicate"), nullptr);
  EXPECT_EQ(findOperation("backup-plans.frobnicate")->name, "backup-plans.");
  EXPECT_EQ(findOperation("backup-plans"), nullptr);
  // Only names with a family row have this fallback; there is none for "services.".
  EXPECT_EQ(findOperation("services."), nullptr);
}

// With the slot held elsewhere, each row either waits for it (and gives up
// with its context) or answers beside it, as its row says.
TEST_F(Operations, DispatchTakesTheSlotAsTheTableSays) {
  auto slot = manager->operation(core::Context::background());
  ASSERT_TRUE(slot.has_value());
  for (const auto& op : operations()) {
    // 20 ms is enough for a slot row to give up. The same limit bounds the rows that do not take
    // the slot.
    auto timed = core::Context::withTimeout(core::Context::background(), 20ms);
    auto r = call(std::string(op.name), {{"service", "memo"}, {"enabled", "on"}}, timed.context);
    // An equality of two booleans: slot rows must time out, and the others must give some other
    // answer. Whether that answer is a success does not matter, since many rows lack their
    // arguments or files here.
    EXPECT_EQ(r.message == "context deadline exceeded", op.slot) << op.name << ": " << r.message;
    EXPECT_EQ(r.id, "req-1");
  }
  // The slot is still held, so this also shows that the family row answers without it.
  EXPECT_EQ(call("backup-plans.frobnicate").message, "unknown backup plan operation");
}

TEST_F(Operations, ServiceResolution) {
  struct Case {
    std::string command, service;
  };
  // An unknown name, an empty one and one in the wrong case all get the same refusal, which means
  // no unique match.
  for (const auto& c : std::vector<Case>{{"services.remove", "nope"},
                                         {"services.autostart", ""},
                                         {"services.remove", "CACHE-DB"}}) {
    auto r = call(c.command, {{"service", c.service}, {"enabled", "on"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "service \"" + c.service + "\" was not found uniquely");
  }
  // A name or an id both resolve.
  EXPECT_TRUE(call("services.autostart", {{"service", kCacheID}, {"enabled", "on"}}).ok);
  // Puts the flag back, using the name where the line before used the id.
  EXPECT_TRUE(call("services.autostart", {{"service", "memo"}, {"enabled", "off"}}).ok);
}

TEST_F(Operations, AutostartChangesOnlyTheFlag) {
  for (const std::string bad : {"yes", "", "ON", "true"}) {
    auto r = call("services.autostart", {{"service", "cache-db"}, {"enabled", bad}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "use on or off");
  }
  // The refused values must leave the saved flag as the fixture set it.
  EXPECT_TRUE(state().services[0].autoStart);

  // A running process is filed so that the operation has an entry to update in the process table,
  // and so that a wrongful stop would show.
  auto running = std::make_shared<ManagedProcess>();
  running->ready = true;
  manager->processes().file(kRedisID, running);
  auto r = call("services.autostart", {{"service", "cache-db"}, {"enabled", "off"}});
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Autostart updated.");
  EXPECT_FALSE(r.data);
  // Kept as the baseline for the comparison at the end of the test.
  auto after = state();
  EXPECT_FALSE(after.services[0].autoStart);
  EXPECT_FALSE(running->exited()) << "turning autostart off leaves a running service running";
  EXPECT_EQ(statusOf(kRedisID)["status"], "running");

  EXPECT_TRUE(call("services.autostart", {{"service", "memo"}, {"enabled", "on"}}).ok);
  // Applies the expected change to the baseline by hand; comparing whole states then catches a
  // change to any other field.
  after.services[1].autoStart = true;
  EXPECT_EQ(state(), after) << "nothing but the two flags changed";
}

TEST_F(Operations, RemoveRefusalsAndSuccess) {
  // An unfinished transaction blocks the removal.
  ASSERT_EQ(::mkdir((root() + "/transactions").c_str(), 0700), 0);
  // The content is irrelevant, because the removal looks only at whether the journal exists.
  testing::writeFile(root() + "/transactions/" + kRedisID + ".json", "{}");
  auto r = call("services.remove", {{"service", "cache-db"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "complete service recover before removing this registration");
  // The journal has to go first, since it is checked before the process and would hide the next
  // refusal.
  ASSERT_EQ(::unlink((root() + "/transactions/" + kRedisID + ".json").c_str()), 0);

  // A running engine blocks it.
  auto p = std::make_shared<ManagedProcess>();
  // The process is not marked ready: one that is still starting must block the removal as well.
  manager->processes().file(kRedisID, p);
  r = call("services.remove", {{"service", "cache-db"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "stop the service before removing its registration");
  EXPECT_EQ(state().services.size(), 3u);

  // Once stopped, only the registration goes.
  p->finish("");
  std::string dataDir = root() + "/services/" + kRedisID;
  // The directories are created by hand, because this fixture saves only registrations.
  ASSERT_EQ(::mkdir((root() + "/services").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dataDir.c_str(), 0700), 0);
  testing::writeFile(dataDir + "/credentials.json", "{}");
  r = call("services.remove", {{"service", kRedisID}});
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Service registration removed. Its data is retained at " + dataDir);
  auto after = state();
  ASSERT_EQ(after.services.size(), 2u);
  EXPECT_EQ(after.services[0].id, kCacheID);
  EXPECT_EQ(after.services[1].id, kMailID);
  // The credentials stand for the service's data; they must survive the removal unchanged.
  EXPECT_EQ(testing::readFile(dataDir + "/credentials.json"), "{}");
  // The id no longer resolves, so a second removal is refused by the lookup and not by the removal
  // itself.
  EXPECT_EQ(call("services.remove", {{"service", kRedisID}}).message,
            "service \"" + kRedisID + "\" was not found uniquely");
}

TEST_F(Operations, SlotOperationsWaitButReadsDoNot) {
  // Taken by the test itself, which plays the part of a long operation.
  auto slot = manager->operation(core::Context::background());
  ASSERT_TRUE(slot.has_value());
  auto timed = core::Context::withTimeout(core::Context::background(), 100ms);
  auto r = call("services.autostart", {{"service", "memo"}, {"enabled", "on"}}, timed.context);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "context deadline exceeded");
  // The request that timed out must not have changed the state.
  EXPECT_FALSE(state().services[1].autoStart);
  EXPECT_TRUE(call("status").ok) << "read-only operations never wait for the slot";

  std::thread waiter([&] { r = call("services.autostart", {{"service", "memo"}, {"enabled", "on"}}); });
  // Gives the thread time to reach the slot. A slow thread would find the slot free instead and
  // pass too, so the pause cannot cause a false failure.
  std::this_thread::sleep_for(50ms);
  slot->release();
  // r is written by the thread, so it may be read only after the join.
  waiter.join();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(state().services[1].autoStart);
  // The operation released the slot when it answered.
  EXPECT_TRUE(manager->operation(core::Context::background()).has_value());
}

TEST_F(Operations, BrokenStateIsTheAnswer) {
  // Damaged after the manager was created, which shows that the state is read for each request and
  // not kept from the start.
  testing::writeFile(root() + "/workspace.json", "{\"schemaVersion\": 2}");
  // One command reads the whole list and the other resolves a single service; both must report the
  // state's error and not a missing service.
  for (const char* command : {"status", "services.remove"}) {
    auto r = call(command, {{"service", "cache-db"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "unsupported workspace schema") << command;
  }
}

// An operation waiting for workspace.lock, which another process holds,
// ends with its client's hang-up or with the daemon's stop, and does not
// commit its change once the lock is free.
TEST_F(Operations, LockWaitEndsWithTheRequestAndNeverCommitsLater) {
  for (bool daemonStops : {false, true}) {
    SCOPED_TRACE(daemonStops ? "daemon stops" : "client hangs up");
    auto lockPath = root() + "/workspace.lock";
    // Opening the lock file separately lets this process play the other holder.
    auto other = core::openFile(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    ASSERT_TRUE(other) << other.error().message;
    auto held = core::tryLock(std::move(*other), lockPath);
    ASSERT_TRUE(held) << held.error().message;

    auto daemon = core::Context::withCancel(core::Context::background());
    // The request's context is a child of the daemon's, so cancelling either one ends the
    // operation with the same message.
    auto request = core::Context::withCancel(daemon.context);
    Response r;
    // Polled by the test while the thread runs. r itself is not atomic and is read only after the
    // join.
    std::atomic<bool> answered{false};
    std::thread operation([&] {
      r = call("services.autostart", {{"service", "memo"}, {"enabled", "on"}}, request.context);
      answered = true;
    });
    // Lets the operation get as far as waiting for the lock before its context is cancelled.
    std::this_thread::sleep_for(100ms);
    (daemonStops ? daemon.cancel : request.cancel)();
    // Waits at most 500 times 10 ms, about 5 seconds, so a hanging operation fails the test
    // instead of blocking it.
    for (int i = 0; i < 500 && !answered; i++) std::this_thread::sleep_for(10ms);
    // Recorded before the lock is released; afterwards an operation that ignored the cancellation
    // could answer too and would look as if it had been in time.
    bool answeredWhileHeld = answered;
    // Released before the join, so the thread can finish even if it was still waiting for the
    // lock.
    held->reset();
    operation.join();
    EXPECT_TRUE(answeredWhileHeld) << "the operation waited for the lock after its request ended";
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "context canceled");
    // Read after the lock was free and the thread had ended, so a late commit would be visible.
    EXPECT_FALSE(state().services[1].autoStart) << "the abandoned operation committed its change";
    // The slot is free again for the next operation.
    EXPECT_TRUE(call("services.autostart", {{"service", "memo"}, {"enabled", "off"}}).ok);
  }
}

}  // namespace
}  // namespace vqx::control

namespace vqx::control {
namespace {

// The service directories of the three registrations, each with
// credentials, as add leaves them.
class ServiceOperations : public Operations {
 protected:
  void SetUp() override {
    // The base fixture comes first: it saves the registrations and creates the manager.
    Operations::SetUp();
    ASSERT_EQ(::mkdir((root() + "/services").c_str(), 0700), 0);
    for (const auto& id : {kRedisID, kCacheID, kMailID}) {
      ASSERT_EQ(::mkdir((root() + "/services/" + id).c_str(), 0700), 0);
      ASSERT_EQ(::mkdir((root() + "/services/" + id + "/data").c_str(), 0700), 0);
      // Written in the form the credential reader accepts; ConnectionDetailsByKind replaces one
      // with a bad file to see the refusal.
      testing::writeFile(root() + "/services/" + id + "/credentials.json",
                         "{\"password\": \"" + kPassword + "\", \"username\": \"vqx\"}\n");
    }
  }
  // Initialised with the fixture object, so it is ready when SetUp writes the files.
  const std::string kPassword = std::string(64, 'e');
};

TEST_F(ServiceOperations, ConnectionDetailsByKind) {
  auto redis = call("services.env", {{"service", "cache-db"}});
  ASSERT_TRUE(redis.ok) << redis.message;
  EXPECT_EQ(redis.message, "Connection details");
  // Compares the whole record, which also proves that no secondaryPort key is sent for a service
  // that has none.
  EXPECT_EQ(*redis.data, core::Json::parse(R"({"host": "127.0.0.1", "port": 6400, "username": "vqx", "password": ")" +
                                            kPassword + R"(", "kind": "redis", "persistent": true})"));
  auto mail = call("services.env", {{"service", "mail"}});
  ASSERT_TRUE(mail.ok) << mail.message;
  // The same port appears twice: under the general key and under the one meant for mail clients.
  EXPECT_EQ((*mail.data)["secondaryPort"], 1025);
  EXPECT_EQ((*mail.data)["smtpPort"], 1025);
  EXPECT_EQ((*mail.data)["authentication"], "basic and SMTP PLAIN on loopback");
  auto memo = call("services.env", {{"service", "memo"}});
  ASSERT_TRUE(memo.ok) << memo.message;
  EXPECT_EQ((*memo.data)["persistent"], false);
  EXPECT_EQ((*memo.data)["authentication"], "text token (-Y); not SASL");
  EXPECT_EQ((*memo.data)["cacheWarning"], "Cached entries are discarded on stop, restart, update or recovery.");
  // A damaged credentials file is the answer, not a record.
  testing::writeFile(root() + "/services/" + kRedisID + "/credentials.json", "{\"password\": \"x\", \"username\": \"vqx\"}");
  // The file is still well-formed JSON with both keys, so the refusal comes from its content and
  // not from parsing.
  EXPECT_EQ(call("services.env", {{"service", "cache-db"}}).message, "invalid private service credentials");
}

TEST_F(ServiceOperations, LogsAreTheLastBytesOfTheCurrentLog) {
  const auto log = root() + "/services/" + kRedisID + "/service.log";
  // Before the first start there is no log; the error must name the file.
  auto missing = call("services.logs", {{"service", "cache-db"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.message.find("service.log"), std::string::npos) << missing.message;
  std::string text;
  // Numbered lines make each part of the text different, so a tail taken from the wrong offset
  // does not compare equal.
  for (int i = 0; text.size() < 100 * 1024; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(100 * 1024);
  testing::writeFile(log, text);
  auto r = call("services.logs", {{"service", "cache-db"}});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Recent service output");
  // 102,400 minus 32,768 is 69,632, so the expected text starts there, wherever that falls within
  // a line.
  EXPECT_EQ(r.data->get<std::string>(), text.substr(text.size() - 32768));
  testing::writeFile(log, "short\n");
  // A log smaller than the tail comes back whole and without padding.
  EXPECT_EQ(call("services.logs", {{"service", "cache-db"}}).data->get<std::string>(), "short\n");
}

TEST_F(ServiceOperations, InformationAddsWhereTheDataLivesAndWhyRecoveryWaits) {
  // Set directly, so the message and the flag can be checked without a failing recovery.
  manager->supervision().setRecovery(kRedisID, Error{"the journal could not be read"});
  auto r = call("services.info", {{"service", "cache-db"}});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Service information");
  EXPECT_EQ((*r.data)["dataDirectory"], root() + "/services/" + kRedisID + "/data");
  EXPECT_EQ((*r.data)["packageID"], "redis-1");
  EXPECT_EQ((*r.data)["compatibilityLine"], "1");
  EXPECT_EQ((*r.data)["recoveryMessage"], "the journal could not be read");
  EXPECT_EQ((*r.data)["recoveryRequired"], true);
  // A service without a recovery error still has the key, with an empty text.
  EXPECT_EQ((*call("services.info", {{"service", "memo"}}).data)["recoveryMessage"], "");
}

TEST_F(ServiceOperations, StartAndStopHonourRecoveryAndRestartState) {
  // A blocked service is not started, by start or restart, and stays blocked.
  manager->supervision().setRecovery(kRedisID, Error{"the journal could not be read"});
  for (const char* op : {"services.start", "services.restart"}) {
    // The refusal comes before any engine is touched, so the test needs no engine.
    EXPECT_EQ(call(op, {{"service", "cache-db"}}).message, "complete service recover before restarting this service");
  }
  // An explicit start lifts a blocked automatic restart but not a recovery block.
  EXPECT_TRUE(manager->supervision().recoveryBlocked(kRedisID));

  // A stop of a service with no process succeeds and forgets its restarts.
  RestartState restarting;
  restarting.attempts = 2;
  manager->supervision().setRestart(kCacheID, restarting);
  auto stopped = call("services.stop", {{"service", "memo"}});
  EXPECT_TRUE(stopped.ok) << stopped.message;
  EXPECT_EQ(stopped.message, "memo stopped.");
  // A stop must also forget planned restarts, or the service would come back by itself.
  EXPECT_FALSE(statusOf(kCacheID).contains("restartAttempts"));

  // A stop while a prior-shutdown retry waits cancels it and blocks the service.
  manager->supervision().schedulePriorShutdown(kMailID, WallClock::now() + 1s);
  auto cancelled = call("services.stop", {{"service", "mail"}});
  EXPECT_TRUE(cancelled.ok) << cancelled.message;
  EXPECT_EQ(cancelled.message, "Automatic recovery cancelled. The previous database is finishing its clean shutdown.");
  // Cancelling the retry leaves the recovery undone, so the service stays blocked until it is
  // recovered explicitly.
  EXPECT_TRUE(manager->supervision().recoveryBlocked(kMailID));
  EXPECT_FALSE(statusOf(kMailID).contains("priorShutdownPending"));
}

}  // namespace
}  // namespace vqx::control
