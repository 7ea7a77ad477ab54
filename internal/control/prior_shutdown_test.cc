#include "internal/control/prior_shutdown.h"

#include <gtest/gtest.h>

#include "internal/control/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kID = "0123456789abcdef0123456789abcdef";

workspace::Service registration(bool autoStart = false) {
  return {kID, "cache-db", "redis", "redis-7.2.4-amd64", "7.2.4", "7.2", 6379, 0, autoStart, ""};
}

TEST(PriorShutdown, AWrappedPriorShutdownErrorSchedulesTheRetryAndOthersRemoveIt) {
  TempDir dir;
  auto m = Manager::New(dir.path());
  auto prior = priorShutdownError(registration(), 4242);
  EXPECT_EQ(prior.message,
            "VQX's previous database process (PID 4242) is finishing its clean shutdown. Recovery will retry "
            "automatically; its data and process are untouched.");
  auto wrapped = core::wrap("autostart cache-db", core::wrap("wait for idle data", prior));

  auto before = WallClock::now();
  m->setRecovery(kID, wrapped);
  auto after = WallClock::now();
  EXPECT_TRUE(m->recoveryBlocked(kID));
  EXPECT_EQ(m->recoveryError(kID), wrapped.message);
  EXPECT_TRUE(m->priorShutdownsDue(before + 999ms).empty()) << "not before one second";
  EXPECT_EQ(m->priorShutdownsDue(after + 1s), std::vector<std::string>{kID});

  // The same text without the kind is just another error: no retry.
  m->setRecovery(kID, core::Error{prior.message});
  EXPECT_TRUE(m->recoveryBlocked(kID));
  EXPECT_TRUE(m->priorShutdownsDue(after + 1h).empty());

  m->setRecovery(kID, wrapped);
  m->setRecovery(kID, std::nullopt);
  EXPECT_FALSE(m->recoveryBlocked(kID));
  EXPECT_TRUE(m->priorShutdownsDue(after + 1h).empty()) << "success clears the retry too";
}

TEST(PriorShutdown, StopCancelsOnlyAPendingRetry) {
  TempDir dir;
  auto m = Manager::New(dir.path());
  m->setRecovery(kID, core::Error{"invalid operation recovery journal"});
  EXPECT_FALSE(m->cancelPriorShutdown(kID));
  EXPECT_EQ(m->recoveryError(kID), "invalid operation recovery journal") << "nothing pending, nothing replaced";

  m->setRecovery(kID, priorShutdownError(registration(), 4242));
  EXPECT_TRUE(m->cancelPriorShutdown(kID));
  EXPECT_EQ(m->recoveryError(kID),
            "Automatic recovery was cancelled by Stop. Use service recover after the previous database has finished "
            "shutting down.");
  EXPECT_TRUE(m->recoveryBlocked(kID));
  EXPECT_TRUE(m->priorShutdownsDue(WallClock::now() + 1h).empty());
  EXPECT_FALSE(m->cancelPriorShutdown(kID)) << "a second stop finds nothing pending";
}

TEST(PriorShutdown, ARetryRecordsItsOwnResult) {
  TempDir dir;
  workspace::State state;
  state.services = {registration()};
  ASSERT_TRUE(workspace::Save(dir.path(), state).has_value());
  auto m = Manager::New(dir.path());
  auto ctx = core::Context::background();

  // Without a pending retry nothing is recorded.
  m->setRecovery(kID, core::Error{"left as it was"});
  m->retryPriorShutdown(ctx, kID);
  EXPECT_EQ(m->recoveryError(kID), "left as it was");

  // An ended context records nothing either.
  m->setRecovery(kID, priorShutdownError(registration(), 4242));
  auto [ended, cancel] = core::Context::withCancel(ctx);
  cancel();
  m->retryPriorShutdown(ended, kID);
  EXPECT_TRUE(m->recoveryBlocked(kID));
  EXPECT_EQ(m->priorShutdownsDue(WallClock::now() + 1h).size(), 1u);

  // Recovery of a service that does not start by itself unblocks it.
  m->retryPriorShutdown(ctx, kID);
  EXPECT_FALSE(m->recoveryBlocked(kID));
  EXPECT_TRUE(m->priorShutdownsDue(WallClock::now() + 1h).empty());

  // A registration that disappeared stays recorded, without a retry.
  m->setRecovery("fedcba9876543210fedcba9876543210", priorShutdownError(registration(), 4242));
  m->retryPriorShutdown(ctx, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(m->recoveryError("fedcba9876543210fedcba9876543210"),
            "service \"fedcba9876543210fedcba9876543210\" was not found uniquely");
  EXPECT_TRUE(m->priorShutdownsDue(WallClock::now() + 1h).empty());
}

}  // namespace
}  // namespace vqx::control
