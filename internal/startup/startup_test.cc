// The startup manager's decisions against a scripted systemd, loginctl and
// sudo; tests/e2e/startup_test.cc runs the same commands against a real user
// manager.
#include "internal/startup/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/core/text.h"
#include "internal/startup/unit_text.h"
#include "tests/support/pty.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::startup {
namespace {

using testing::TempDir;
using testing::waitUntil;
using testing::readFile;
using testing::writeFile;

// The tests compare these messages whole, so a wording change in the startup code has to be made
// here too.
const std::string kBadUnit =
    "VQX startup unit must be a regular file owned by this account without public write access";
const std::string kForeign = "vqx.service already exists and was not created by VQX; it was left untouched";
const std::string kOtherRoot =
    "VQX startup is configured for a different data directory; use that VQX_HOME to manage it";
const std::string kBadDirectory =
    "startup configuration directory must belong to this account and not be publicly writable or a symlink";

// Commands as FakeSystem records them: program and arguments joined by single spaces. These
// constants also serve as keys of FakeSystem::answers, except kSudoLinger, whose interactive mark
// is added only after the answer has been looked up.
const std::string kShowLinger = "loginctl show-user 1001 --property=Linger --value";
const std::string kEnableLinger = "loginctl enable-linger 1001";
const std::string kSudoLinger = "sudo -- /usr/bin/loginctl enable-linger 1001 (interactive)";
const std::string kIsActive = "systemctl --user is-active vqx.service";
const std::string kIsEnabled = "systemctl --user is-enabled vqx.service";
const std::string kReload = "systemctl --user daemon-reload";
const std::string kEnableNow = "systemctl --user enable --now vqx.service";
const std::string kRestart = "systemctl --user restart vqx.service";
const std::string kDisableNow = "systemctl --user disable --now vqx.service";

// systemctl, loginctl and sudo as a script: every call is recorded as one
// line; answers not set succeed with no output.
struct FakeSystem {
  // In the order made, so a test can check the sequence of steps as well as their presence.
  std::vector<std::string> calls;
  // Keyed by the command line without the interactive mark.
  std::map<std::string, Result<std::string>> answers;

  // The returned function holds a pointer to this object, so the FakeSystem must stay in place for
  // as long as the runner is used.
  StartupRunner runner() {
    return [this](bool interactive, const std::string& program, const std::vector<std::string>& args) {
      std::string call = program;
      for (const auto& a : args) call += " " + a;
      // Looked up before the mark is appended: the sudo answer is keyed "sudo -- /usr/bin/loginctl
      // enable-linger 1001", while the recorded call ends in " (interactive)".
      auto it = answers.find(call);
      if (interactive) call += " (interactive)";
      calls.push_back(call);
      if (it != answers.end()) return it->second;
      return Result<std::string>(std::string());
    };
  }
};

// A manager over a temporary directory, with the scripted runner in place of command() and a
// stopStandalone that only counts. The executable and the data root need not exist, because
// systemdUnit accepts missing paths; it refuses those under /tmp, so the temporary directory has
// to lie elsewhere.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    m.root = dir.sub("data");
    m.executable = dir.sub("bin/vqx");
    m.config = dir.sub("config");
    m.username = "ann";
    m.uid = "1001";
    m.run = system.runner();
    m.stopStandalone = [this]() -> Status {
      stops++;
      // The stop is not a recorded command, so its place relative to the writing of the unit is
      // captured here.
      unitExistedAtStop = std::filesystem::exists(m.unitPath());
      return {};
    };
  }

  // Expected texts come from systemdUnit itself: the tests check which unit is written and when,
  // not the wording of its lines.
  std::string unit(const std::string& executable, const std::string& root) {
    auto text = systemdUnit(executable, root);
    EXPECT_TRUE(text) << text.error().message;
    return text.value_or("");
  }
  // Puts a unit in place without going through the manager, as if it had been there before the
  // test.
  void install(const std::string& text, unsigned mode = 0600) {
    std::filesystem::create_directories(m.config + "/systemd/user");
    writeFile(m.unitPath(), text, mode);
  }

  TempDir dir;
  StartupManager m;
  FakeSystem system;
  int stops = 0;
  bool unitExistedAtStop = false;
};

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask keeps
// the setuid, setgid and sticky bits, so an exact comparison also shows that none of them is set.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(Startup, EnableInstallsTheUnitAndAsksForLingeringThroughSudo) {
  // A failed linger query counts as not lingering. The manager then asks loginctl directly, is
  // denied, and turns to sudo, which has no scripted answer here and therefore succeeds.
  system.answers[kShowLinger] = core::fail("loginctl failed: Failed to get user: User ID 1001 is not logged in");
  system.answers[kEnableLinger] = core::fail("loginctl failed: Could not enable linger: Access denied");
  // With no active service, a daemon may still be running outside systemd, so enable() has to call
  // stopStandalone once.
  system.answers[kIsActive] = core::fail("systemctl failed: inactive");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto st = m.enable(false);
  auto out = ::testing::internal::GetCapturedStdout();
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().message;

  // The order matters: lingering is settled first, and daemon-reload precedes enable --now so that
  // systemd starts the service from the new text. No restart follows, because the service was not
  // running before.
  EXPECT_EQ(system.calls, (std::vector<std::string>{kShowLinger, kEnableLinger, kSudoLinger, kIsActive, kReload,
                                                    kEnableNow}));
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(unitExistedAtStop) << "a standalone daemon must stop before systemd can start the unit";
  EXPECT_EQ(readFile(m.unitPath()), unit(m.executable, m.root));
  EXPECT_EQ(modeOf(m.unitPath()), 0600u);
  // None of the three directories existed, so these modes are the ones enable() gave them.
  for (auto d : {m.config, m.config + "/systemd", m.config + "/systemd/user"}) EXPECT_EQ(modeOf(d), 0700u) << d;
  EXPECT_EQ(err, "Administrator approval is needed to start VQX at boot without signing in.\n");
  EXPECT_EQ(out, "VQX starts at boot and continues after logout. Services follow their individual autostart settings.\n");
}

// Walks the ladder of lingering requests: none for a session-only startup, then the query, then
// loginctl, then sudo. Each step is taken only when the one before it did not settle the matter.
TEST_F(Startup, LingeringIsRequestedOnlyWhenNeeded) {
  struct Case {
    const char* name;
    bool sessionOnly;
    std::map<std::string, Result<std::string>> answers;
    std::vector<std::string> lingerCalls;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"session only reads and changes nothing", true, {}, {}, ""},
      {"already lingering", false, {{kShowLinger, std::string("yes\n")}}, {kShowLinger}, ""},
      {"allowed to linger itself",
       false,
       {{kShowLinger, std::string("no\n")}},
       {kShowLinger, kEnableLinger},
       ""},
      {"sudo refused",
       false,
       {{kShowLinger, std::string("no")},
        {kEnableLinger, core::fail("loginctl failed: Access denied")},
        {"sudo -- /usr/bin/loginctl enable-linger 1001", core::fail("sudo failed: a password is required")}},
       {kShowLinger, kEnableLinger, kSudoLinger},
       "sudo failed: a password is required"},
  };
  for (const auto& c : cases) {
    // A new configuration directory for each case, so that a unit written by an earlier case
    // cannot hide a missing write or look like a leftover of a failed one.
    TempDir fresh;
    m.config = fresh.sub("config");
    system.calls.clear();
    system.answers = c.answers;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto st = m.enable(c.sessionOnly);
    auto out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    std::vector<std::string> linger;
    // The systemctl calls are left out; their order is checked by the other tests.
    for (const auto& call : system.calls) {
      if (!core::hasPrefix(call, "systemctl")) linger.push_back(call);
    }
    EXPECT_EQ(linger, c.lingerCalls) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message;
      EXPECT_EQ(readFile(m.unitPath()), unit(m.executable, m.root)) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message, c.error) << c.name;
      // Lingering comes before the installation, so a refused sudo leaves no unit file behind and
      // sudo is the last command run.
      EXPECT_FALSE(std::filesystem::exists(m.unitPath())) << c.name;
      EXPECT_EQ(system.calls.back(), kSudoLinger) << c.name;
    }
    if (c.sessionOnly) {
      EXPECT_EQ(out,
                "VQX startup is enabled using this account's existing session policy. Services follow their "
                "individual autostart settings.\n");
    }
  }
}

TEST_F(Startup, EnableRestartsARunningServiceOnlyWhenItsUnitChanged) {
  system.answers[kShowLinger] = std::string("yes");
  system.answers[kIsActive] = std::string("active\n");
  // Exactly the text enable() would write, so the rewrite changes nothing and the running service
  // must not be interrupted.
  install(unit(m.executable, m.root));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(m.enable(false));
  // Silence here means that neither the approval notice nor the restart notice was printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(system.calls, (std::vector<std::string>{kShowLinger, kIsActive, kReload, kEnableNow}));
  EXPECT_EQ(stops, 0) << "the running service is systemd's own daemon";

  // The executable moved: the new unit is written and the service restarted.
  system.calls.clear();
  // The executable's path is part of the ExecStart line, so moving it is enough to make the unit
  // text differ.
  m.executable = dir.sub("newbin/vqx");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(m.enable(false));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Applying VQX startup changes with a clean service restart.\n");
  // The restart comes in addition to enable --now, which leaves a service that is already running
  // on its old process.
  EXPECT_EQ(system.calls, (std::vector<std::string>{kShowLinger, kIsActive, kReload, kEnableNow, kRestart}));
  EXPECT_EQ(readFile(m.unitPath()), unit(m.executable, m.root));
}

TEST_F(Startup, UnitsThatAreNotOursForThisDataRootAreNeverTouched) {
  std::string ours = unit(m.executable, m.root);
  struct Case {
    const char* name;
    std::string text;
    unsigned mode;
    std::string error;
  };
  // The oversized unit keeps its valid header and is padded to exactly 70,000 bytes, above the
  // limit of 64 KiB (65,536), so only its size can be the reason. The modes do the same for the
  // write bits: 0664 sets group write (0020) and 0602 sets other write (0002).
  const std::vector<Case> cases = {
      {"hand-written", "[Service]\nExecStart=/bin/true\n", 0600, kForeign},
      {"header without its line feed", std::string(kUnitHeader.substr(0, 45)), 0600, kForeign},
      {"70,000 bytes", ours + std::string(70000 - ours.size(), '#'), 0600, kBadUnit},
      {"group writable", ours, 0664, kBadUnit},
      {"other writable", ours, 0602, kBadUnit},
      {"another data root", unit(m.executable, dir.sub("other")), 0600, kOtherRoot},
  };
  for (const auto& c : cases) {
    install(c.text, c.mode);
    system.calls.clear();
    // Text and mode are compared after each operation, since a refusal must neither rewrite nor
    // repair the file. A failing ASSERT leaves only this lambda, so the remaining operations are
    // still tried.
    auto check = [&](const Status& st, const char* what) {
      ASSERT_FALSE(st) << c.name << ": " << what;
      EXPECT_EQ(st.error().message, c.error) << c.name << ": " << what;
      EXPECT_EQ(readFile(m.unitPath()), c.text) << c.name << ": " << what;
      EXPECT_EQ(modeOf(m.unitPath()), c.mode) << c.name << ": " << what;
    };
    check(m.enable(false), "enable");
    check(m.disable(), "disable");
    check(m.restartConfigured(), "restart");
    // status() has no failure of its own: the refusal appears under "error" and the three flags
    // stay false.
    auto status = m.status();
    EXPECT_EQ(status.value("error", ""), c.error) << c.name;
    EXPECT_FALSE(status["enabled"].get<bool>() || status["active"].get<bool>() || status["bootEnabled"].get<bool>());
    // Not even a query may reach systemd for a refused unit. The call is printed only on failure,
    // when the list has a first element.
    EXPECT_TRUE(system.calls.empty()) << c.name << ": " << system.calls.front();
    EXPECT_EQ(stops, 0);
    std::filesystem::remove(m.unitPath());
  }
}

TEST_F(Startup, LinkedUnitsAreRefused) {
  std::string ours = unit(m.executable, m.root);
  install(ours);
  // A second hard link: the file is not the program's alone.
  std::string other = dir.sub("elsewhere.service");
  // The link count is now 2, while text, owner and mode are still those of a good unit.
  ASSERT_EQ(::link(m.unitPath().c_str(), other.c_str()), 0);
  auto st = m.configuredUnit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kBadUnit);
  ::unlink(m.unitPath().c_str());
  // A symbolic link is not followed, even to a proper unit.
  ASSERT_EQ(::symlink(other.c_str(), m.unitPath().c_str()), 0);
  ::unlink(other.c_str());
  // Written anew as a separate file with a single link, so the symbolic link in its path is the
  // only thing left to refuse.
  writeFile(other, ours);
  st = m.configuredUnit();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(ENOENT)) << "a link must not count as a missing unit";
  ASSERT_FALSE(m.enable(true));
  // enable() must not replace the link with a file of its own either.
  EXPECT_TRUE(std::filesystem::is_symlink(m.unitPath()));
  EXPECT_TRUE(system.calls.empty());
}

TEST_F(Startup, DisableStopsTheServiceAndKeepsTheFile) {
  ::testing::internal::CaptureStdout();
  // No unit file exists yet: that counts as success, and systemd is not asked.
  ASSERT_TRUE(m.disable());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "VQX startup is already disabled.\n");
  EXPECT_TRUE(system.calls.empty());

  std::string ours = unit(m.executable, m.root);
  install(ours);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(m.disable());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "VQX startup is disabled. Its managed services stopped cleanly; all data is retained.\n");
  EXPECT_EQ(system.calls, std::vector<std::string>{kDisableNow});
  EXPECT_EQ(readFile(m.unitPath()), ours);

  // The failure of systemctl must come back unchanged, without a success message in its place.
  system.answers[kDisableNow] = core::fail("systemctl failed: Unit vqx.service not loaded.");
  auto st = m.disable();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "systemctl failed: Unit vqx.service not loaded.");
}

TEST_F(Startup, StatusReportsWhatSystemdAnswers) {
  // Without a unit file the answer is complete and has no "error" key, and no command is run. The
  // comparison is textual, so it also fixes the set of keys and their order.
  auto plain = m.status();
  EXPECT_EQ(plain.dump(), "{\"active\":false,\"bootEnabled\":false,\"enabled\":false,\"unit\":\"" + m.unitPath() +
                              "\",\"user\":\"ann\"}");
  EXPECT_TRUE(system.calls.empty());

  install(unit(m.executable, m.root));
  struct Case {
    Result<std::string> enabled, active, linger;
    bool wantEnabled, wantActive, wantBoot;
  };
  // bootEnabled needs both an enabled unit and lingering: the second case lacks lingering, the
  // third lacks the enabled unit. active is independent of enabled, as the fourth case shows, and
  // "activating" does not count as active. Answers with and without a line feed are treated alike.
  const std::vector<Case> cases = {
      {std::string("enabled\n"), std::string("active\n"), std::string("yes\n"), true, true, true},
      {std::string("enabled"), std::string("active"), std::string("no"), true, true, false},
      {core::fail("systemctl failed: disabled"), core::fail("systemctl failed: inactive"), std::string("yes"),
       false, false, false},
      {core::fail("systemctl failed: disabled"), std::string("active"), std::string("yes"), false, true, false},
      {std::string("enabled"), std::string("activating"), core::fail("loginctl failed: not logged in"), true,
       false, false},
  };
  for (const auto& c : cases) {
    system.answers = {{kIsEnabled, c.enabled}, {kIsActive, c.active}, {kShowLinger, c.linger}};
    auto s = m.status();
    EXPECT_EQ(s["enabled"], c.wantEnabled);
    EXPECT_EQ(s["active"], c.wantActive);
    EXPECT_EQ(s["bootEnabled"], c.wantBoot);
    // is-enabled and is-active fail for a plain "no", so a failed query gives false and is not
    // reported as an error.
    EXPECT_FALSE(s.contains("error"));
  }
}

TEST_F(Startup, RestartRewritesAChangedUnitAndRestoresItWhenSystemdRefuses) {
  std::string old = unit(m.executable, m.root);
  install(old);
  // The text is current, so neither a rewrite nor a daemon-reload is needed before the restart.
  ASSERT_TRUE(m.restartConfigured());
  EXPECT_EQ(system.calls, std::vector<std::string>{kRestart});

  m.executable = dir.sub("newbin/vqx");
  system.calls.clear();
  ASSERT_TRUE(m.restartConfigured());
  // systemd must read the rewritten file before the restart, or it would start the old executable
  // again.
  EXPECT_EQ(system.calls, (std::vector<std::string>{kReload, kRestart}));
  EXPECT_EQ(readFile(m.unitPath()), unit(m.executable, m.root));

  // m.executable still names the new path, so the old text counts as changed once more and the
  // rewrite is tried against a failing reload.
  install(old);
  system.calls.clear();
  system.answers[kReload] = core::fail("systemctl failed: Access denied");
  auto st = m.restartConfigured();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "systemctl failed: Access denied");
  // After the refused reload the service is left running: no restart, and no second reload once
  // the old text is back.
  EXPECT_EQ(system.calls, std::vector<std::string>{kReload});
  EXPECT_EQ(readFile(m.unitPath()), old) << "a unit systemd could not load must not stay";
  EXPECT_EQ(modeOf(m.unitPath()), 0600u);
}

TEST(StartupDirectory, CreatesPrivateDirectoriesAndRefusesForeignOnes) {
  TempDir dir;
  auto st = startupDirectory("relative/dir");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "startup directory must be absolute");

  // All three levels are missing, so the private mode is checked on the created parents as well as
  // on the last directory.
  ASSERT_TRUE(startupDirectory(dir.sub("a/b/c")));
  for (auto d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir.sub(d)), 0700u) << d;

  ASSERT_EQ(::mkdir(dir.sub("shared").c_str(), 0700), 0);
  // chmod is needed because mkdir applies the umask: with 022, a requested 0775 would end up as
  // 0755 and lose the group write bit this case is about.
  ASSERT_EQ(::chmod(dir.sub("shared").c_str(), 0775), 0);
  ASSERT_EQ(::mkdir(dir.sub("readable").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.sub("readable").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.sub("a").c_str(), dir.sub("link").c_str()), 0);
  writeFile(dir.sub("file"), "");
  // Others may read the directory; only write permission for group or others is refused.
  EXPECT_TRUE(startupDirectory(dir.sub("readable")));
  // "link" points to the private directory "a", which would pass under its own name, so the link
  // itself is what gets refused.
  for (auto bad : {"shared", "link", "file"}) {
    st = startupDirectory(dir.sub(bad));
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message, kBadDirectory) << bad;
  }
  EXPECT_EQ(modeOf(dir.sub("shared")), 0775u) << "nothing is repaired";
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer from getenv.
    if (const char* v = std::getenv(name)) old_ = v;
    // A null value means the variable is to be absent for the scope, which is not the same as
    // empty.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable was not set before; the destructor then removes it again.
  std::optional<std::string> old_;
};

TEST(NewStartupManager, FindsTheAccountExecutableAndConfiguration) {
  // A copy taken before any scope changes HOME; the cases below point into it. HOME has to be set,
  // and outside temporary storage, for the successful calls to succeed.
  const std::string home = std::getenv("HOME");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    auto m = newStartupManager(home + "/data");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->config, home + "/.config");
    EXPECT_EQ(m->uid, std::to_string(::geteuid()));
    EXPECT_FALSE(m->username.empty());
    EXPECT_EQ(m->executable, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(m->unitPath(), home + "/.config/systemd/user/vqx.service");
  }
  {
    // The trailing slash must be gone from config, since unitPath() builds on it.
    ScopedEnv xdg("XDG_CONFIG_HOME", (home + "/cfg/").c_str());
    auto m = newStartupManager(home + "/data");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->config, home + "/cfg");
  }
  struct Case {
    const char* xdg;
    const char* home;
    std::string error;
  };
  const std::string persistent =
      "boot startup requires the VQX executable, data and configuration in persistent storage outside /tmp, "
      "/var/tmp, /run and shared memory; install VQX in ~/.local/bin and use its default data and configuration "
      "roots";
  // With neither variable set there is no base for ~/.config, which gives the same error as a
  // relative path. The last case shows that the fallback through HOME is held to the same storage
  // rule as an explicit XDG_CONFIG_HOME.
  const std::vector<Case> cases = {
      {"relative/config", home.c_str(), "XDG_CONFIG_HOME must be an absolute path"},
      {nullptr, nullptr, "XDG_CONFIG_HOME must be an absolute path"},
      {"/tmp/config", home.c_str(), persistent},
      {"/var/run/user/1000/config", home.c_str(), persistent},
      {nullptr, "/dev/shm/home", persistent},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    auto m = newStartupManager(home + "/data");
    ASSERT_FALSE(m) << (c.xdg ? c.xdg : "(unset)");
    EXPECT_EQ(m.error().message, c.error);
  }
}

TEST(StartupCommand, OnlyTheThreeSystemProgramsRun) {
  StartupManager m;
  m.uid = std::to_string(::geteuid());
  m.root = "/home/x/data";
  m.commandLimit = testing::allowFor(kStartupCommandLimit);
  auto r = m.command(false, "sh", {"-c", "true"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsupported startup command");
  // Only the bare names are accepted: even the full path of an allowed program is refused.
  r = m.command(false, "/usr/bin/systemctl", {"--version"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsupported startup command");
  // The program comes from /usr/bin, whatever PATH says.
  ScopedEnv path("PATH", "/nonexistent");
  // Printing the version needs no running user manager, so this works on a host without a session.
  r = m.command(false, "systemctl", {"--version"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(core::hasPrefix(*r, "systemd ")) << *r;
}

// A stand-in program written as a shell script.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.sub(name);
  // The file has to be executable and to name its interpreter, because runStartupProgram starts it
  // without a shell.
  writeFile(path, "#!/bin/sh\n" + body + "\n", 0700);
  return path;
}

TEST(RunStartupProgram, CollectsBothStreamsAndNamesTheFailure) {
  TempDir dir;
  StartupProgram p;
  p.name = "systemctl";
  p.limit = testing::allowFor(kStartupCommandLimit);
  // MARK comes back in the output, which shows that the program receives the environment given
  // here.
  p.environment = {"PATH=/usr/bin:/bin", "MARK=seen"};
  p.path = script(dir, "ok", "echo out; echo err >&2; echo $MARK");
  auto r = runStartupProgram(p);
  ASSERT_TRUE(r) << r.error().message;
  // Standard error lands between the two lines of standard output, so both streams share one
  // buffer in the order written.
  EXPECT_EQ(*r, "out\nerr\nseen\n");

  // The output becomes the message, with the leading spaces trimmed.
  p.path = script(dir, "noisy", "echo '  Failed to connect to bus' >&2; exit 1");
  r = runStartupProgram(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "systemctl failed: Failed to connect to bus");

  // With nothing printed, the exit status stands in for the output.
  p.path = script(dir, "quiet", "exit 3");
  r = runStartupProgram(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "systemctl failed: exit status 3");
}

TEST(RunStartupProgram, AnInterruptEndsOnlyTheWait) {
  TempDir dir;
  StartupProgram p;
  p.name = "systemctl";
  p.untimed = true;
  // The interrupt comes once the program runs, and so once the wait that it
  // must end has begun; earlier, it would meet the default disposition.
  const auto started = dir.sub("started");
  // exec puts sleep in the place of the shell, so stopping the program ends the sleep itself and
  // leaves no child behind.
  p.path = script(dir, "slow", "echo waiting; : > " + started + "; exec sleep 60");
  // runStartupProgram blocks this thread, so the signal has to come from another one. If the
  // marker never appears, no signal is sent and the test fails on the result instead.
  std::thread interrupt([&] {
    if (waitUntil([&] { return std::filesystem::exists(started); }, std::chrono::seconds(60)))
      ::kill(::getpid(), SIGINT);
  });
  auto r = runStartupProgram(p);
  // Joined before the first ASSERT, because returning with a joinable thread would terminate the
  // whole test program.
  interrupt.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "stopped waiting; systemd continues the clean service transition, which you can inspect with vqx "
            "startup status");
}

TEST(RunStartupProgram, ATimedOutPromptIsStoppedPolitelyAndTheEchoComesBack) {
  TempDir dir;
  testing::PseudoTerminal pty;
  const int slave = pty.slave();
  struct termios before {};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // The echo must be on beforehand, or the checks after each run would prove nothing.
  ASSERT_TRUE(before.c_lflag & ECHO);
  int savedIn = ::dup(STDIN_FILENO);
  // An interactive program inherits this process's standard input, so the terminal has to take its
  // place for the scripts' stty to act on it.
  ASSERT_EQ(::dup2(slave, STDIN_FILENO), 0);

  struct Case {
    const char* name;
    std::string body;  // switches the echo off and never answers
    bool termSeen;
  };
  // The first script leaves a marker when SIGTERM arrives and exits by itself. The second ignores
  // the signal, so only the SIGKILL after the grace period ends it, about one second in: 500 ms of
  // limit and 500 ms of grace.
  const std::vector<Case> cases = {
      // The trap also ends the sleep it waits on, which would otherwise
      // outlive the case by a minute.
      {"leaves on SIGTERM",
       "trap 'echo term > " + dir.sub("marker") + "; kill $!; exit 1' TERM; stty -echo; sleep 60 >/dev/null 2>&1 & wait",
       true},
      {"ignores SIGTERM", "trap '' TERM; stty -echo; while :; do sleep 1; done", false},
  };
  for (const auto& c : cases) {
    ::unlink(dir.sub("marker").c_str());
    StartupProgram p;
    p.name = "sudo";
    p.interactive = true;
    // Short enough for a quick test, yet the script must get as far as its stty within this time
    // for the echo check to mean something.
    p.limit = std::chrono::milliseconds(500);
    p.grace = std::chrono::milliseconds(500);
    p.path = script(dir, "prompt", c.body);
    auto r = runStartupProgram(p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(core::hasPrefix(r.error().message, "sudo failed: ")) << r.error().message;
    if (c.termSeen) {
      EXPECT_EQ(readFile(dir.sub("marker")), "term\n") << c.name << ": SIGTERM must come first";
    }
    struct termios after {};
    // Neither script turns the echo back on, so the restored setting is the work of
    // runStartupProgram, after a polite exit and after a kill alike.
    ASSERT_EQ(::tcgetattr(STDIN_FILENO, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO) << c.name;
    // The other local flags must be as before too, not just the echo.
    EXPECT_EQ(after.c_lflag, before.c_lflag) << c.name;
  }
  ::dup2(savedIn, STDIN_FILENO);
  ::close(savedIn);
}

}  // namespace
}  // namespace vqx::startup
