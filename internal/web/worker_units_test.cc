// The worker and router unit texts, and the unit steps seen through a
// recording runner: what reaches systemctl and systemd-run, and which files
// are written, kept or deleted.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/web/units.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"
#include "tests/support/result_text.h"

namespace vqx::web {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;


// Sixteen a's and sixteen zeros make 32 lowercase hex digits, the shape that unitRevision and
// executeWorker require.
const std::string kRevision = std::string(16, 'a') + std::string(16, '0');
const std::string kUnitWorker = std::string(32, 'b');

// Builds only the fields the unit code reads: the kind and the map from program name to path
// within the package.
catalog::Package package(const std::string& kind, std::map<std::string, std::string> executables) {
  catalog::Package p;
  p.id = kind + "-1.0-linux-amd64";
  p.kind = kind;
  p.executables = std::move(executables);
  return p;
}

// Compares the whole text, so any changed line or order fails. The paths are chosen to need
// escaping: in ExecStart "$" becomes "$$" and "%" becomes "%%", while the workspace header keeps
// the single percent sign that identifies the owner.
TEST(UnitTexts, WorkerUnitsQuoteTheExecutableAndKeepTheHeaderRaw) {
  Site php{.domain = "shop.test", .kind = "php", .worker = kUnitWorker};
  auto phpPackage = package("php", {{"php-fpm", "sbin/php-fpm"}});
  auto text = workerBytes("/srv/data 100%", "/srv/data 100%/web/generations/" + kRevision, "/opt/v$q%x/vqx", php,
                          phpPackage);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "# Managed by VQX web.\n"
            "# Workspace: /srv/data 100%\n"
            "[Unit]\n"
            "Description=VQX php site shop.test\n"
            "StartLimitIntervalSec=60\n"
            "StartLimitBurst=5\n"
            "\n"
            "[Service]\n"
            "Type=exec\n"
            "ExecStart=/usr/bin/env -i \"/opt/v$$q%%x/vqx\" internal-site-worker \"/srv/data 100%%\" \"" +
                kRevision + "\" \"" + kUnitWorker +
                "\"\n"
                "Restart=on-failure\n"
                "RestartPreventExitStatus=78\n"
                "RestartSec=3\n"
                "KillSignal=SIGQUIT\n"
                "KillMode=mixed\n"
                "TimeoutStopSec=infinity\n"
                "SendSIGKILL=no\n"
                "UMask=0077\n"
                "NoNewPrivileges=true\n"
                "PrivateTmp=true\n"
                "LimitNOFILE=65536\n"
                "SyslogIdentifier=vqx-site-" +
                kUnitWorker +
                "\n"
                "\n"
                "[Install]\n"
                "WantedBy=default.target\n");

  // For Node only what differs from PHP is checked: the description, the stop signal and a command
  // line whose paths need no escaping.
  Site node{.domain = "app.test", .kind = "node", .worker = kUnitWorker};
  // The program name is looked up as a key, so the path bin/node does not appear in the unit.
  auto nodeText = workerBytes("/srv/d", "/srv/d/web/generations/" + kRevision, "/usr/local/bin/vqx", node,
                              package("node", {{"node", "bin/node"}}));
  ASSERT_TRUE(nodeText) << nodeText.error().message;
  EXPECT_NE(nodeText->find("\nDescription=VQX node site app.test\n"), std::string::npos);
  EXPECT_NE(nodeText->find("\nKillSignal=SIGTERM\n"), std::string::npos);
  EXPECT_NE(nodeText->find("\nExecStart=/usr/bin/env -i \"/usr/local/bin/vqx\" internal-site-worker \"/srv/d\" \""),
            std::string::npos);

  // The package must name the program the worker becomes.
  auto lacking = [&](const Site& site, const catalog::Package& p) {
    auto t = workerBytes("/srv/d", "/g/" + kRevision, "/x", site, p);
    return t ? std::string("ok") : t.error().message;
  };
  // The kind alone is not enough: a php package that offers only php, without php-fpm, is refused.
  EXPECT_EQ(lacking(php, package("php", {{"php", "bin/php"}})), "runtime lacks php-fpm");
  EXPECT_EQ(lacking(node, package("node", {{"npm", "bin/npm"}})), "runtime lacks node");
}

// The root holds a percent sign, which must be doubled in ExecStart and in ReadWritePaths alike
// but stay single in the header.
TEST(UnitTexts, RouterUnitRunsCaddyAsTheAccountWithTheBindCapability) {
  // The program path is joined from the package directory and the entry:
  // "/home/a/100%/packages/caddy-2" and "bin/caddy", with the percent sign doubled afterwards.
  auto text = routerBytes("/home/a/100%", "/home/a/100%/packages/caddy-2", "1001", "1002",
                          package("caddy", {{"caddy", "bin/caddy"}}), "/home/a");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "# Managed by VQX web.\n"
            "# Workspace: /home/a/100%\n"
            "[Unit]\n"
            "Description=VQX HTTPS web router\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=60\n"
            "StartLimitBurst=5\n"
            "\n"
            "[Service]\n"
            "Type=exec\n"
            "User=1001\n"
            "Group=1002\n"
            "ExecStart=/usr/bin/env -i \"HOME=/home/a\" \"XDG_DATA_HOME=/home/a/100%%/web/storage\" PATH=/usr/bin:/bin "
            "\"/home/a/100%%/packages/caddy-2/bin/caddy\" run --config \"/home/a/100%%/web/current/caddy.json\"\n"
            "Restart=on-failure\n"
            "RestartSec=3\n"
            "KillSignal=SIGTERM\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=infinity\n"
            "SendSIGKILL=no\n"
            "UMask=0077\n"
            "NoNewPrivileges=true\n"
            "PrivateTmp=true\n"
            "ProtectSystem=strict\n"
            "ProtectHome=read-only\n"
            "ReadWritePaths=\"/home/a/100%%/web\"\n"
            "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
            "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
            "LimitNOFILE=1048576\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The key must be exactly caddy; a similar name such as caddy-admin does not satisfy the lookup.
  auto missing = routerBytes("/d", "/d/p", "1", "1", package("caddy", {{"caddy-admin", "bin/x"}}), "/h");
  EXPECT_EQ(missing ? "ok" : missing.error().message, "authenticated package lacks Caddy");
}

// A manager over a temporary data root whose runner records every call and
// answers is-active from a set of active units.
class WorkerUnits : public ::testing::Test {
 protected:
  // The root, the configuration directory and the account are set before the directories are
  // created, because the unit directory is asked of the manager itself.
  void SetUp() override {
    m_.root = dir_.sub("data");
    m_.config = dir_.sub("config");
    m_.uid = std::to_string(::geteuid());
    m_.gid = std::to_string(::getegid());
    m_.home = dir_.path();
    // The generation directory must exist, since tests write worker files straight into it.
    ASSERT_TRUE(workspace::ensure(m_.root + "/web/generations/" + kRevision));
    ASSERT_TRUE(workspace::ensure(m_.userUnitDirectory()));
    m_.runCommand = [this](const core::Context&, bool interactive, const std::string& program,
                    const std::vector<std::string>& arguments) {
      // The leading "! " marks interactive calls, so a recorded line shows which kind of call was
      // made as well as its arguments.
      std::string line = (interactive ? "! " : "") + program;
      for (const auto& a : arguments) line += " " + a;
      calls_.push_back(line);
      // The probe has four arguments with the unit last: --user, is-active, --quiet and the name.
      // It is recorded like other calls but returns before failing_ is looked at, so a test can
      // refuse commands without disturbing the probes.
      if (arguments.size() == 4 && arguments[0] == "--user" && arguments[1] == "is-active") {
        return Captured{"", active_.contains(arguments[3]) ? core::ok() : core::fail("inactive")};
      }
      bool fails = false;
      // Matches any part of the recorded line, so "disable" refuses every systemctl disable
      // whatever its unit.
      for (const auto& f : failing_) fails = fails || line.find(f) != std::string::npos;
      return Captured{output_, fails ? core::fail(program + ": refused") : core::ok()};
    };
    // The package id doubles as the kind, which lets a test provoke a kind mismatch by changing
    // only the site's kind.
    m_.load = [](const std::string&, const std::string& id) -> Result<catalog::InstalledPackage> {
      if (id == "php") return catalog::InstalledPackage{package("php", {{"php-fpm", "sbin/php-fpm"}}), "/p/php"};
      if (id == "node") return catalog::InstalledPackage{package("node", {{"node", "bin/node"}}), "/p/node"};
      return core::fail("package " + id + " is not installed");
    };
  }

  std::string unitPath(const std::string& worker) const { return m_.userUnitDirectory() + "/" + workerUnit(worker); }
  std::string generation() const { return m_.root + "/web/generations/" + kRevision; }
  // A unit file of this data root naming the generation, as installWorker
  // writes it.
  void ourUnit(const std::string& worker, const std::string& root = "") {
    // The header comes from the root, so passing another root yields a unit that looks complete
    // but belongs to someone else. Without one the manager's own root is used.
    Site site{.domain = "x.test", .kind = "php", .worker = worker};
    auto text = workerBytes(root.empty() ? m_.root : root, generation(), "/usr/bin/vqx", site,
                            package("php", {{"php-fpm", "f"}}));
    ASSERT_TRUE(text);
    writeFile(unitPath(worker), *text);
  }
  // Returns the recorded calls and leaves the list empty, so each check sees just the calls made
  // since the previous one.
  std::vector<std::string> takeCalls() { return std::exchange(calls_, {}); }

  testing::TempDir dir_;
  Manager m_;
  std::vector<std::string> calls_;
  // Units that is-active reports as running. Commands do not change this set, so a test moves a
  // worker from running to stopped by hand.
  std::set<std::string> active_;
  // Fragments of command lines that the runner refuses; they stay in force until the test replaces
  // them.
  std::vector<std::string> failing_;
  std::string output_;  // what every other command prints
  core::Context bg_ = core::Context::background();
};

// Takes one worker through a missing, an own and a foreign unit file. The foreign part tries all
// four operations before it checks the calls once, so a single stray command from any of them
// fails the test.
TEST_F(WorkerUnits, InstallWorkerWritesOurUnitAndStartsItButNeverTouchesAForeignOne) {
  Site site{.domain = "shop.test", .kind = "php", .packageID = "php", .worker = kUnitWorker};
  auto executable = core::executablePath();
  ASSERT_TRUE(executable);
  // The expected text may use a package with a different program path, because the path never
  // enters the unit.
  auto want = workerBytes(m_.root, generation(), *executable, site, package("php", {{"php-fpm", "x"}}));
  ASSERT_TRUE(want);

  // Missing: created private.
  ASSERT_EQ(testing::outcome(m_.installWorker(bg_, generation(), site)), "ok");
  EXPECT_EQ(readFile(unitPath(kUnitWorker)), *want);
  // Equality of the whole permission set proves mode 0600: neither group nor others can read the
  // unit.
  EXPECT_EQ(fs::status(unitPath(kUnitWorker)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The order matters as much as the calls: systemd must reload before it starts the new unit.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"systemctl --user daemon-reload",
                                                   "systemctl --user start " + workerUnit(kUnitWorker)}));

  // Ours: replaced.
  writeFile(unitPath(kUnitWorker), m_.unitHeader() + "[Unit]\nold\n");
  // The file now has our header with an outdated body, so it passes the ownership check and is
  // replaced entirely.
  ASSERT_EQ(testing::outcome(m_.installWorker(bg_, generation(), site)), "ok");
  EXPECT_EQ(readFile(unitPath(kUnitWorker)), *want);
  takeCalls();

  // Another data root's, or a kind the package does not have: untouched,
  // nothing run.
  std::string foreign = "# Managed by VQX web.\n# Workspace: /srv/other\n[Unit]\n";
  writeFile(unitPath(kUnitWorker), foreign);
  EXPECT_EQ(testing::outcome(m_.installWorker(bg_, generation(), site)),
            "this systemd unit belongs to another workspace; its services were left untouched");
  EXPECT_EQ(testing::outcome(m_.enableWorker(bg_, site)),
            "this systemd unit belongs to another workspace; its services were left untouched");
  // stopCandidate reports nothing, so only the empty call list below shows that it left the
  // foreign unit alone.
  m_.stopCandidate(bg_, site);
  EXPECT_EQ(testing::outcome(m_.retire(bg_, site)),
            "this systemd unit belongs to another workspace; its services were left untouched");
  Site node = site;
  node.kind = "node";
  // The kind is compared before the unit file is looked at, so this error wins over the one about
  // the foreign unit.
  EXPECT_EQ(testing::outcome(m_.installWorker(bg_, generation(), node)),
            "site runtime kind differs from its authenticated package");
  EXPECT_EQ(readFile(unitPath(kUnitWorker)), foreign);
  EXPECT_TRUE(takeCalls().empty());

  // A missing unit cannot be enabled; a candidate is stopped without waiting.
  fs::remove(unitPath(kUnitWorker));
  // The code and not just the failure is checked, because installWorker tells a first installation
  // from a refusal by ENOENT.
  EXPECT_EQ(m_.enableWorker(bg_, site).error().code, ENOENT);
  ourUnit(kUnitWorker);
  ASSERT_EQ(testing::outcome(m_.enableWorker(bg_, site)), "ok");
  m_.stopCandidate(bg_, site);
  // A static site has no worker, so this call must add nothing to the list below.
  m_.stopCandidate(bg_, Site{.kind = "static"});
  // The timer is probed but not stopped, since active_ is empty and no retirement is pending.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"systemctl --user enable " + workerUnit(kUnitWorker),
                                                   "systemctl --user is-active --quiet vqx-retire-" + kUnitWorker + ".timer",
                                                   "systemctl --user stop --no-block " + workerUnit(kUnitWorker)}));
}

// Goes through the three states of a worker: stopped, running, and running with a stop already
// scheduled. The unit is disabled in each of them.
TEST_F(WorkerUnits, RetireSchedulesOneStopOnlyForAnActiveWorker) {
  ourUnit(kUnitWorker);
  Site site{.worker = kUnitWorker};
  std::string unit = workerUnit(kUnitWorker);
  std::string timer = "vqx-retire-" + kUnitWorker + ".timer";

  ASSERT_EQ(testing::outcome(m_.retire(bg_, site)), "ok");
  // There is no probe of the timer, because an inactive worker already ends the check.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"systemctl --user disable " + unit,
                                                   "systemctl --user is-active --quiet " + unit}));

  active_ = {unit};
  ASSERT_EQ(testing::outcome(m_.retire(bg_, site)), "ok");
  // Now both probes run, and since only the worker is active one transient timer is created.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{
                             "systemctl --user disable " + unit, "systemctl --user is-active --quiet " + unit,
                             "systemctl --user is-active --quiet " + timer,
                             "systemd-run --user --collect --unit=vqx-retire-" + kUnitWorker +
                                 " --on-active=125s /usr/bin/systemctl --user stop " + unit}));

  active_ = {unit, timer};
  ASSERT_EQ(testing::outcome(m_.retire(bg_, site)), "ok");
  auto calls = takeCalls();
  // The three calls are the disable and the two probes; a second systemd-run would collide with
  // the name of the pending timer.
  EXPECT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_FALSE(core::hasPrefix(c, "systemd-run")) << c;

  failing_ = {"disable"};
  // active_ still holds both units, so the error can come only from the refused disable, which
  // ends retire before it probes.
  EXPECT_EQ(testing::outcome(m_.retire(bg_, site)), "systemctl: refused");
  // Succeeds although disable is still refused, because a site without a worker returns before any
  // command.
  EXPECT_EQ(testing::outcome(m_.retire(bg_, Site{})), "ok");
}

// Covers the life of an unused worker over several runs: retired while it serves, kept while its
// timer is pending and deleted with its files once it has stopped. Units in use, foreign units and
// misnamed entries must survive every run.
TEST_F(WorkerUnits, ReconcileRetiresOnlyOurUnusedWorkersAndDeletesThemOnceStopped) {
  // The ids differ in their repeated digit, so their names also sort in this order, which the
  // check of the disabled units relies on.
  std::string enabled = std::string(32, '1'), removed = std::string(32, '2'), changed = std::string(32, '3'),
              serving = std::string(32, '4'), other = std::string(32, '5'), disabledSite = std::string(32, '6');
  State state;
  // Only the workers ending in 1 and 7 count as used. The one of the disabled site is listed but
  // unused, and the removed and serving ones appear in no site.
  state.sites = {Site{.id = "s1", .enabled = true, .worker = enabled},
                 Site{.id = "s3", .enabled = true, .worker = std::string(32, '7')},  // moved on from `changed`
                 Site{.id = "s6", .enabled = false, .worker = disabledSite}};
  for (const auto& w : {enabled, removed, changed, serving, disabledSite}) ourUnit(w);
  // Has a valid name and is not in use, so the header with the other workspace is all that
  // protects it.
  ourUnit(other, "/srv/another");
  std::string units = m_.userUnitDirectory();
  // Three near misses follow that carry our header, so only their names can save them: uppercase
  // hex, 31 digits and a .timer suffix.
  writeFile(units + "/vqx-site-" + std::string(32, 'A') + ".service", m_.unitHeader());
  writeFile(units + "/vqx-site-" + std::string(31, 'c') + ".service", m_.unitHeader());
  writeFile(units + "/vqx-site-" + std::string(32, 'c') + ".timer", m_.unitHeader());
  // The name is perfect but the entry is a directory, so the ownership check has to turn it away
  // without a warning.
  fs::create_directory(units + "/vqx-site-" + std::string(32, 'd') + ".service");
  // The generation's worker files: those of retired workers go with their unit.
  for (const auto& w : {enabled, removed, serving}) {
    // The changed and disabled workers get no such files, so deleting them also shows that missing
    // files are no failure.
    for (const char* suffix : {".conf", ".php.json", ".env.json"}) writeFile(generation() + "/" + w + suffix, "{}");
  }
  active_ = {workerUnit(serving)};

  EXPECT_TRUE(m_.reconcile(bg_, state).empty());
  std::vector<std::string> disabled;
  for (const auto& c : takeCalls()) {
    // The prefix is 25 characters long, so what remains is the unit name.
    if (core::hasPrefix(c, "systemctl --user disable ")) disabled.push_back(c.substr(25));
  }
  // Ascending name order; enabled, foreign, misnamed and directory entries untouched.
  EXPECT_EQ(disabled, (std::vector<std::string>{workerUnit(removed), workerUnit(changed), workerUnit(serving),
                                                workerUnit(disabledSite)}));
  // These were inactive and had no timer, so a single run both retires and deletes them.
  for (const auto& w : {removed, changed, disabledSite}) EXPECT_FALSE(fs::exists(unitPath(w))) << w;
  for (const auto& w : {enabled, serving, other}) EXPECT_TRUE(fs::exists(unitPath(w))) << w;
  EXPECT_FALSE(fs::exists(generation() + "/" + removed + ".env.json"));
  EXPECT_FALSE(fs::exists(generation() + "/" + removed + ".conf"));
  // A worker that still runs keeps its files, just as the enabled worker below keeps its own.
  EXPECT_TRUE(fs::exists(generation() + "/" + serving + ".env.json"));
  EXPECT_TRUE(fs::exists(generation() + "/" + enabled + ".php.json"));
  EXPECT_TRUE(fs::exists(units + "/vqx-site-" + std::string(32, 'A') + ".service"));

  // The serving worker was given a timer; once it has stopped, the next
  // reconcile deletes it.
  active_ = {workerUnit(serving), "vqx-retire-" + serving + ".timer"};
  // Both the unit and its timer are active now, so this run schedules nothing new and leaves the
  // unit in place.
  EXPECT_TRUE(m_.reconcile(bg_, state).empty());
  EXPECT_TRUE(fs::exists(unitPath(serving)));
  // Stands for the timer having fired: neither the worker nor the timer is active any more.
  active_ = {};
  takeCalls();
  EXPECT_TRUE(m_.reconcile(bg_, state).empty());
  EXPECT_FALSE(fs::exists(unitPath(serving)));
  EXPECT_FALSE(fs::exists(generation() + "/" + serving + ".php.json"));
  auto calls = takeCalls();
  ASSERT_FALSE(calls.empty());
  // The reload has to be the last call, after the deletions, or systemd would still know the
  // deleted unit.
  EXPECT_EQ(calls.back(), "systemctl --user daemon-reload");

  // A failing step becomes a warning and the unit stays.
  ourUnit(removed);
  failing_ = {"disable"};
  // The warning names the unit and carries the command's own error, and nothing after the failed
  // retire step is tried.
  EXPECT_EQ(m_.reconcile(bg_, state),
            std::vector<std::string>{"Old worker " + workerUnit(removed) +
                                     " still needs reconciliation: systemctl: refused"});
  EXPECT_TRUE(fs::exists(unitPath(removed)));
  fs::remove_all(units);
  auto warnings = m_.reconcile(bg_, state);
  // Without a directory listing there is nothing to loop over, so one general warning replaces
  // those for single workers.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(core::hasPrefix(warnings[0], "Cannot reconcile old site workers: ")) << warnings[0];
}

// A site with a worker is read through journalctl, one without through its access log file, and
// the last check proves that the second way runs no command.
TEST_F(WorkerUnits, SiteLogsReadAWorkersJournalOrTheTailOfTheSitesAccessLog) {
  output_ = "started\nserving\n";
  // The text that the runner returns must come through unchanged, line breaks included.
  auto journal = m_.logs(bg_, Site{.id = "s1", .kind = "node", .worker = kUnitWorker});
  ASSERT_TRUE(journal) << journal.error().message;
  EXPECT_EQ(*journal, "started\nserving\n");
  // The unit's own lines, the user manager's and others' about it, and
  // lines known only by the unit's syslog identifier (their writer had
  // exited), all of this account only.
  const std::string unit = "vqx-site-" + kUnitWorker + ".service", self = "_UID=" + m_.uid;
  // In journalctl, matches on different fields must all hold, several on one field are
  // alternatives, and "+" joins whole groups as alternatives. So _UID of the account next to
  // _UID=0 accepts lines written by either, and the groups without _UID=0 accept the account's
  // only.
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"journalctl --user --no-pager -n 100 --output=cat "
                                                  "_SYSTEMD_USER_UNIT=" + unit + " " + self +
                                                  " + USER_UNIT=" + unit + " " + self +
                                                  " + COREDUMP_USER_UNIT=" + unit + " " + self + " _UID=0" +
                                                  " + OBJECT_SYSTEMD_USER_UNIT=" + unit + " " + self + " _UID=0" +
                                                  " + SYSLOG_IDENTIFIER=vqx-site-" + kUnitWorker + " " + self});

  // A site without a worker: its access log, at most the last 64 KiB.
  Site proxy{.id = std::string(32, 'e'), .kind = "proxy"};
  // No log has been written yet, which must be an error and not an empty text.
  EXPECT_FALSE(m_.logs(bg_, proxy));
  ASSERT_TRUE(workspace::ensure(m_.root + "/web/logs"));
  const std::string log = m_.root + "/web/logs/" + proxy.id + ".json";
  writeFile(log, "{\"one\":1}\n");
  // A log shorter than the limit comes back whole.
  EXPECT_EQ(m_.logs(bg_, proxy).value_or("?"), "{\"one\":1}\n");
  std::string big;
  // Numbered entries make each part of the file distinct, so a tail taken from the wrong place
  // would not compare equal. The resize then cuts the text to exactly 1048576 bytes.
  for (int i = 0; big.size() < (1u << 20); i++) big += "{\"request\":" + std::to_string(i) + "}\n";
  big.resize(1u << 20);
  writeFile(log, big);
  auto tail = m_.logs(bg_, proxy);
  ASSERT_TRUE(tail) << tail.error().message;
  // The tail starts at byte 1048576 - 65536 = 983040. It is cut by bytes and not moved to the
  // start of a line, so its first entry can be incomplete.
  EXPECT_EQ(*tail, big.substr(big.size() - 65536));
  EXPECT_TRUE(takeCalls().empty());
}

}  // namespace
}  // namespace vqx::web
