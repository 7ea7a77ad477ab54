// Supervision's bookkeeping with an injected clock and process entries that
// the test ends itself: what counts as a crash, the back-off and the limit
// of failing attempts, an abandoned restart, and the order of a pass.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/control/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"
#include "tests/support/service_record.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

using testing::kServiceID;
// Begins with a space because it is appended to a failure text that already ends in a full stop.
const std::string kLimit = " Automatic restart limit reached; inspect service logs and start it explicitly.";

// Each call with the same flag gives an equal registration. That matters because a retry compares
// registrations whole, so one differing field is enough to abandon it.
workspace::Service supervisedRegistration(bool autoStart = true) {
  return {kServiceID, "cache-db", "redis", "redis-7.2.4-amd64", "7.2.4", "7.2", 6379, 0, autoStart, ""};
}

// A manager on a temporary root whose clock is the member now: a test moves time by assigning to
// it. The clock's lambda captures this, so an instance must stay where it was built.
struct Supervised {
  explicit Supervised(const std::string& root) : m(Manager::create(root)) {
    m->options().now = [this] { return now; };
  }
  // An engine that became ready under its service id.
  std::shared_ptr<ManagedProcess> ready(const std::string& processID = kServiceID) {
    // No engine runs behind the entry; its flags are all that supervision gets to see. It is filed
    // under processID, which may differ from the id of the service it carries.
    auto p = std::make_shared<ManagedProcess>();
    p->kind = "redis";
    p->service = supervisedRegistration();
    p->ready = true;
    m->processes().file(processID, p);
    return p;
  }
  // One that then ended.
  std::shared_ptr<ManagedProcess> crash(const std::string& exitError = "", const std::string& processID = kServiceID) {
    auto p = ready(processID);
    // stopping was not set before the end, which makes this an unasked exit.
    p->finish(exitError);
    return p;
  }
  bool pass() { return m->supervisePass(core::Context::background()); }

  // Declared before m, so it is initialised before the manager whose clock reads it and destroyed
  // after it.
  WallClock::time_point now = WallClock::time_point{} + std::chrono::hours(24 * 365 * 56);
  std::unique_ptr<Manager> m;
};

TEST(Supervision, FailingAttemptsBackOffAndTheFifthBlocks) {
  TempDir dir;  // no registrations: every attempt fails its lookup
  Supervised s(dir.path());
  s.crash("signal: killed");
  const auto crashedAt = s.now;
  // This pass only counts the exit and schedules the first attempt a second ahead, so attempts is
  // still 0.
  ASSERT_TRUE(s.pass());
  auto st = s.m->supervision().restartState(kServiceID);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->pending);
  EXPECT_TRUE(s.m->supervision().restartPending(kServiceID));
  EXPECT_EQ(st->attempts, 0);
  EXPECT_EQ(st->window, crashedAt);
  EXPECT_EQ(st->failure, "Database process exited unexpectedly. signal: killed");

  std::vector<std::chrono::seconds> pauses;
  auto last = s.now;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Copied before the passes below, since the failing attempt at this time replaces next with a
    // later one.
    const auto due = s.m->supervision().restartState(kServiceID)->next;
    // One millisecond early nothing may be tried, while at exactly the due time the attempt must
    // run: the bound is inclusive.
    s.now = due - 1ms;
    ASSERT_TRUE(s.pass());
    ASSERT_EQ(s.m->supervision().restartState(kServiceID)->attempts, attempt - 1) << "an attempt before it was due";
    s.now = due;
    ASSERT_TRUE(s.pass());
    // Measured from the previous due time, with the crash as the first. The attempts thus fall 1,
    // 3, 7, 15 and 31 seconds after the crash.
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(due - last));
    last = due;
    st = s.m->supervision().restartState(kServiceID);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->attempts, attempt);
    EXPECT_TRUE(st->failure.starts_with("Database restart failed: service \"" + kServiceID + "\" was not found"))
        << st->failure;
    EXPECT_EQ(st->pending, attempt < 5) << attempt;
    EXPECT_EQ(st->blocked, attempt == 5) << attempt;
    EXPECT_EQ(st->failure.ends_with(kLimit), attempt == 5) << st->failure;
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s}));
  s.now += 1h;
  ASSERT_TRUE(s.pass());
  EXPECT_EQ(s.m->supervision().restartState(kServiceID)->attempts, 5) << "a blocked service is not tried again";
  EXPECT_FALSE(s.m->supervision().restartPending(kServiceID));
}

// Each case breaks one condition of a crash and must leave no restart state behind. processID is a
// prefix: empty, it files the entry under the service's own id, otherwise under another key.
TEST(Supervision, OnlyAnUnaskedExitOfAReadyEngineUnderItsOwnIDIsACrash) {
  struct Case {
    const char* what;
    const char* processID;
    bool ready, stopping, exited;
  } cases[] = {
      {"exited before it was ready", "", false, false, true},
      {"asked to stop", "", true, true, true},
      {"still running", "", true, false, false},
      {"a validation instance", "validation-", true, false, true},
      {"an audit instance", "audit-", true, false, true},
  };
  for (const auto& c : cases) {
    // A fresh manager for each case, so that no entry or restart state carries over.
    TempDir dir;
    Supervised s(dir.path());
    auto p = std::make_shared<ManagedProcess>();
    p->service = supervisedRegistration();
    p->ready = c.ready;
    p->stopping = c.stopping;
    s.m->processes().file(c.processID + kServiceID, p);
    if (c.exited) p->finish("");
    ASSERT_TRUE(s.pass());
    EXPECT_FALSE(s.m->supervision().restartState(kServiceID)) << c.what;
    if (!c.exited) p->finish("");
  }

  // An exit is counted once, however many passes see it.
  TempDir dir;
  Supervised s(dir.path());
  s.crash();
  ASSERT_TRUE(s.pass());
  auto first = s.m->supervision().restartState(kServiceID);
  // Half a second is less than the first pause, so no attempt runs in between. Were the exit
  // counted again, next would move by the same 500ms.
  s.now += 500ms;
  ASSERT_TRUE(s.pass());
  auto second = s.m->supervision().restartState(kServiceID);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->next, first->next);
  EXPECT_EQ(second->failure, "Database process exited unexpectedly.");
}

TEST(Supervision, ACrashAfterTheWindowOrWithAnotherRegistrationCountsFromZero) {
  TempDir dir;
  Supervised s(dir.path());
  s.m->options().restartWindow = 10min;
  // Plants an earlier restart state whose window began 9min 59s ago, crashes the service and
  // returns the attempts after one pass, or -1 if no state is left. The crash itself adds no
  // attempt; it only keeps the old count or drops it to 0.
  auto counted = [&](int attempts, bool sameService) {
    RestartState old;
    old.service = supervisedRegistration(sameService);  // otherwise autoStart alone differs
    old.attempts = attempts;
    old.window = s.now - 10min + 1s;
    s.m->supervision().setRestart(kServiceID, old);
    s.crash();
    EXPECT_TRUE(s.pass());
    auto st = s.m->supervision().restartState(kServiceID);
    return st ? st->attempts : -1;
  };
  EXPECT_EQ(counted(3, true), 3) << "inside the window the count goes on";
  // With the limit already used up, the crash blocks the service at once instead of scheduling
  // another attempt.
  EXPECT_EQ(counted(5, true), 5);
  EXPECT_TRUE(s.m->supervision().restartState(kServiceID)->blocked);
  EXPECT_TRUE(s.m->supervision().restartState(kServiceID)->failure.ends_with(kLimit));
  EXPECT_EQ(counted(3, false), 0) << "only autoStart differs";
  // Now the window is exactly as long as the 9min 59s that have passed, which already counts as
  // over.
  s.m->options().restartWindow = 10min - 1s;
  EXPECT_EQ(counted(3, true), 0) << "a full window later";
}

TEST(Supervision, AChangedRegistrationAbandonsThePendingRestart) {
  struct Case {
    const char* what;
    std::function<void(workspace::Service&)> change;
  } cases[] = {
      {"autoStart turned off", [](workspace::Service& s) { s.autoStart = false; }},
      {"another port", [](workspace::Service& s) { s.port = 6380; }},
      {"another generation", [](workspace::Service& s) { s.dataGeneration = "generation-20240101"; }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    workspace::State state;
    state.services = {supervisedRegistration()};
    // Only the saved registration is changed. The crashed entry carries the original one, so the
    // two differ when the retry looks the service up.
    c.change(state.services[0]);
    ASSERT_TRUE(workspace::save(dir.path(), state).has_value()) << c.what;
    Supervised s(dir.path());
    auto p = s.crash();
    ASSERT_TRUE(s.pass());
    ASSERT_TRUE(s.m->supervision().restartPending(kServiceID)) << c.what;
    // Reaches the first attempt's due time, where the mismatch makes the retry clear the restart
    // before it starts anything.
    s.now += 1s;
    ASSERT_TRUE(s.pass());
    EXPECT_FALSE(s.m->supervision().restartState(kServiceID)) << c.what;
    EXPECT_TRUE(p->stopping) << c.what << ": the same exit would be counted again";
    // The ended entry could still be seen by this pass; its stopping flag keeps the exit from
    // scheduling a new restart.
    ASSERT_TRUE(s.pass());
    EXPECT_FALSE(s.m->supervision().restartState(kServiceID)) << c.what;
  }
}

// Autostart says whether the daemon starts a service when it starts, not
// whether a crash is restarted: a database whose flag was changed while it
// ran is still restarted after it crashes.
TEST(Supervision, AnAutostartChangeBeforeTheCrashKeepsTheRestart) {
  TempDir dir;
  workspace::State state;
  state.services = {supervisedRegistration()};
  ASSERT_TRUE(workspace::save(dir.path(), state).has_value());
  Supervised s(dir.path());
  auto p = s.ready();
  // The retry demands that the registration recorded with the crash equals the saved one. Changing
  // the flag through the command, not by rewriting the file, checks that both sides follow.
  auto changed = s.m->answer(core::Context::background(),
                             Request{"r", "services.autostart", Arguments{{"service", "cache-db"}, {"enabled", "off"}}});
  ASSERT_TRUE(changed.ok) << changed.message;
  p->finish("signal: killed");
  ASSERT_TRUE(s.pass());
  ASSERT_TRUE(s.m->supervision().restartPending(kServiceID));
  s.now += 1s;
  ASSERT_TRUE(s.pass());
  auto st = s.m->supervision().restartState(kServiceID);
  ASSERT_TRUE(st) << "the restart was abandoned";
  // The start fails, as the directory holds no engine files, but a counted failure proves that the
  // attempt was made.
  EXPECT_EQ(st->attempts, 1);
  EXPECT_TRUE(st->failure.starts_with("Database restart failed: ")) << st->failure;
}

// The prior-shutdown retry of a pass runs first: its failure blocks the
// service, and the restart due in the same pass is then abandoned instead
// of being counted as a failed attempt.
TEST(Supervision, PriorShutdownRetriesRunBeforeRestarts) {
  TempDir dir;
  workspace::State state;
  state.services = {supervisedRegistration()};
  ASSERT_TRUE(workspace::save(dir.path(), state).has_value());
  Supervised s(dir.path());
  s.crash();
  ASSERT_TRUE(s.pass());
  // Due at the same instant as the restart, one second after the crash, so a single pass finds
  // both.
  s.m->supervision().schedulePriorShutdown(kServiceID, s.now + 1s);
  s.now += 1s;
  ASSERT_TRUE(s.pass());
  EXPECT_TRUE(s.m->supervision().recoveryBlocked(kServiceID)) << "the retry's start of a service without its files fails";
  // Asked for an hour ahead, to show that the failed retry was not scheduled again.
  EXPECT_TRUE(s.m->supervision().priorShutdownsDue(s.now + 1h).empty());
  // The retry's failure makes recoveryBlocked true, on which the restart is cleared. Run first, it
  // would have left a state with one attempt.
  EXPECT_FALSE(s.m->supervision().restartState(kServiceID)) << "the restart ran first: "
                                         << (s.m->supervision().restartState(kServiceID) ? s.m->supervision().restartState(kServiceID)->failure : "");
}

TEST(Supervision, APassEndsWhenTheSlotCannotBeTaken) {
  TempDir dir;
  Supervised s(dir.path());
  s.crash();
  ASSERT_TRUE(s.pass());
  s.now += 1s;  // the restart is due on the next pass
  // Held until the test ends, so the pass can leave its wait only through the cancelled context.
  auto held = s.m->operation(core::Context::background());
  ASSERT_TRUE(held);
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  std::atomic<int> result = -1;
  std::thread pass([&, ctx = ctx] { result = s.m->supervisePass(ctx) ? 1 : 0; });
  // Gives the thread time to reach the slot. A slow thread leaves result at -1 too, so the delay
  // cannot make the check fail.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(result, -1) << "the pass waits for the slot";
  // Must come before the join, which would otherwise wait forever for a pass that waits for the
  // slot held here.
  cancel();
  pass.join();
  EXPECT_EQ(result, 0);
  // The pass returned before the retry began, so no attempt was used up.
  EXPECT_EQ(s.m->supervision().restartState(kServiceID)->attempts, 0);
}

}  // namespace
}  // namespace vqx::control
