// The test fixtures that later tests stand on: a real user manager for the
// test account, programs run as the account, and the stand-in loginctl.
#include "tests/support/user_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/core/text.h"
#include "tests/support/account.h"
#include "tests/support/fake_loginctl.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::testing {
namespace {

core::Account account() {
  auto a = testAccount();
  EXPECT_TRUE(a) << a.error().message;
  return a.value_or(core::Account{});
}

bool cgroupExists(const std::string& uid) {
  std::error_code ec;
  for (auto base : {"/sys/fs/cgroup/", "/sys/fs/cgroup/unified/", "/sys/fs/cgroup/systemd/"}) {
    if (std::filesystem::exists(std::string(base) + "user.slice/user-" + uid + ".slice", ec)) return true;
  }
  return false;
}

TEST(UserManager, RunsUnitsAsTheAccountAndLeavesNothingBehind) {
  auto acct = account();
  auto manager = UserManager::start(acct);
  ASSERT_TRUE(manager) << manager.error().message;
  auto& m = **manager;

  auto run = m.systemctl({"is-active", "default.target"});
  EXPECT_EQ(core::trimSpace(run.out), "active") << run.err;

  // A unit from the account's own unit directory, started and enabled the
  // way the product does it.
  AccountDir dir(acct);
  std::string units = acct.home + "/.config/systemd/user";
  makeAccountDir(acct, units);
  std::string unit = "vqx-fixture-" + core::randomHex(4) + ".service";
  const std::string said = "said-" + core::randomHex(4);
  writeAccountFile(acct, units + "/" + unit,
                   "[Service]\nExecStart=/bin/sh -c 'id -u > " + dir.sub("uid") + "; echo " + said +
                       "; exec sleep 600'\n\n[Install]\nWantedBy=default.target\n");
  ASSERT_EQ(m.systemctl({"daemon-reload"}).status.code, 0);
  auto enable = m.systemctl({"enable", "--now", unit});
  ASSERT_EQ(enable.status.code, 0) << enable.err;
  EXPECT_EQ(m.property(unit, "ActiveState"), "active");
  EXPECT_EQ(m.property(unit, "UnitFileState"), "enabled");
  auto pid = std::stoi(m.property(unit, "MainPID"));
  ASSERT_GT(pid, 0);
  // The start returns once the unit's shell runs, before it has written.
  waitUntil([&] { return !readFile(dir.sub("uid")).empty(); });
  EXPECT_EQ(core::trimSpace(readFile(dir.sub("uid"))), acct.uid);

  // What the unit printed is in the manager's journal, filed as the
  // account's user unit.
  std::string journal;
  waitUntil([&] {
    auto read = runAsAccount(acct, {.argv = {"journalctl", "--user", "--unit=" + unit, "--no-pager", "--output=cat"},
                                    .binds = {m.journalBind()}});
    journal = read ? read->out + read->err : read.error().message;
    return journal.find(said) != std::string::npos;
  });
  EXPECT_NE(journal.find(said), std::string::npos) << journal;

  ASSERT_TRUE(m.stop());
  EXPECT_NE(::kill(pid, 0), 0) << "a unit's process outlived the manager";
  EXPECT_FALSE(cgroupExists(acct.uid));
  EXPECT_NE(m.systemctl({"is-active", "default.target"}).status.code, 0);
  std::filesystem::remove(units + "/" + unit);
  std::filesystem::remove(units + "/default.target.wants/" + unit);
}

TEST(UserManager, StartsAgainAfterAStop) {
  // Stale sockets and cgroups of the previous run must not get in the way.
  auto acct = account();
  for (int round = 0; round < 2; round++) {
    auto manager = UserManager::start(acct);
    ASSERT_TRUE(manager) << "round " << round << ": " << manager.error().message;
    EXPECT_EQ((*manager)->property("default.target", "ActiveState"), "active");
  }
  EXPECT_FALSE(cgroupExists(acct.uid));
}

TEST(AsAccount, RunsWithACleanLoginEnvironment) {
  auto acct = account();
  AccountDir dir(acct);
  AccountCommand c;
  c.argv = {"/bin/sh", "-c", "id -u; pwd; env | sort"};
  c.dir = dir.path();
  c.env = {"EXTRA=a b", "LANG=C"};
  auto r = runAsAccount(acct, c);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->status.code, 0) << r->err;
  auto lines = core::split(r->out, '\n');
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], acct.uid);
  EXPECT_EQ(lines[1], dir.path());
  EXPECT_NE(r->out.find("\nHOME=" + acct.home + "\n"), std::string::npos);
  EXPECT_NE(r->out.find("\nEXTRA=a b\n"), std::string::npos);
  EXPECT_NE(r->out.find("\nLANG=C\n"), std::string::npos) << "a later entry wins";
  EXPECT_EQ(r->out.find("VQX_SOURCE_DIR"), std::string::npos) << "the caller's environment leaked";
}

TEST(FakeLoginctl, AnswersLikeTheLoginManagerAndNeedsSudoToLinger) {
  auto acct = account();
  struct stat before {};
  ASSERT_EQ(::stat("/usr/bin/loginctl", &before), 0);
  FakeLoginctl loginctl;
  auto as = [&](const std::string& script) {
    AccountCommand c;
    c.argv = {"/bin/sh", "-c", script};
    c.binds = loginctl.binds();
    auto r = runAsAccount(acct, c);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(core::RunResult{});
  };

  auto r = as("loginctl show-user " + acct.uid + " --property=Linger --value");
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(core::trimSpace(r.err), "Failed to get user: User ID " + acct.uid + " is not logged in or lingering");

  loginctl.setLoggedIn(acct.uid, true);
  EXPECT_EQ(core::trimSpace(as("loginctl show-user " + acct.name + " --property=Linger --value").out), "no");
  EXPECT_EQ(core::trimSpace(as("loginctl show-user " + acct.uid + " -p Linger").out), "Linger=no");

  r = as("loginctl enable-linger " + acct.uid);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(core::trimSpace(r.err), "Could not enable linger: Access denied");
  EXPECT_FALSE(loginctl.lingering(acct.uid));

  // The stand-in's own sudo rule admits exactly this command.
  r = as("sudo -n -- /usr/bin/loginctl enable-linger " + acct.uid);
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(loginctl.lingering(acct.uid));
  EXPECT_EQ(core::trimSpace(as("loginctl show-user " + acct.uid + " --property=Linger --value").out), "yes");

  loginctl.setLingering(acct.uid, false);
  loginctl.allowSelfService(true);
  EXPECT_EQ(as("loginctl enable-linger").status.code, 0);
  EXPECT_TRUE(loginctl.lingering(acct.uid));

  auto requests = loginctl.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[3], acct.uid + " enable-linger " + acct.uid + " -> denied");
  EXPECT_EQ(requests[4], "0 enable-linger " + acct.uid + " -> ok");

  // The mount was private to the programs above.
  struct stat after {};
  ASSERT_EQ(::stat("/usr/bin/loginctl", &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_size, after.st_size);
}

// Where systemd is PID 1, a lingering request that reached the real loginctl
// through sudo would start a user manager of the account that ends the
// test's own: the rule must exist only where the stand-in answers.
TEST(FakeLoginctl, ItsSudoRuleHoldsOnlyBesideTheStandIn) {
  auto acct = account();
  FakeLoginctl loginctl;
  const std::string own = "/usr/bin/loginctl enable-linger " + acct.uid;
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> binds;
    std::string command;
    bool allowed;
  } cases[] = {
      {"outside the stand-in's namespace", {}, own, false},
      {"beside the stand-in", loginctl.binds(), own, true},
      {"another account's lingering", loginctl.binds(), "/usr/bin/loginctl enable-linger 0", false},
      {"turning lingering off", loginctl.binds(), "/usr/bin/loginctl disable-linger " + acct.uid, false},
  };
  for (const auto& c : cases) {
    // -l asks sudo whether it would run the command, without running it.
    std::vector<std::string> argv = {"sudo", "-n", "-l"};
    for (auto& word : core::split(c.command, ' ')) argv.push_back(word);
    auto r = runAsAccount(acct, {.argv = argv, .binds = c.binds});
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(r->status.code == 0, c.allowed) << c.what << ": " << r->out << r->err;
    if (c.allowed) {
      EXPECT_EQ(core::trimSpace(r->out), c.command) << c.what;
    }
  }
  EXPECT_TRUE(loginctl.requests().empty()) << "sudo -l ran the command";
}

}  // namespace
}  // namespace vqx::testing
