/*
 * Checks the version rule and the check of a confirmed plan; the update itself is not run. The
 * version rule is a plain table of kinds and version pairs. The plan tests share a fixture that
 * saves one Redis registration in a temporary directory and opens a manager on it. They then
 * change either the plan or a process entry filed by hand, and compare the exact error text, where
 * an empty text means the plan was accepted.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/updates.h"
#include "internal/workspace/state.h"
#include "tests/support/result_text.h"
#include "tests/support/service_record.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

using testing::message;

// Refusals are covered part by part: a lower patch, another minor, another major, too few or too
// many parts, and parts that do not read as numbers.
TEST(PatchCompatible, OnlyPatchReleasesOfTheSameLine) {
  struct Case {
    std::string kind, current, candidate;
    bool compatible;
  };
  for (const auto& c : std::vector<Case>{
           {"mysql", "8.4.2", "8.4.3", true},
           {"mysql", "8.4.3", "8.4.3", true},
           {"mysql", "8.4.3", "8.4.2", false},
           {"mysql", "8.4.3", "8.5.0", false},
           {"mysql", "8.4.3", "9.4.3", false},
           {"mysql", "8.4", "8.4.1", false},
           {"mysql", "8.4.1", "8.4.1.1", false},
           {"redis", "7.0.14", "7.0.15", true},
           {"redis", "7.0.15", "7.1.0", false},
           {"redis", "7.0.9", "7.0.10", true},  // numbers, not text
           {"redis", "7.0.4a", "7.0.5", false},
           {"redis", "7.0.-1", "7.0.2", false},
           {"redis", "7.0.1", "7.0.+2", true},  // the reading accepts a sign
           {"redis", "7..1", "7..2", false},
           {"valkey", "7.2.5", "7.2.6", true},
           {"rustfs", "1.0.0", "1.0.1", true},
           {"postgresql", "16.3", "16.4", true},
           {"postgresql", "16.4", "16.3", false},
           {"postgresql", "16.3", "16.3.1", false},
           {"postgresql", "16.3", "17.0", false},
           {"postgresql", "16", "16", true},  // equal versions always
           {"minio", "RELEASE.2024-01-01", "RELEASE.2024-01-01", true},
           {"minio", "1.0.0", "1.0.1", false},
           {"redis", "", "", false},
           {"redis", "", "7.0.1", false},
           {"sqlite", "3.0.0", "3.0.0", false},
           {"sqlite", "3.0.0", "3.0.1", false},
       }) {
    EXPECT_EQ(patchCompatible(c.kind, c.current, c.candidate), c.compatible)
        << c.kind << " " << c.current << " -> " << c.candidate;
  }
}

// A data root with one stopped Redis registration and a manager that is not
// running; its processes are filed by hand.
class UpdatePlans : public ::testing::Test {
 protected:
  // The state must be on disk before the manager is created on the same directory.
  void SetUp() override {
    redis = testing::serviceRecord(std::string(32, 'a'), "cache", "redis", 6400);
    workspace::State state;
    state.services = {redis};
    ASSERT_TRUE(workspace::save(dir.path(), state));
    manager = Manager::create(dir.path());
  }
  // Builds a plan that is valid for the registration passed in, so a test spoils one thing at a
  // time. The package id only has to be a valid name, since checkUpdatePlan does not look it up.
  UpdatePlan plan(const workspace::Service& shown, std::string status) const {
    return UpdatePlan{"redis-1", core::dumpCompact(workspace::toJson(shown)), std::move(status)};
  }
  // Returns the same object that the manager holds, so a test can flip its flags afterwards and
  // the next check sees the change.
  std::shared_ptr<ManagedProcess> file(bool ready, bool stopping) {
    auto p = std::make_shared<ManagedProcess>();
    p->pid = 1;
    p->ready = ready;
    p->stopping = stopping;
    p->service = redis;
    manager->processes().file(redis.id, p);
    return p;
  }

  testing::TempDir dir;
  workspace::Service redis;
  std::unique_ptr<Manager> manager;
};

// Goes from plans that are wrong in themselves to plans that are well formed but no longer match
// the service. The two messages keep these cases apart.
TEST_F(UpdatePlans, ThePlanMustNameThisRegistrationAndItsSettledState) {
  const std::string invalid = "service registration changed or the update plan is invalid; check again";
  const std::string changed = "service state changed after confirmation; check the update plan again";
  EXPECT_EQ(message(checkUpdatePlan(*manager, {}, redis)), "");
  EXPECT_EQ(message(checkUpdatePlan(*manager, plan(redis, "stopped"), redis)), "");

  auto otherAutoStart = redis;
  otherAutoStart.autoStart = !redis.autoStart;
  auto otherGeneration = redis;
  otherGeneration.dataGeneration = "generation-" + std::string(32, 'b');
  auto badName = plan(redis, "stopped");
  badName.package = ".hidden";
  auto noPackage = plan(redis, "stopped");
  // Only the package is cleared, so the plan is not empty() and must not pass as a direct update.
  noPackage.package.clear();
  auto garbled = plan(redis, "stopped");
  garbled.registration = "{\"id\":";
  // "starting" and the empty status are refused as invalid before the service's state is read,
  // hence the first message and not the second.
  for (const auto& p : {plan(otherAutoStart, "stopped"), plan(otherGeneration, "stopped"), plan(redis, "starting"),
                        plan(redis, ""), badName, noPackage, garbled}) {
    EXPECT_EQ(message(checkUpdatePlan(*manager, p, redis)), invalid) << p.registration << " " << p.status;
  }

  // Stopped, running, and in between.
  EXPECT_EQ(message(checkUpdatePlan(*manager, plan(redis, "running"), redis)), changed);
  auto process = file(true, false);
  EXPECT_EQ(message(checkUpdatePlan(*manager, plan(redis, "running"), redis)), "");
  EXPECT_EQ(message(checkUpdatePlan(*manager, plan(redis, "stopped"), redis)), changed);
  // From here the one filed process moves through its phases. While it is stopping, or not ready,
  // neither "running" nor "stopped" is accepted.
  process->stopping = true;
  EXPECT_EQ(message(checkUpdatePlan(*manager, plan(redis, "running"), redis)), changed);
  EXPECT_EQ(message(checkUpdatePlan(*manager, plan(redis, "stopped"), redis)), changed);
  process->stopping = false;
  process->ready = false;
  EXPECT_EQ(message(checkUpdatePlan(*manager, plan(redis, "running"), redis)), changed);
  // Once finished, the process no longer counts as live although it was filed, so the service is
  // stopped again and a plan saying so holds.
  process->finish("");
  EXPECT_EQ(message(checkUpdatePlan(*manager, plan(redis, "stopped"), redis)), "");

  // A blocked service refuses a confirmed plan, not a direct update.
  manager->supervision().setRecovery(redis.id, core::Error{"journal needs attention"});
  // The same plan passed just before; only the recovery entry has changed.
  EXPECT_EQ(message(checkUpdatePlan(*manager, plan(redis, "stopped"), redis)), changed);
  EXPECT_EQ(message(checkUpdatePlan(*manager, {}, redis)), "");
}

}  // namespace
}  // namespace vqx::control
