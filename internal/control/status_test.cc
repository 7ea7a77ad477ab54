#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/workspace/state.h"
#include "tests/support/service_record.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;

const std::string kRedisID = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kCacheID = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A manager that is not running over two hand-written registrations; its
// tables are changed directly, the way the start path, supervision and
// recovery change them.
class StatusReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    state.services = {testing::serviceRecord(kRedisID, "cache-db", "redis", 6400),
                      testing::serviceRecord(kCacheID, "memo", "memcached", 11300, 0, false)};
    save();
    manager = Manager::create(dir.path());
  }
  void save() { ASSERT_TRUE(workspace::save(dir.path(), state)); }

  // The reply line the daemon writes for status, and the list it carries.
  struct Reply {
    std::string line;
    core::Json records;
    std::shared_ptr<const std::string> text;  // the kept text the line was made from
  };
  Reply status() {
    auto r = manager->answer(core::Context::background(), Request{"req", "status", std::nullopt});
    EXPECT_TRUE(r.ok) << r.message;
    if (!r.ok || !r.data) return {};
    auto line = encodeResponse(r);
    // The reply carries the very text of its records.
    EXPECT_EQ(line, core::dumpCompact(toJson(r)));
    return {line, *r.data, r.encodedData};
  }
  // The status once it is kept: a state file rewritten a moment ago is read
  // again until it is old enough to be told from the next rewrite.
  Reply kept() {
    auto reply = status();
    for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
      auto next = status();
      if (next.text == reply.text) break;
      reply = next;
    }
    return reply;
  }
  core::Json recordOf(const Reply& reply, const std::string& id) {
    for (const auto& record : reply.records)
      if (record["id"] == id) return record;
    ADD_FAILURE() << "no record for " << id;
    return core::Json::object();
  }

  testing::TempDir dir;
  workspace::State state;
  std::unique_ptr<Manager> manager;
};

// Every input of a record, changed alone after a status was made: the next
// status shows the change, and until the next change the same list is
// handed out again.
TEST_F(StatusReplies, EveryChangeShowsInTheNextStatus) {
  auto process = std::make_shared<ManagedProcess>();
  bool logFailed = false;
  const auto at = WallClock::from_time_t(1767322800);  // 2026-01-02T03:00:00Z
  RestartState restart;
  restart.attempts = 1;
  restart.pending = true;
  restart.next = at + 2s;
  restart.failure = "Database process exited unexpectedly.";

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string id;
    core::Json want;                  // members the record must have
    std::vector<std::string> absent;  // members it must not have
  };
  const std::vector<Step> steps = {
      {"port changed in the state file",
       [&] {
         state.services[0].port = 6401;
         save();
       },
       kRedisID, {{"port", 6401}, {"status", "stopped"}}, {}},
      {"autostart changed and saved again at once",
       [&] {
         state.services[0].autoStart = false;
         save();
       },
       kRedisID, {{"autoStart", false}}, {}},
      {"a process is filed",
       [&] {
         process->service = state.services[0];
         process->logWriteFailed = [&logFailed] { return logFailed; };
         manager->processes().file(kRedisID, process);
       },
       kRedisID, {{"status", "starting"}, {"logWriteFailed", false}}, {}},
      {"the process becomes ready", [&] { process->ready = true; }, kRedisID, {{"status", "running"}}, {}},
      {"its log fails to write", [&] { logFailed = true; }, kRedisID, {{"logWriteFailed", true}}, {}},
      {"it is being stopped", [&] { process->stopping = true; }, kRedisID, {{"status", "stopping"}}, {}},
      {"the process exits", [&] { process->finish("signal: killed"); }, kRedisID,
       {{"status", "stopped"}, {"logWriteFailed", false}}, {}},
      {"a restart becomes pending", [&] { manager->supervision().setRestart(kRedisID, restart); }, kRedisID,
       {{"status", "restarting"},
        {"restartAttempts", 1},
        {"lastFailure", "Database process exited unexpectedly."},
        {"restartBlocked", false},
        {"nextRestartAt", "2026-01-02T03:00:02Z"}},
       {}},
      {"the same restart one attempt later",
       [&] {
         restart.attempts = 2;
         restart.next = at + 4s;
         manager->supervision().setRestart(kRedisID, restart);
       },
       kRedisID, {{"restartAttempts", 2}, {"nextRestartAt", "2026-01-02T03:00:04Z"}}, {}},
      {"the restarts are blocked",
       [&] {
         restart.pending = false;
         restart.blocked = true;
         restart.failure += " Automatic restart limit reached; inspect service logs and start it explicitly.";
         manager->supervision().setRestart(kRedisID, restart);
       },
       kRedisID,
       {{"status", "stopped"},
        {"restartBlocked", true},
        {"lastFailure",
         "Database process exited unexpectedly. Automatic restart limit reached; inspect service logs and start it "
         "explicitly."}},
       {"nextRestartAt"}},
      {"the restart state is forgotten", [&] { manager->clearRestart(kRedisID); }, kRedisID, {},
       {"restartAttempts", "lastFailure", "restartBlocked", "nextRestartAt"}},
      {"a recovery error is recorded", [&] { manager->supervision().setRecovery(kCacheID, Error{"journal unreadable"}); },
       kCacheID, {{"recoveryRequired", true}, {"status", "stopped"}}, {}},
      {"a prior-shutdown retry is scheduled", [&] { manager->supervision().schedulePriorShutdown(kCacheID, at); }, kCacheID,
       {{"status", "recovering"}, {"priorShutdownPending", true}, {"nextRecoveryCheckAt", "2026-01-02T03:00:00Z"}},
       {}},
      {"the retry moves a second", [&] { manager->supervision().schedulePriorShutdown(kCacheID, at + 1s); }, kCacheID,
       {{"nextRecoveryCheckAt", "2026-01-02T03:00:01Z"}}, {}},
      {"the retry is cancelled", [&] { EXPECT_TRUE(manager->supervision().cancelPriorShutdown(kCacheID)); }, kCacheID,
       {{"status", "stopped"}, {"recoveryRequired", true}}, {"priorShutdownPending", "nextRecoveryCheckAt"}},
      {"recovery succeeds", [&] { manager->supervision().setRecovery(kCacheID, std::nullopt); }, kCacheID,
       {{"recoveryRequired", false}}, {}},
      {"a service is removed from the state file",
       [&] {
         state.services.pop_back();
         save();
       },
       kRedisID, {{"port", 6401}}, {}},
  };

  auto before = status();
  for (const auto& step : steps) {
    step.change();
    auto after = status();
    EXPECT_NE(after.line, before.line) << step.what;
    auto record = recordOf(after, step.id);
    for (const auto& [key, value] : step.want.items()) EXPECT_EQ(record[key], value) << step.what << ": " << key;
    for (const auto& key : step.absent) EXPECT_FALSE(record.contains(key)) << step.what << ": " << key;
    // Nothing changed since: the same list again, not a new one.
    auto again = kept();
    EXPECT_EQ(again.line, after.line) << step.what;
    EXPECT_EQ(status().text, again.text) << step.what;
    before = after;
  }
  EXPECT_EQ(before.records.size(), 1u);
  ASSERT_EQ(::unlink(dir.sub("workspace.json").c_str()), 0);
  EXPECT_EQ(status().records, core::Json::array());
}

// The records keep the order of their members and the registrations'
// order, whoever asks: the list of the reply and the one services.info
// starts from are the same.
TEST_F(StatusReplies, RecordsInWireOrder) {
  manager->supervision().setRestart(kCacheID, RestartState{.attempts = 1, .pending = true, .failure = "x"});
  manager->supervision().schedulePriorShutdown(kCacheID, WallClock::from_time_t(0));
  auto reply = status();
  ASSERT_EQ(reply.records.size(), 2u);
  EXPECT_EQ(reply.records[0]["id"], kRedisID);
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.records[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "version", "port", "secondaryPort", "persistent",
                                            "autoStart", "status", "logWriteFailed", "recoveryRequired",
                                            "priorShutdownPending", "nextRecoveryCheckAt", "restartAttempts",
                                            "lastFailure", "restartBlocked", "nextRestartAt"}));
  EXPECT_EQ(reply.records[1]["status"], "recovering");
  auto plain = manager->status();
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, reply.records);
}

// Readers and the tables' writers at once: whatever was read meanwhile, a
// status made after the last change shows the last change.
TEST_F(StatusReplies, ConcurrentReadersNeverKeepAnOldList) {
  (void)kept();
  std::atomic<bool> stop = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) (void)manager->statusList();
    });
  }
  int stale = 0;
  for (int attempt = 1; attempt <= 200; ++attempt) {
    manager->supervision().setRestart(kRedisID, RestartState{.attempts = attempt, .pending = true});
    auto list = manager->statusList();
    if (!list || (*list->records)[0]["restartAttempts"] != attempt) ++stale;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale, 0);
}

}  // namespace
}  // namespace vqx::control
