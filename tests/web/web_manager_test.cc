// The web manager as the test account: how it is made, the system command
// runner seen through a recorder bound over /usr/bin/journalctl, the unit
// file check on root-made fixtures, and the user-manager preparation against
// the account's real systemd --user, Debian's sudo and the stand-in loginctl.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/core/process.h"
#include "internal/workspace/workspace.h"
#include "tests/support/account.h"
#include "tests/support/download_server.h"
#include "tests/support/netns.h"
#include "tests/support/fake_loginctl.h"
#include "tests/support/tempdir.h"
#include "tests/support/user_manager.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"
#include "tests/web/scaled_commands.h"

namespace vqx::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;

// Turns a Status into one string, so that a single EXPECT_EQ covers success and failure, and so
// that code run in the account's child can hand its outcome back as text.
std::string message(const Status& s) { return s ? "ok" : s.error().message; }

// The account and its directory are made once per test suite, so files a test leaves there are
// seen by the suite's later tests. Runner inherits the static functions, and gtest calls them
// again for it as a suite of its own, which gives it a fresh pair.
class WebManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = testing::testAccount();
    ASSERT_TRUE(a) << a.error().message;
    account_ = new core::Account(*a);
    dir_ = new testing::AccountDir(*account_);
  }
  // The directory was made from the account, so it goes first.
  static void TearDownTestSuite() {
    delete dir_;
    delete account_;
  }

  // XDG_CONFIG_HOME points into the test directory, so units and other configuration the manager
  // writes stay out of the account's real home.
  static std::vector<std::string> loginEnvironment() {
    return {"HOME=" + account_->home, "USER=" + account_->name, "PATH=/usr/bin:/bin",
            "XDG_CONFIG_HOME=" + dir_->sub("config")};
  }
  // Names the data root without making it. Tests that need it on disk get it through the manager's
  // own steps.
  static std::string root() { return dir_->sub("data"); }

  // fn(manager) run as the account, its system commands under the scaled
  // limits; "new: ..." when New failed.
  static std::string asAccount(const std::function<std::string(Manager&)>& fn,
                               const std::vector<std::pair<std::string, std::string>>& binds = {},
                               std::vector<std::string> env = loginEnvironment()) {
    // The child sees just the variables listed in env, so the slowdown has to be added even when a
    // test passes an empty list. env is taken by value, which leaves the caller's list unchanged.
    env.push_back(testing::slowdownVariable());
    return testing::inAccountChild(*account_, binds, env, [&] {
      auto m = newManager(root());
      if (!m) return "new: " + m.error().message;
      // The limits belong to this one manager object, so they are set after it is made and before
      // fn can run a command.
      testing::scaleCommandLimits(*m);
      return fn(*m);
    });
  }

  static core::Account* account_;
  static testing::AccountDir* dir_;
};

core::Account* WebManager::account_ = nullptr;
testing::AccountDir* WebManager::dir_ = nullptr;

TEST_F(WebManager, NewTakesTheAccountFromTheUserDatabaseAndRefusesTemporaryPaths) {
  // Called in the test process itself, which runs as root, not through asAccount. The same path is
  // accepted below once the caller is the account.
  EXPECT_EQ(newManager(root()).error().message, "manage websites as the unprivileged Linux account that owns them");

  // The accepted "/tmpdata" shows that temporary directories match by whole path component: it
  // starts with the letters of "/tmp" but is not below it. The paths that are not clean differ by
  // one flaw each, such as a trailing slash, a doubled slash, a "..", or a brace.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/tmpdata", "ok"},
      {"/home/a/vqx", "ok"},
      {"/tmp", "web startup requires persistent storage outside temporary directories"},
      {"/tmp/x", "web startup requires persistent storage outside temporary directories"},
      {"/var/tmp/x", "web startup requires persistent storage outside temporary directories"},
      {"/run/user/1000/data", "web startup requires persistent storage outside temporary directories"},
      {"/var/run", "web startup requires persistent storage outside temporary directories"},
      {"/dev/shm", "web startup requires persistent storage outside temporary directories"},
      {"/home/a/", "web startup requires clean absolute persistent paths"},
      {"/home//a", "web startup requires clean absolute persistent paths"},
      {"/home/a/../b", "web startup requires clean absolute persistent paths"},
      {"home/a", "web startup requires clean absolute persistent paths"},
      {"", "web startup requires clean absolute persistent paths"},
      {"/home/a{b}", "web startup requires clean absolute persistent paths"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(persistent(c.path)), c.want) << c.path;

  // Home and the configuration directory: the user database's home, the
  // configuration from XDG_CONFIG_HOME or HOME.
  EXPECT_EQ(asAccount([](Manager& m) { return m.home + "|" + m.config + "|" + m.uid + "|" + m.gid + "|" + m.username; },
                      {}, {"HOME=/srv/elsewhere"}),
            account_->home + "|/srv/elsewhere/.config|" + account_->uid + "|" + account_->gid + "|" + account_->name);
  // The callback would return "made", so the "new: " prefix also shows that it never ran.
  EXPECT_EQ(asAccount([](Manager&) { return std::string("made"); }, {}, {"XDG_CONFIG_HOME=config"}),
            "new: path in $XDG_CONFIG_HOME is relative");
  // The data root is the same one that passes in other calls, so this refusal comes from the
  // configuration directory, which has to be persistent too.
  EXPECT_EQ(asAccount([](Manager&) { return std::string("made"); }, {}, {"XDG_CONFIG_HOME=/run/user/1/cfg"}),
            "new: web startup requires persistent storage outside temporary directories");
  EXPECT_EQ(asAccount([](Manager&) { return std::string("made"); }, {}, {}),
            "new: neither $XDG_CONFIG_HOME nor $HOME are defined");
  // This holds only while no earlier test of the suite has set up the data root. The reload test
  // further down does so, and has to stay after this one.
  EXPECT_FALSE(fs::exists(root())) << "New created the data root";
}

// The recorder writes what it was given into RECORD and prints to both
// streams in turn; "sleep" makes it wait.
class Runner : public WebManager {
 protected:
  // Runs before each test and removes the last record, so that a record found later was written by
  // the test that reads it.
  void SetUp() override {
    record_ = dir_->sub("record");
    recorder_ = dir_->sub("recorder");
    // The brackets make empty arguments and inner spaces visible. /proc/$$/environ shows the
    // environment as handed over at exec, before the shell adds to it. cat reads to end of file,
    // so a caller that leaves standard input open would hang here. "exec sleep" replaces the
    // shell, so a signal to the process reaches the sleep itself, and nothing has been printed by
    // then. The first argument doubles as the exit status, with 0 when there is none.
    testing::writeAccountFile(*account_, recorder_,
                              "#!/bin/sh\n"
                              "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                              "  echo --env; tr '\\0' '\\n' </proc/$$/environ\n"
                              "  echo --stdin; cat; } >" + record_ + "\n"
                              "[ \"$1\" = sleep ] && exec sleep 30\n"
                              "echo out1; echo err1 >&2; echo out2; echo err2 >&2\n"
                              "exit \"${1:-0}\"\n",
                              0755);
    std::error_code ec;
    fs::remove(record_, ec);
  }
  std::vector<std::pair<std::string, std::string>> binds() const { return {{recorder_, "/usr/bin/journalctl"}}; }

  std::string record_, recorder_;
};

TEST_F(Runner, NonInteractiveRunGetsTheFixedEnvironmentAndMergedOutput) {
  auto got = asAccount(
      [](Manager& m) {
        // "3" becomes the recorder's exit status; the other two arguments check that spaces and an
        // empty string pass through without being split or dropped.
        auto c = m.runCommand(core::Context::background(), false, "journalctl", {"3", "two words", ""});
        return c.output + "|" + message(c.status);
      },
      binds());
  // Before the bar is the raw output with its last newline. After it, the error quotes the same
  // output without that newline and adds the exit status.
  EXPECT_EQ(got, "out1\nerr1\nout2\nerr2\n|journalctl: out1\nerr1\nout2\nerr2 (exit status 3)");
  std::string config = dir_->sub("config");
  // Compares the whole record, so an additional variable, such as the slowdown one in the
  // manager's own environment, would fail the test. Nothing follows "--stdin", because a run that
  // is not interactive gets empty input.
  EXPECT_EQ(readFile(record_), "[3]\n[two words]\n[]\n--env\n"
                               "PATH=/usr/bin:/bin\nHOME=" + account_->home + "\nUSER=" + account_->name +
                               "\nLOGNAME=" + account_->name + "\nLANG=C.UTF-8\nXDG_CONFIG_HOME=" + config +
                               "\nXDG_RUNTIME_DIR=/run/user/" + account_->uid +
                               "\nDBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + account_->uid + "/bus\n--stdin\n");
}

TEST_F(Runner, InteractiveRunSharesStandardInputAndError) {
  std::string errors = dir_->sub("stderr");
  auto got = asAccount(
      [&](Manager& m) {
        // Standard input carries what a user would type; standard error goes
        // to a file in place of the terminal.
        int in[2];
        if (::pipe(in) != 0) return std::string("pipe");
        // Six bytes fit in the pipe's buffer, so the write returns although nobody reads yet. The
        // write end is closed next, since the recorder's cat would otherwise wait for more input.
        if (::write(in[1], "typed\n", 6) != 6) return std::string("write");
        ::close(in[1]);
        ::dup2(in[0], 0);
        auto err = core::openFile(errors, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!err) return err.error().message;
        ::dup2(err->get(), 2);
        auto c = m.runCommand(core::Context::background(), true, "journalctl", {});
        return c.output + "|" + message(c.status);
      },
      binds());
  // Only standard output is captured in an interactive run; the err lines have gone to the file
  // instead.
  EXPECT_EQ(got, "out1\nout2\n|ok");
  EXPECT_EQ(readFile(errors), "err1\nerr2\n");
  EXPECT_TRUE(core::hasSuffix(readFile(record_), "--stdin\ntyped\n")) << readFile(record_);
}

TEST_F(Runner, DeadlineEndsTheProgramAndOnlyFiveNamesRun) {
  auto got = asAccount(
      [](Manager& m) {
        auto start = std::chrono::steady_clock::now();
        // Calls command directly to give its own short limits in place of the scaled ones of
        // m.runCommand. The recorder would sleep for 30 seconds, so finishing within 5 shows that
        // it was ended early.
        auto c = command(m, core::Context::background(), false, "journalctl", {"sleep"}, {300ms, 200ms});
        auto took = std::chrono::steady_clock::now() - start;
        return message(c.status) + (took < 5s ? "" : " (too slow)");
      },
      binds());
  EXPECT_EQ(got, "journalctl: (no answer within 300 ms, signal: terminated)");
  // The sleeping run has left a record. It must go before the refused names are tried, or the
  // check after the loop would find it.
  fs::remove(record_);

  // Names are compared exactly: the full path of an accepted program, a trailing space and an
  // additional digit are each refused. Two of these would start the recorder if the name were
  // resolved loosely.
  for (std::string name : {"bash", "/usr/bin/journalctl", "journalctl ", "systemctl2"}) {
    auto refused = asAccount([&](Manager& m) { return message(m.runCommand(core::Context::background(), false, name, {}).status); },
                             binds());
    EXPECT_EQ(refused, "unsupported web control command") << name;
  }
  EXPECT_FALSE(fs::exists(record_)) << "a refused name still ran";
}

TEST_F(WebManager, CheckUnitRefusesUnsafeOrForeignFiles) {
  std::string units = dir_->sub("units");
  testing::makeAccountDir(*account_, units);
  // Writes a unit as the account and then gives it to root if asked, which works because the test
  // process is root. It returns the path, so it can be used inside the case table.
  auto unit = [&](const std::string& name, const std::string& header, unsigned mode, bool rootOwned) {
    std::string path = units + "/" + name;
    testing::writeAccountFile(*account_, path, header + "[Unit]\n", mode);
    if (rootOwned) {
      EXPECT_EQ(::chown(path.c_str(), 0, 0), 0);
    }
    return path;
  };
  std::string ours = "# Managed by VQX web.\n# Workspace: " + root() + "\n";
  std::string good = unit("good.service", ours, 0644, false);
  std::string system = unit("system.service", ours, 0644, true);
  fs::create_symlink(good, units + "/link.service");
  // Has a correct header, owner and mode, so its second name, the hard link made next, is the sole
  // reason for the refusal.
  std::string linked = unit("linked.service", ours, 0600, false);
  fs::create_hard_link(linked, units + "/linked-too.service");

  const std::string unsafe = "refusing to replace an unsafe or foreign systemd unit";
  const std::string foreign = "this systemd unit belongs to another workspace; its services were left untouched";
  // The unit() calls in the table write their files while it is being built, before the child
  // looks at them. The last entries test the workspace line as a whole: for a root ending in
  // "/data", both "/dat" and "/data/x" are foreign, and so is a header without that line.
  struct Case {
    std::string path;
    bool system;
    std::string want;
  } cases[] = {
      {good, false, "ok"},
      {system, true, "ok"},
      {units + "/link.service", false, unsafe},
      {linked, false, unsafe},
      {unit("group-writable.service", ours, 0664, false), false, unsafe},
      {good, true, unsafe},    // a system unit owned by the account
      {system, false, unsafe},  // a user unit owned by root
      {unit("other.service", "# Managed by VQX web.\n# Workspace: /srv/other\n", 0644, false), false, foreign},
      {unit("prefix.service", "# Managed by VQX web.\n# Workspace: " + root().substr(0, root().size() - 1) + "\n",
            0644, false),
       false, foreign},
      {unit("longer.service", "# Managed by VQX web.\n# Workspace: " + root() + "/x\n", 0644, false), false, foreign},
      {unit("short.service", "# Managed by VQX web.\n", 0644, false), false, foreign},
  };
  std::string got = asAccount([&](Manager& m) {
    std::string out;
    for (const auto& c : cases) out += message(m.checkUnit(c.path, c.system)) + "\n";
    // A missing unit is reported with ENOENT, not as unsafe, so a caller can tell "nothing there
    // yet" from a refusal.
    auto missing = m.checkUnit(units + "/missing.service", false);
    out += missing ? "ok" : std::to_string(missing.error().code);
    return out;
  });
  std::string want;
  for (const auto& c : cases) want += c.want + "\n";
  EXPECT_EQ(got, want + std::to_string(ENOENT));
}

TEST_F(WebManager, EnsureUserAsksSudoOnlyWhenLingeringIsNotOnAndActiveAsksTheManager) {
  // The manager runs in a private network namespace, as later web tests
  // that serve ports need it.
  testing::NetworkNamespace ns("um");
  auto manager = testing::UserManager::start(*account_, ns.name());
  ASSERT_TRUE(manager) << manager.error().message;
  std::string pid = core::trimSpace(readFile("/run/vqx-test-user-manager/" + account_->uid + "/pid"));
  // Two paths to the same network namespace give the same inode number under stat, so comparing
  // the inodes shows which namespace the process is in.
  struct stat joined {}, wanted {};
  ASSERT_EQ(::stat(("/proc/" + pid + "/ns/net").c_str(), &joined), 0);
  ASSERT_EQ(::stat(ns.path().c_str(), &wanted), 0);
  EXPECT_EQ(joined.st_ino, wanted.st_ino) << "the user manager is not in the namespace";
  testing::FakeLoginctl loginctl;
  auto ensure = [&] {
    return asAccount([](Manager& m) { return message(m.ensureUser(core::Context::background())); }, loginctl.binds());
  };
  // Counts over the whole request log, so the number adds up across calls to ensure: 0 after the
  // first, 1 after the second.
  auto sudoCalls = [&] {
    int n = 0;
    for (const auto& line : loginctl.requests()) n += line.find("enable-linger") != std::string::npos;
    return n;
  };

  loginctl.setLingering(account_->uid, true);
  EXPECT_EQ(ensure(), "ok");
  EXPECT_EQ(sudoCalls(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir_->sub("config/systemd/user").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so the directory must have exactly
  // mode 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(std::to_string(st.st_uid), account_->uid);

  // Neither lingering nor logged in: the query itself fails, sudo asks.
  loginctl.setLingering(account_->uid, false);
  EXPECT_EQ(ensure(), "ok");
  ASSERT_EQ(sudoCalls(), 1);
  EXPECT_TRUE(loginctl.lingering(account_->uid));
  bool asRoot = false;
  for (const auto& line : loginctl.requests()) {
    asRoot = asRoot || line == "0 enable-linger " + account_->uid + " -> ok";
  }
  EXPECT_TRUE(asRoot) << "enable-linger did not run as root through sudo";

  // Unit activity as the user manager reports it; without --user, as the
  // system manager does, which runs only where systemd is PID 1.
  auto system = core::run({.argv = {"systemctl", "is-active", "--quiet", "default.target"}},
                          {.timeout = vqx::testing::allowFor(20s)});
  // Only the start of systemctl is required here. Its exit status may be either, and sets the last
  // digit expected below.
  ASSERT_TRUE(system) << system.error().message;
  // Reads as three digits: 1 for the user manager's active target, 0 for a unit that does not
  // exist, then the system manager's answer, for example "101" where systemd is PID 1 and "100"
  // elsewhere.
  EXPECT_EQ(asAccount([](Manager& m) {
              auto bg = core::Context::background();
              return std::to_string(m.active(bg, true, "default.target")) +
                     std::to_string(m.active(bg, true, "vqx-site-missing.service")) +
                     std::to_string(m.active(bg, false, "default.target"));
            }),
            std::string("10") + (system->status.success() ? "1" : "0"));

  // Without a user manager the last step reports the bus failure.
  ASSERT_TRUE(manager.value()->stop());
  // Lingering is on since the second call, so sudo is not needed and the failure comes from
  // systemctl.
  std::string failed = ensure();
  EXPECT_TRUE(core::hasPrefix(failed, "systemctl: ")) << failed;
}

// The kit's router, started by the test as its unit would start it, serving
// port 80 inside a private network namespace: reload puts a new generation
// into it and moves "active" only after the router confirmed it.
TEST_F(WebManager, ReloadSwitchesTheRouterServingInANamespace) {
  const char* build = std::getenv("VQX_BUILD_DIR");
  std::string kit = std::string(build ? build : "") + "/catalog-kit";
  if (!fs::exists(kit + "/linux/v1/catalog-stable.json")) GTEST_SKIP() << "the catalog kit packages are not built";
  testing::DownloadServer server(testing::DownloadServer::Options{.root = kit});
  testing::NetworkNamespace ns("web");
  // Each directory serves its own name as the page, so the body of a response tells which
  // generation answered.
  for (std::string name : {"first", "second"}) {
    testing::makeAccountDir(*account_, dir_->sub(name), 0755);
    testing::writeAccountFile(*account_, dir_->sub(name + "/index.html"), name + "\n", 0644);
  }
  auto bg = core::Context::background();
  std::string origin = server.origin();
  // Prepares all that the router needs before it starts: package, directories, a staged generation
  // and the "current" pointer. Success gives two lines, the router program and the generation
  // directory.
  std::string first = asAccount([&](Manager& m) -> std::string {
    catalog::Client client = catalog::defaultClient();
    client.baseURL = origin;
    auto manifest = client.fetch(bg, false);
    if (!manifest) return "fetch: " + manifest.error().message;
    auto package = catalog::select("caddy", "latest", "amd64", *manifest);
    if (!package) return package.error().message;
    auto installed = catalog::install(client, bg, m.root, *package);
    if (!installed) return "install: " + installed.error().message;
    if (auto s = m.setup(); !s) return "setup: " + s.error().message;
    State state{.revision = workspace::id(), .caddyPackageID = package->id};
    state.sites.push_back(Site{.id = workspace::id(), .domain = "site.test", .kind = "static",
                               .root = dir_->sub("first"), .tls = "off", .enabled = true});
    auto generation = m.stage(bg, state, State{});
    if (!generation) return "stage: " + generation.error().message;
    if (auto s = commitPointer(m.root, state.revision, "current"); !s) return "commit: " + s.error().message;
    return *installed + "/" + package->executables.at("caddy") + "\n" + *generation;
  });
  auto lines = core::split(first, '\n');
  // The next step indexes both lines, so a one-line error message has to end the test here.
  ASSERT_EQ(lines.size(), 2u) << first;

  // The router runs as the unprivileged account but serves port 80, hence lowPorts. XDG_DATA_HOME
  // makes Caddy keep its data below the test's data root.
  auto argv = testing::asAccountArgv(
      *account_, {.argv = {lines[0], "run", "--config", lines[1] + "/caddy.json"},
                  .env = {"XDG_DATA_HOME=" + root() + "/web/storage"}, .netns = ns.name(), .lowPorts = true});
  auto router = core::spawn({.argv = argv, .newProcessGroup = true});
  ASSERT_TRUE(router) << router.error().message;
  // Ends the router on every way out of the test, including a failed ASSERT. The negative pid
  // signals the whole process group, which exists because of newProcessGroup above. Being declared
  // after the namespace and the server, it is destroyed before them.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(-pid, SIGTERM);
      (void)core::waitChild(pid);
    }
  } stop{*router};
  struct stat st {};
  // Waits up to 200 times 50 ms, about 10 seconds. If the socket never appears the loop just ends,
  // and the fetch below shows the failure.
  for (int i = 0; i < 200 && ::lstat((root() + "/web/admin.sock").c_str(), &st) != 0; i++) {
    std::this_thread::sleep_for(50ms);
  }
  auto fetch = [&] {
    auto argv = ns.enter();
    argv.insert(argv.end(), {"/usr/bin/curl", "-sS", "--max-time", "10", "-H", "Host: site.test", "http://127.0.0.1/"});
    // Standard error is added to the body, so a curl failure shows up in the comparison instead of
    // as an empty string.
    auto r = core::run({.argv = argv}, {.timeout = vqx::testing::allowFor(20s)});
    return r ? r->out + r->err : r.error().message;
  };
  // The router opens its admin socket before its own listeners.
  std::string served;
  // Each attempt stores its answer in served, so after a timeout the check below prints the last
  // one.
  testing::waitUntil([&] { return (served = fetch()) == "first\n"; });
  EXPECT_EQ(served, "first\n");

  std::string second = asAccount([&](Manager& m) -> std::string {
    auto current = stateFor(m.root);
    if (!current) return current.error().message;
    // Starts from the committed state and changes only the revision and the site's directory, so
    // the site ID and router package stay the same across the reload.
    State next = *current;
    next.revision = workspace::id();
    next.sites[0].root = dir_->sub("second");
    // The order matters: the generation has to exist before "current" names it, and reload then
    // loads it into the running router.
    if (auto g = m.stage(bg, next, *current); !g) return "stage: " + g.error().message;
    if (auto s = commitPointer(m.root, next.revision, "current"); !s) return "commit: " + s.error().message;
    if (auto s = m.reload(bg, next); !s) return "reload: " + s.error().message;
    auto active = readPointer(m.root, "active");
    return active ? "active " + active->revision + (*active == next ? "" : " differs") : active.error().message;
  });
  EXPECT_TRUE(core::hasPrefix(second, "active ")) << second;
  // Fetched once without waiting, as reload returns only after the router has confirmed the new
  // configuration.
  EXPECT_EQ(fetch(), "second\n");
  // Compares the link targets as text, so both pointers must name the same generation in the same
  // form.
  EXPECT_EQ(fs::read_symlink(root() + "/web/active"), fs::read_symlink(root() + "/web/current"));
}

}  // namespace
}  // namespace vqx::web
