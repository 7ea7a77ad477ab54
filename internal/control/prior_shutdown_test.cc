/*
 * Tests how a recorded recovery error schedules, cancels or ends the automatic retry. The first
 * two tests drive supervision() directly, setting errors with setRecovery and asking
 * priorShutdownsDue with times of their own, so they never sleep. The last one runs
 * retryPriorShutdown against a saved workspace and reads back what it recorded. Each test creates
 * its Manager in a fresh temporary directory.
 */
#include "internal/control/prior_shutdown.h"

#include <gtest/gtest.h>

#include "internal/control/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"
#include "tests/support/service_record.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

using testing::kServiceID;

// With autoStart left false a retry ends after recoverOne, so no engine is started.
workspace::Service priorRegistration(bool autoStart = false) {
  return {kServiceID, "cache-db", "redis", "redis-7.2.4-amd64", "7.2.4", "7.2", 6379, 0, autoStart, ""};
}

TEST(PriorShutdown, AWrappedPriorShutdownErrorSchedulesTheRetryAndOthersRemoveIt) {
  TempDir dir;
  auto m = Manager::create(dir.path());
  auto prior = priorShutdownError(priorRegistration(), 4242);
  EXPECT_EQ(prior.message,
            "VQX's previous database process (PID 4242) is finishing its clean shutdown. Recovery will retry "
            "automatically; its data and process are untouched.");
  // Two layers of wrapping: the kind must survive both for the retry to be scheduled.
  auto wrapped = core::wrap("autostart cache-db", core::wrap("wait for idle data", prior));

  // The due time is one second after an instant somewhere between before and after. So before +
  // 999ms is surely too early and after + 1s surely late enough, however slow the machine is.
  auto before = WallClock::now();
  m->supervision().setRecovery(kServiceID, wrapped);
  auto after = WallClock::now();
  EXPECT_TRUE(m->supervision().recoveryBlocked(kServiceID));
  EXPECT_EQ(m->supervision().recoveryError(kServiceID), wrapped.message);
  EXPECT_TRUE(m->supervision().priorShutdownsDue(before + 999ms).empty()) << "not before one second";
  EXPECT_EQ(m->supervision().priorShutdownsDue(after + 1s), std::vector<std::string>{kServiceID});

  // The same text without the kind is just another error: no retry.
  m->supervision().setRecovery(kServiceID, core::Error{prior.message});
  EXPECT_TRUE(m->supervision().recoveryBlocked(kServiceID));
  EXPECT_TRUE(m->supervision().priorShutdownsDue(after + 1h).empty());

  // Schedules the retry again so that the success below has one to clear.
  m->supervision().setRecovery(kServiceID, wrapped);
  m->supervision().setRecovery(kServiceID, std::nullopt);
  EXPECT_FALSE(m->supervision().recoveryBlocked(kServiceID));
  EXPECT_TRUE(m->supervision().priorShutdownsDue(after + 1h).empty()) << "success clears the retry too";
}

TEST(PriorShutdown, StopCancelsOnlyAPendingRetry) {
  TempDir dir;
  auto m = Manager::create(dir.path());
  m->supervision().setRecovery(kServiceID, core::Error{"invalid operation recovery journal"});
  // This error does not have the prior shutdown kind, so Stop must leave its text as it is.
  EXPECT_FALSE(m->supervision().cancelPriorShutdown(kServiceID));
  EXPECT_EQ(m->supervision().recoveryError(kServiceID), "invalid operation recovery journal") << "nothing pending, nothing replaced";

  m->supervision().setRecovery(kServiceID, priorShutdownError(priorRegistration(), 4242));
  EXPECT_TRUE(m->supervision().cancelPriorShutdown(kServiceID));
  EXPECT_EQ(m->supervision().recoveryError(kServiceID),
            "Automatic recovery was cancelled by Stop. Use service recover after the previous database has finished "
            "shutting down.");
  // The service stays blocked although no retry is left: even an hour ahead nothing is due.
  EXPECT_TRUE(m->supervision().recoveryBlocked(kServiceID));
  EXPECT_TRUE(m->supervision().priorShutdownsDue(WallClock::now() + 1h).empty());
  EXPECT_FALSE(m->supervision().cancelPriorShutdown(kServiceID)) << "a second stop finds nothing pending";
}

TEST(PriorShutdown, ARetryRecordsItsOwnResult) {
  TempDir dir;
  workspace::State state;
  state.services = {priorRegistration()};
  // Saved so that the retry finds the service registered.
  ASSERT_TRUE(workspace::save(dir.path(), state).has_value());
  auto m = Manager::create(dir.path());
  auto ctx = core::Context::background();

  // Without a pending retry nothing is recorded.
  m->supervision().setRecovery(kServiceID, core::Error{"left as it was"});
  m->retryPriorShutdown(ctx, kServiceID);
  EXPECT_EQ(m->supervision().recoveryError(kServiceID), "left as it was");

  // An ended context records nothing either.
  m->supervision().setRecovery(kServiceID, priorShutdownError(priorRegistration(), 4242));
  auto [ended, cancel] = core::Context::withCancel(ctx);
  cancel();
  // Only the context differs from the retry below, which shows that the early return kept the
  // entry.
  m->retryPriorShutdown(ended, kServiceID);
  EXPECT_TRUE(m->supervision().recoveryBlocked(kServiceID));
  EXPECT_EQ(m->supervision().priorShutdownsDue(WallClock::now() + 1h).size(), 1u);

  // Recovery of a service that does not start by itself unblocks it.
  m->retryPriorShutdown(ctx, kServiceID);
  EXPECT_FALSE(m->supervision().recoveryBlocked(kServiceID));
  EXPECT_TRUE(m->supervision().priorShutdownsDue(WallClock::now() + 1h).empty());

  // A registration that disappeared stays recorded, without a retry.
  m->supervision().setRecovery("fedcba9876543210fedcba9876543210", priorShutdownError(priorRegistration(), 4242));
  // This id is not in the saved state, so the first lookup fails. That error has another kind and
  // replaces the pending one, which is why it stays recorded but nothing is due.
  m->retryPriorShutdown(ctx, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(m->supervision().recoveryError("fedcba9876543210fedcba9876543210"),
            "service \"fedcba9876543210fedcba9876543210\" was not found uniquely");
  EXPECT_TRUE(m->supervision().priorShutdownsDue(WallClock::now() + 1h).empty());
}

}  // namespace
}  // namespace vqx::control
