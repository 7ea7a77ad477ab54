// Setup with boot startup against a real systemd user manager: the built
// vqx, run as the test account, enables vqx.service through its own
// `startup enable` child (lingering granted through sudo and the stand-in
// loginctl), waits until the unit's daemon answers and adds Redis through it;
// a second run keeps both.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/account.h"
#include "tests/support/fake_loginctl.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/user_manager.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Fixture that gives a test its own account directory and a running systemd user manager. The unit
// file lives under the account's home, outside that directory, so SetUp and TearDown both delete
// it by hand, together with the link that enables it.
class SetupBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = testAccount();
    ASSERT_TRUE(a) << a.error().message;
    account = *a;
    dir = std::make_unique<AccountDir>(account);
    root = dir->sub("data");
    binary = fs::canonical(vqxBinary()).string();
    units = account.home + "/.config/systemd/user";
    std::error_code ec;
    // A run that died may have left these behind. With the error_code overload a file that is not
    // there is no failure.
    fs::remove(units + "/vqx.service", ec);
    fs::remove(units + "/default.target.wants/vqx.service", ec);
    // Started only after the stale files are gone, so the new manager cannot load an old unit or
    // start it through default.target.
    auto m = UserManager::start(account);
    ASSERT_TRUE(m) << m.error().message;
    manager = std::move(*m);
  }
  // Order matters: disabling the unit needs the user manager, so both commands come before
  // manager->stop(). Their results are dropped because the test may have ended at any stage.
  // TearDown also runs after a failed SetUp, when manager is still null.
  void TearDown() override {
    (void)vqx({"startup", "disable"});
    (void)vqx({"daemon", "stop"});
    if (manager) (void)manager->stop();
    std::error_code ec;
    fs::remove(units + "/vqx.service", ec);
    fs::remove(units + "/default.target.wants/vqx.service", ec);
  }
  core::RunResult vqx(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 2min) {
    AccountCommand c;
    c.argv = {binary};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"VQX_HOME=" + root};
    c.binds = loginctl.binds();
    c.timeout = timeout;
    auto r = runAsAccount(account, c);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(core::RunResult{});
  }

  core::Account account;
  std::unique_ptr<AccountDir> dir;
  std::string root, binary, units;
  FakeLoginctl loginctl;
  std::unique_ptr<UserManager> manager;
};

TEST_F(SetupBoot, EnablesBootStartupThenAddsThroughTheUnitsDaemon) {
  const std::string port = std::to_string(freePort());
  const std::vector<std::string> args{"setup",  "--yes", "--mode", "production", "--php",     "skip",
                                      "--node", "skip",  "--bun",  "skip",       "--service", "redis:" + port,
                                      "--startup", "on", "--json"};
  // Twice the usual limit, since this one command enables the unit, waits for its daemon and
  // initializes Redis.
  auto first = vqx(args, 4min);
  ASSERT_EQ(first.status.code, 0) << first.out << first.err;
  json report = json::parse(first.out);
  // The list is compared whole and in order. It has no entry for a manager started by setup
  // itself, because the unit's daemon is already there when Redis is added.
  EXPECT_EQ(report["completed"], json({"boot startup enabled", "service redis initialized and started"}));
  EXPECT_EQ(report["complete"], true);
  EXPECT_EQ(report["nextSteps"].back(), "vqx --help  # configure encrypted offsite backups before storing important data");

  auto status = vqx({"startup", "status"});
  ASSERT_EQ(status.status.code, 0) << status.err;
  json facts = json::parse(status.out);
  EXPECT_EQ(facts["enabled"], true);
  EXPECT_EQ(facts["active"], true);
  EXPECT_EQ(facts["bootEnabled"], true);
  // Asks systemd directly, so the check does not rest on what vqx reports about itself.
  EXPECT_EQ(manager->property("vqx.service", "ActiveState"), "active");

  auto listed = vqx({"services", "--json"});
  ASSERT_EQ(listed.status.code, 0) << listed.err;
  json services = json::parse(listed.out)["data"];
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]["kind"], "redis");
  EXPECT_EQ(services[0]["status"], "running");
  // Setup starts the service now but does not mark it to start along with the daemon.
  EXPECT_EQ(services[0]["autoStart"], false);

  // The same arguments name the same port, which the running Redis now holds, so this run succeeds
  // only if an existing service is kept without checking its port.
  auto again = vqx(args);
  ASSERT_EQ(again.status.code, 0) << again.err;
  json kept = json::parse(again.out);
  EXPECT_EQ(kept["completed"], json::array());
  EXPECT_EQ(kept["preserved"],
            json({"service redis (data, credentials, ports and running state unchanged)", "existing boot startup"}));
}

}  // namespace
}  // namespace vqx::testing
