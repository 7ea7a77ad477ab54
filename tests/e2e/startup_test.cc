// Boot startup end to end: the built vqx, run as the test account, installs
// and drives vqx.service in a real systemd user manager, asks for lingering
// through sudo (answered by the stand-in loginctl), and refuses unit files
// that are not its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/core/json.h"
#include "internal/core/text.h"
#include "tests/support/startup_unit.h"
#include "tests/support/account.h"
#include "tests/support/fake_loginctl.h"
#include "tests/support/tempdir.h"
#include "tests/support/user_manager.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string& kPersistent = testing::kStartupNeedsPersistentStorage;

std::string expectedUnit(const std::string& exec, const std::string& env) {
  return testing::expectedStartupUnit(exec, env);
}

// The daemons of a data root, found through their environment.
std::vector<pid_t> daemonsOf(const std::string& root) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = readFile(entry.path().string() + "/cmdline");
    if (cmdline.find(std::string("daemon\0run\0", 11)) == std::string::npos) continue;
    auto environ = readFile(entry.path().string() + "/environ");
    if (environ.find(std::string("VQX_HOME=") + root + '\0') == std::string::npos) continue;
    pids.push_back(std::stoi(name));
  }
  return pids;
}

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie of an ended daemon does not count.
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = testAccount();
    ASSERT_TRUE(a) << a.error().message;
    account = *a;
    dir = std::make_unique<AccountDir>(account);
    root = dir->sub("data");
    binary = fs::canonical(vqxBinary()).string();
    units = account.home + "/.config/systemd/user";
    unitFile = units + "/vqx.service";
    // The account exists for tests: a unit left by a run that died goes.
    std::error_code ec;
    fs::remove(unitFile, ec);
    fs::remove(units + "/default.target.wants/vqx.service", ec);
  }

  void TearDown() override {
    if (manager) (void)manager->stop();
    for (auto pid : daemonsOf(root)) ::kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove(unitFile, ec);
    fs::remove(units + "/default.target.wants/vqx.service", ec);
  }

  void startManager() {
    auto m = UserManager::start(account);
    ASSERT_TRUE(m) << m.error().message;
    manager = std::move(*m);
  }

  // vqx ARGS as the account, with the stand-in loginctl and VQX_HOME.
  core::RunResult vqx(const std::vector<std::string>& args, std::vector<std::string> env = {},
                      const std::string& program = "") {
    AccountCommand c;
    c.argv = {program.empty() ? binary : program};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"VQX_HOME=" + root};
    c.env.insert(c.env.end(), env.begin(), env.end());
    c.binds = loginctl.binds();
    auto r = runAsAccount(account, c);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(core::RunResult{});
  }

  // Waits until the daemon of the data root answers `daemon status`.
  bool daemonAnswers(std::chrono::seconds within = 30s, const std::string& dataRoot = "") {
    auto until = std::chrono::steady_clock::now() + vqx::testing::allowFor(within);
    std::vector<std::string> env;
    if (!dataRoot.empty()) env.push_back("VQX_HOME=" + dataRoot);
    while (std::chrono::steady_clock::now() < until) {
      if (vqx({"daemon", "status"}, env).status.code == 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  core::Json statusJson(std::vector<std::string> env = {}) {
    auto r = vqx({"startup", "status"}, std::move(env));
    EXPECT_EQ(r.status.code, 0) << r.err;
    auto j = nlohmann::ordered_json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  int mainPID() { return std::stoi("0" + manager->property("vqx.service", "MainPID")); }
  // systemd's own answer; the cached UnitFileState property can lag behind a
  // disable that follows a reload.
  std::string isEnabled() { return core::trimSpace(manager->systemctl({"is-enabled", "vqx.service"}).out); }

  core::Account account;
  std::unique_ptr<AccountDir> dir;
  std::string root, binary, units, unitFile;
  FakeLoginctl loginctl;
  std::unique_ptr<UserManager> manager;
};

TEST_F(Startup, EnableRestartDisableThroughTheUserManager) {
  startManager();
  const std::string uid = account.uid;

  auto r = vqx({"startup", "enable"});
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "VQX starts at boot and continues after logout. Services follow their individual autostart settings.\n");
  EXPECT_NE(r.err.find("Administrator approval is needed to start VQX at boot without signing in.\n"), std::string::npos)
      << r.err;

  // Lingering: refused to the account itself, granted through sudo.
  EXPECT_TRUE(loginctl.lingering(uid));
  auto requests = loginctl.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], uid + " show-user " + uid + " --property=Linger --value -> not logged in");
  EXPECT_EQ(requests[1], uid + " enable-linger " + uid + " -> denied");
  EXPECT_EQ(requests[2], "0 enable-linger " + uid + " -> ok");

  // The unit: exact text, private, the account's.
  EXPECT_EQ(readFile(unitFile), expectedUnit(binary, root));
  struct stat st {};
  ASSERT_EQ(::lstat(unitFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::to_string(st.st_uid), uid);

  // systemd enabled and started it, and the daemon serves its socket.
  EXPECT_EQ(isEnabled(), "enabled");
  EXPECT_EQ(manager->property("vqx.service", "ActiveState"), "active");
  ASSERT_TRUE(daemonAnswers());
  int first = mainPID();
  ASSERT_GT(first, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/exe").string(), binary);

  auto status = statusJson();
  EXPECT_EQ(status.dump(), "{\"active\":true,\"bootEnabled\":true,\"enabled\":true,\"unit\":\"" + unitFile +
                               "\",\"user\":\"" + account.name + "\"}");

  // Enabling again with nothing changed restarts nothing.
  r = vqx({"startup", "enable"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.err.find("restart"), std::string::npos) << r.err;
  EXPECT_EQ(mainPID(), first);
  requests = loginctl.requests();
  EXPECT_EQ(requests.back(), uid + " show-user " + uid + " --property=Linger --value -> ok");
  EXPECT_EQ(requests[requests.size() - 2], requests.back()) << "status only reads lingering";
  EXPECT_EQ(requests.size(), 5u) << "lingering is on: only read";

  // daemon restart goes through systemd.
  r = vqx({"daemon", "restart"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.err, "Restarting VQX and its autostart services cleanly.\n");
  int second = mainPID();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));
  ASSERT_TRUE(daemonAnswers());

  // From another copy of the executable, restart rewrites the unit first.
  std::string moved = dir->sub("bin/vqx");
  makeAccountDir(account, dir->sub("bin"));
  fs::copy_file(binary, moved);
  ::chown(moved.c_str(), std::stoul(account.uid), std::stoul(account.gid));
  ::chmod(moved.c_str(), 0755);
  r = vqx({"daemon", "restart"}, {}, moved);
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(readFile(unitFile), expectedUnit(moved, root));
  int third = mainPID();
  EXPECT_NE(third, second);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(third) + "/exe").string(), moved);
  ASSERT_TRUE(daemonAnswers());

  // disable: stopped and disabled, the file and lingering stay.
  r = vqx({"startup", "disable"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "VQX startup is disabled. Its managed services stopped cleanly; all data is retained.\n");
  EXPECT_EQ(isEnabled(), "disabled");
  EXPECT_EQ(manager->property("vqx.service", "ActiveState"), "inactive");
  EXPECT_EQ(readFile(unitFile), expectedUnit(moved, root));
  EXPECT_FALSE(alive(third));
  EXPECT_TRUE(daemonsOf(root).empty());
  EXPECT_FALSE(fs::exists(root + "/control.sock"));
  EXPECT_NE(vqx({"daemon", "status"}).status.code, 0);
  EXPECT_TRUE(loginctl.lingering(uid));
  status = statusJson();
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["active"], false);
  EXPECT_EQ(status["bootEnabled"], false) << "lingering alone does not start VQX at boot";

  r = vqx({"startup", "disable"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(isEnabled(), "disabled");
}

TEST_F(Startup, EnableTakesOverFromADaemonStartedByHand) {
  startManager();
  auto r = vqx({"daemon", "start"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  auto standalone = daemonsOf(root);
  ASSERT_EQ(standalone.size(), 1u);

  r = vqx({"startup", "enable", "--session-only"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.err.find("Stopping VQX cleanly. Its services will restart with their autostart settings.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out,
            "VQX startup is enabled using this account's existing session policy. Services follow their individual "
            "autostart settings.\n");
  // The stop waited for the daemon to give up its socket and log lock; its
  // process ends a moment later.
  EXPECT_TRUE(waitUntil([&] { return !alive(standalone[0]); }));
  EXPECT_TRUE(loginctl.requests().empty()) << "--session-only never runs loginctl";

  // The unit's daemon may lose the race for the log lock against the one
  // that is just ending; systemd then starts it again after 5 seconds.
  ASSERT_TRUE(daemonAnswers(30s));
  auto pid = mainPID();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(daemonsOf(root), std::vector<pid_t>{pid});
}

TEST_F(Startup, DaemonRestartWithoutAUnitStartsADetachedDaemon) {
  auto r = vqx({"daemon", "restart"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "VQX started.\n");
  EXPECT_EQ(r.err, "");
  auto first = daemonsOf(root);
  ASSERT_EQ(first.size(), 1u);

  r = vqx({"daemon", "restart"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.err.find("Stopping VQX cleanly."), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "VQX started.\n");
  // The stop waited for the daemon to give up its socket and log lock; its
  // process ends a moment later.
  EXPECT_TRUE(waitUntil([&] { return !alive(first[0]); }));
  auto second = daemonsOf(root);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  ASSERT_EQ(vqx({"daemon", "stop"}).status.code, 0);
}

// Percent and dollar signs in both paths: the golden text of `daemon unit`,
// and systemd reading it back to the very same paths when it starts the
// daemon. systemd resolves "%%" in the program path but never "$$", so a
// "$" there must stay single.
TEST_F(Startup, UnitTextQuotesPercentAndDollarForSystemd) {
  std::string bin = dir->sub("b%in$x");
  makeAccountDir(account, bin, 0755);
  std::string exe = bin + "/vqx";
  fs::copy_file(binary, exe);
  ::chown(exe.c_str(), std::stoul(account.uid), std::stoul(account.gid));
  ::chmod(exe.c_str(), 0755);
  std::string weird = dir->sub("da%ta$root");
  std::string base = dir->path();

  auto r = vqx({"daemon", "unit"}, {"VQX_HOME=" + weird}, exe);
  ASSERT_EQ(r.status.code, 0) << r.err;
  std::string golden = expectedUnit(base + "/b%%in$x/vqx", base + "/da%%ta$root");
  EXPECT_EQ(r.out, golden);
  EXPECT_FALSE(fs::exists(unitFile)) << "daemon unit writes nothing";

  startManager();
  r = vqx({"startup", "enable", "--session-only"}, {"VQX_HOME=" + weird}, exe);
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(readFile(unitFile), golden);
  ASSERT_TRUE(daemonAnswers(30s, weird));
  auto pid = mainPID();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), exe);
  EXPECT_NE(readFile("/proc/" + std::to_string(pid) + "/environ").find(std::string("VQX_HOME=") + weird + '\0'),
            std::string::npos);
  ASSERT_EQ(vqx({"startup", "disable"}, {"VQX_HOME=" + weird}, exe).status.code, 0);
  root = weird;  // TearDown looks for leftovers here
}

// Unit files that are not the program's own for this data root: every
// command refuses them and leaves them exactly as they were.
TEST_F(Startup, ForeignUnitsAreRefusedAndNeverTouched) {
  std::string config = dir->sub("config");
  std::string ownUnits = config + "/systemd/user";
  makeAccountDir(account, ownUnits);
  std::string path = ownUnits + "/vqx.service";
  std::string ours = expectedUnit(binary, root);
  const std::string badFile =
      "VQX startup unit must be a regular file owned by this account without public write access";
  struct Case {
    const char* name;
    std::string text;
    unsigned mode;
    bool rootOwned;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"hand-written", "[Unit]\nDescription=mine\n\n[Service]\nExecStart=/bin/true\n", 0600, false,
       "vqx.service already exists and was not created by VQX; it was left untouched"},
      {"root-owned", ours, 0644, true, badFile},
      {"70,000 bytes", ours + std::string(70000 - ours.size(), '#'), 0600, false, badFile},
      {"mode 0664", ours, 0664, false, badFile},
      {"another data root", expectedUnit(binary, dir->sub("other")), 0600, false,
       "VQX startup is configured for a different data directory; use that VQX_HOME to manage it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAccountFile(account, path, c.text, c.mode);
    if (c.rootOwned) {
      ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    std::this_thread::sleep_for(10ms);

    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config};
    for (auto args : {std::vector<std::string>{"startup", "enable"}, {"startup", "enable", "--session-only"},
                      {"startup", "disable"}, {"daemon", "restart"}}) {
      auto r = vqx(args, env);
      EXPECT_EQ(r.status.code, 1) << args[1];
      EXPECT_EQ(r.err, "vqx: " + c.error + "\n") << args[1];
    }
    auto status = statusJson(env);
    EXPECT_EQ(status.value("error", ""), c.error);
    EXPECT_EQ(status["enabled"], false);

    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(readFile(path), c.text);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(loginctl.requests().empty());
    EXPECT_TRUE(daemonsOf(root).empty());
    fs::remove(path);
  }
}

TEST_F(Startup, RefusesRootAndTemporaryStorage) {
  // As root.
  TempDir rootData;
  core::SpawnOptions asRoot;
  asRoot.argv = {binary, "startup", "status"};
  asRoot.env = std::vector<std::string>{"HOME=/root", "PATH=/usr/bin:/bin", "VQX_HOME=" + rootData.sub("data")};
  auto r = core::run(asRoot);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->err, "vqx: configure VQX startup as the unprivileged Linux account that owns its services\n");

  // A configuration directory that is relative or in temporary storage.
  auto out = vqx({"startup", "enable"}, {"XDG_CONFIG_HOME=config"});
  EXPECT_EQ(out.err, "vqx: XDG_CONFIG_HOME must be an absolute path\n");
  out = vqx({"startup", "status"}, {"XDG_CONFIG_HOME=/dev/shm/config"});
  EXPECT_EQ(out.err, "vqx: " + kPersistent + "\n");

  // A data root reached through a link into /tmp.
  std::string tmp = "/tmp/vqx-startup-" + core::randomHex(4);
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  ASSERT_EQ(::chown(tmp.c_str(), std::stoul(account.uid), std::stoul(account.gid)), 0);
  std::string link = dir->sub("link");
  ASSERT_EQ(::symlink(tmp.c_str(), link.c_str()), 0);
  out = vqx({"startup", "enable"}, {"VQX_HOME=" + link + "/data"});
  EXPECT_EQ(out.err, "vqx: " + kPersistent + "\n");
  out = vqx({"daemon", "unit"}, {"VQX_HOME=" + link + "/data"});
  EXPECT_EQ(out.err, "vqx: " + kPersistent + "\n");

  // An executable in /tmp.
  std::string exe = tmp + "/vqx";
  fs::copy_file(binary, exe);
  ::chmod(exe.c_str(), 0755);
  out = vqx({"startup", "enable"}, {}, exe);
  EXPECT_EQ(out.err, "vqx: " + kPersistent + "\n");
  out = vqx({"daemon", "unit"}, {}, exe);
  EXPECT_EQ(out.err, "vqx: " + kPersistent + "\n");
  fs::remove_all(tmp);

  EXPECT_FALSE(fs::exists(unitFile));
  EXPECT_TRUE(loginctl.requests().empty());
}

}  // namespace
}  // namespace vqx::testing
