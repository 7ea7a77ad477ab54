// Project tasks of the built vqx as the test account: a PHP site whose root
// is the public folder of a small Laravel-shaped project and a Node site,
// both added through the real apply step, their tasks run by the account's
// real systemd --user (with its journal) inside a private network namespace
// where the catalog kit's PHP and Node.js are served. The project's own
// programs (tests/web/task-project) record how they were started.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/text.h"
#include "internal/tasks/tasks.h"
#include "tests/support/account.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/web/web_host.h"

namespace vqx::tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using Ran = testing::WebHost::Ran;
using nlohmann::json;

const std::string kSecret = "s3cr3t-task-value-7731";

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string sourceFile(const std::string& name) {
  const char* source = std::getenv("VQX_SOURCE_DIR");
  return readFile(std::string(source ? source : ".") + "/tests/web/task-project/" + name);
}

class ProjectTasks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = testing::WebHost::unavailable()) GTEST_SKIP() << *why;
    auto host = testing::WebHost::startForTest("pt");
    ASSERT_TRUE(host) << host.error().message;
    host_ = host->release();
    account_ = &host_->account();
    const auto& a = *account_;
    app_ = host_->dir().sub("app");
    front_ = host_->dir().sub("front");
    for (const auto& dir : {app_, app_ + "/public", app_ + "/local-dep", front_, front_ + "/local-dep"}) {
      testing::makeAccountDir(a, dir, 0755);
    }
    for (const auto& project : {app_, front_}) {
      for (std::string name : {"artisan", "package.json", "package-lock.json", ".npmrc", "composer.json", "dev.js",
                               "local-dep/package.json", "local-dep/index.js"}) {
        testing::writeAccountFile(a, project + "/" + name, sourceFile(name), 0644);
      }
    }
    testing::writeAccountFile(a, app_ + "/public/index.php", "<?php echo 'app';\n", 0644);
    testing::writeAccountFile(a, front_ + "/server.js",
                              "require('http').createServer((q, s) => s.end('front')).listen(Number(process.env.PORT), "
                              "process.env.HOST);\n",
                              0644);
    envFile_ = host_->dir().sub("app.env");
    testing::writeAccountFile(a, envFile_, "SECRET_TOKEN=" + kSecret + "\nAPP_NAME=tasks\n", 0600);

    // A variable of the user manager's own environment must not reach a task.
    (void)host_->manager().systemctl({"set-environment", "MANAGER_LEAK=manager"});
    Ran enabled = vqx({"web", "enable", "--email", "ops@example.com"});
    ASSERT_TRUE(enabled.ok) << enabled.err;
    Ran php = vqx({"site", "add", "app.test", app_ + "/public", "--tls", "off", "--env-file", envFile_});
    ASSERT_TRUE(php.ok) << php.err;
    // Before any Node.js is installed a PHP site's frontend has none to use.
    noNode_ = vqx({"task", "start", "app.test", "frontend"});
    Ran node = vqx({"site", "add", "front.test", front_, "--type", "node", "--tls", "off"});
    ASSERT_TRUE(node.ok) << node.err;
    Ran settings = vqx({"php", "settings", "--site", "app.test", "--memory", "384M"});
    ASSERT_TRUE(settings.ok) << settings.err;
  }

  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }

  void SetUp() override {
    if (!host_) GTEST_SKIP() << "not set up";
  }

  static Ran vqx(std::vector<std::string> args) { return host_->vqx(std::move(args)); }
  // The built vqx with a variable of the calling shell and standard input.
  static Ran vqxFrom(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), host_->vqxPath());
    auto r = testing::runAsAccount(*account_, {.argv = args,
                                               .env = {"VQX_HOME=" + host_->root(), "CALLER_LEAK=caller"},
                                               .binds = host_->binds(),
                                               .netns = host_->network().name(),
                                               .input = input});
    if (!r) return {"", r.error().message, false};
    return {r->out, r->err, r->status.success()};
  }
  static json task(std::vector<std::string> args) {
    args.push_back("--json");
    Ran r = vqx(args);
    EXPECT_TRUE(r.ok) << joined(args) << ": " << r.err;
    return json::parse(r.out, nullptr, false);
  }
  static std::string property(const std::string& unit, const std::string& name) {
    return host_->manager().property(unit, name);
  }
  // The properties a case judges a unit by, read in one call.
  static std::map<std::string, std::string> unitState(const std::string& unit) {
    std::map<std::string, std::string> out;
    std::istringstream in(host_->manager()
                              .systemctl({"show", unit, "-p",
                                          "ActiveState,SubState,UnitFileState,MainPID,ExecMainStatus,NRestarts"})
                              .out);
    for (std::string line; std::getline(in, line);) {
      auto equals = line.find('=');
      if (equals != std::string::npos) out[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return out;
  }
  static std::string unitOf(const json& record) { return "vqx-task-" + record.value("id", "") + ".service"; }
  static std::string unitPath(const json& record) {
    return account_->home + "/.config/systemd/user/" + unitOf(record);
  }
  static std::string recordPath(const json& record) {
    return host_->root() + "/web/tasks/" + record.value("id", "") + ".json";
  }
  // What a project program recorded of its start, once it has.
  static json started(const std::string& project, const std::string& name) {
    const std::string path = project + "/records/" + name + ".json";
    testing::waitUntil([&] { return fs::exists(path); }, 60s);
    return json::parse(fs::exists(path) ? readFile(path) : "", nullptr, false);
  }
  static void forget(const std::string& project, const std::string& name) {
    std::error_code ec;
    fs::remove(project + "/records/" + name + ".json", ec);
  }
  static std::set<std::string> names(const json& env) {
    std::set<std::string> out;
    for (const auto& [name, value] : env.items()) out.insert(name);
    return out;
  }
  // The unit ended with status 78 and systemd will not start it again.
  static bool refusedFor(const std::string& unit) {
    return testing::waitUntil([&] {
      auto state = unitState(unit);
      return state["ExecMainStatus"] == "78" && state["SubState"] != "auto-restart" &&
             state["ActiveState"] != "activating";
    }, 30s);
  }
  static std::string taskOf(const std::string& domain, const std::string& kind) {
    static std::map<std::string, std::string> ids;
    if (!ids.contains(domain)) ids[domain] = task({"site", "info", domain}).value("id", "");
    return taskID(ids[domain], kind);
  }
  static std::string packageDir(const std::string& id) { return host_->root() + "/packages/" + id; }

  static inline testing::WebHost* host_ = nullptr;
  static inline const core::Account* account_ = nullptr;
  static inline std::string app_, front_, envFile_;
  static inline Ran noNode_;
};

TEST_F(ProjectTasks, QueueIsStartedListedLoggedRestartedAndStopped) {
  EXPECT_EQ(noNode_.err, "vqx: install and select node before starting this task\n");
  EXPECT_EQ(task({"task", "list", "app.test"}), json::array());

  Ran first = vqxFrom({"task", "start", "app.test", "queue", "--json"});
  ASSERT_TRUE(first.ok) << first.err;
  json queue = json::parse(first.out, nullptr, false);
  const json site = task({"site", "info", "app.test"});
  EXPECT_EQ(queue["siteID"], site["id"]);
  EXPECT_EQ(queue["domain"], "app.test");
  EXPECT_EQ(queue["kind"], "queue");
  EXPECT_EQ(queue["root"], app_);  // the folder above the public root
  EXPECT_EQ(queue["packageID"], site["packageID"]);
  EXPECT_EQ(queue["environmentFile"], envFile_);
  EXPECT_FALSE(queue.contains("port"));
  EXPECT_EQ(queue["enabled"], true);
  EXPECT_EQ(queue["autoStart"], true);
  const std::string unit = unitOf(queue);
  const std::string unitText = readFile(unitPath(queue));
  EXPECT_EQ(queue["unitSHA256"], catalog::sha256Hex(unitText));
  EXPECT_EQ(json::parse(readFile(recordPath(queue))), queue);
  EXPECT_EQ(fs::status(recordPath(queue)).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(property(unit, "UnitFileState"), "enabled");

  // The project's program as the Part's command line, in the project
  // folder, with exactly the task environment.
  json ran = started(app_, "queue-work");
  ASSERT_TRUE(ran.is_object()) << "the queue worker never started: " << vqx({"task", "logs", "app.test", "queue"}).out;
  std::vector<std::string> argv = ran["argv"];
  ASSERT_GE(argv.size(), 7u);
  const std::string php = packageDir(queue["packageID"]);
  EXPECT_TRUE(core::hasPrefix(argv[0], php + "/")) << argv[0];
  const auto artisan = std::find(argv.begin(), argv.end(), "artisan");
  ASSERT_NE(artisan, argv.end());
  EXPECT_EQ(std::vector<std::string>(artisan, argv.end()),
            (std::vector<std::string>{"artisan", "queue:work", "--sleep=3", "--tries=3", "--timeout=90",
                                      "--no-interaction"}));
  const std::string options = joined(std::vector<std::string>(argv.begin() + 1, artisan));
  EXPECT_NE(options.find("memory_limit=384M"), std::string::npos) << options;
  EXPECT_EQ(ran["cwd"], app_);
  EXPECT_EQ(names(ran["env"]),
            (std::set<std::string>{"HOME", "PATH", "LANG", "LD_LIBRARY_PATH", "VQX_HOME", "SECRET_TOKEN", "APP_NAME"}));
  EXPECT_EQ(ran["env"]["HOME"], account_->home);
  EXPECT_EQ(ran["env"]["PATH"], php + "/bin:/usr/bin:/bin");
  EXPECT_EQ(ran["env"]["LANG"], "C.UTF-8");
  EXPECT_EQ(ran["env"]["LD_LIBRARY_PATH"], php + "/lib");
  EXPECT_EQ(ran["env"]["VQX_HOME"], host_->root());
  EXPECT_EQ(ran["env"]["SECRET_TOKEN"], kSecret);

  // start of a running long-lived task hands back the stored record.
  Ran again = vqx({"task", "start", "app.test", "queue", "--autostart", "off", "--json"});
  ASSERT_TRUE(again.ok) << again.err;
  EXPECT_EQ(json::parse(again.out, nullptr, false), queue);

  // The listing asks the user manager; logs come from its journal.
  json rows = task({"task", "list", "app.test"});
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["task"], queue);
  EXPECT_EQ(rows[0]["unitValid"], true);
  EXPECT_EQ(rows[0]["status"]["ActiveState"], "active");
  EXPECT_EQ(rows[0]["status"]["SubState"], "running");
  EXPECT_EQ(rows[0]["status"]["MainPID"], property(unit, "MainPID"));
  EXPECT_FALSE(rows[0].contains("problem"));
  Ran text = vqx({"task", "list", "app.test"});
  EXPECT_EQ(json::parse(text.out, nullptr, false), rows);
  Ran logs;
  testing::waitUntil([&] {
    logs = vqx({"task", "logs", "app.test", "queue"});
    return logs.out.find("artisan queue:work started\n") != std::string::npos;
  }, 30s);
  EXPECT_NE(logs.out.find("artisan queue:work started\n"), std::string::npos) << logs.out << logs.err;
  EXPECT_EQ(task({"task", "logs", "app.test", "queue"}), json(logs.out));

  // restart writes the unit again (with a new autostart choice) and starts
  // a new process.
  const std::string pid = property(unit, "MainPID");
  forget(app_, "queue-work");
  json restarted = task({"task", "restart", "app.test", "queue", "--autostart", "off"});
  EXPECT_EQ(restarted["autoStart"], false);
  EXPECT_EQ(property(unit, "UnitFileState"), "disabled");
  EXPECT_TRUE(started(app_, "queue-work").is_object());
  EXPECT_NE(property(unit, "MainPID"), pid);

  // No value of the environment file reaches a record, unit or output.
  for (const auto& seen : {readFile(recordPath(restarted)), readFile(unitPath(restarted)), text.out, first.out,
                           again.out}) {
    EXPECT_EQ(seen.find(kSecret), std::string::npos) << seen;
  }

  // stop disables and stops; the unit stays for the next start.
  json stopped = task({"task", "stop", "app.test", "queue"});
  EXPECT_EQ(stopped["enabled"], false);
  EXPECT_EQ(property(unit, "ActiveState"), "inactive");
  EXPECT_EQ(property(unit, "UnitFileState"), "disabled");
  EXPECT_TRUE(fs::exists(unitPath(stopped)));
  EXPECT_EQ(json::parse(readFile(recordPath(stopped))), stopped);

  // A stopped task started by hand refuses to run and is not restarted.
  // Its one line reaches the journal only after the run has ended, as it
  // does whenever the journal is not scheduled in time: the logs show it
  // all the same.
  {
    auto held = host_->manager().holdJournal();
    ASSERT_TRUE(held) << held.error().message;
    (void)host_->manager().systemctl({"start", unit});
    EXPECT_TRUE(refusedFor(unit)) << property(unit, "ExecMainStatus") << " " << property(unit, "SubState");
  }
  EXPECT_EQ(property(unit, "NRestarts"), "0");
  std::string logText;
  testing::waitUntil([&] {
    logText = vqx({"task", "logs", "app.test", "queue"}).out;
    return logText.find("disabled") != std::string::npos;
  }, 30s);
  EXPECT_NE(logText.find("vqx task: project task is disabled"), std::string::npos) << logText;
}


TEST_F(ProjectTasks, FrontendsAndInstallsRunWithTheirRuntimesAndPorts) {
  const json front = task({"site", "info", "front.test"});
  json dev = task({"task", "start", "front.test", "frontend"});
  if (!dev.is_object()) {
    Ran listeners = host_->run({"/usr/bin/ss", "-ltnp"});
    FAIL() << "listeners in the namespace:\n" << listeners.out << listeners.err;
  }
  EXPECT_EQ(dev["port"], 5173);
  EXPECT_EQ(dev["packageID"], front["packageID"]);
  EXPECT_EQ(dev["root"], front_);
  json ran = started(front_, "dev");
  ASSERT_TRUE(ran.is_object()) << vqx({"task", "logs", "front.test", "frontend"}).out;
  std::vector<std::string> argv = ran["argv"];
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
            (std::vector<std::string>{"--host", "127.0.0.1", "--port", "5173"}));
  ASSERT_TRUE(testing::waitUntil([&] { return host_->curl({"http://127.0.0.1:5173/"}) == "dev\n"; }, 30s));
  const json& env = ran["env"];
  EXPECT_EQ(env["HOST"], "127.0.0.1");
  EXPECT_EQ(env["PORT"], "5173");
  EXPECT_EQ(env["HOME"], account_->home);
  EXPECT_EQ(env["VQX_HOME"], host_->root());
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  EXPECT_EQ(env["LD_LIBRARY_PATH"], packageDir(front["packageID"]) + "/lib");
  for (std::string leak : {"CALLER_LEAK", "MANAGER_LEAK", "NODE_OPTIONS", "XDG_CONFIG_HOME"}) {
    EXPECT_FALSE(env.contains(leak)) << leak;
  }

  // A PHP site's frontend runs the default Node.js; the port is checked.
  Ran occupied = vqx({"task", "start", "app.test", "frontend", "--port", "5173"});
  EXPECT_EQ(occupied.err, "vqx: task port is occupied; its existing process was left untouched\n");
  EXPECT_FALSE(fs::exists(host_->root() + "/web/tasks/" + taskOf("app.test", "frontend") + ".json"));
  json appDev = task({"task", "start", "app.test", "frontend", "--port", "5174"});
  EXPECT_EQ(appDev["packageID"], front["packageID"]);
  EXPECT_EQ(appDev["port"], 5174);
  EXPECT_EQ(started(app_, "dev")["env"]["PORT"], "5174");

  // Reverb: 8080 by default and kept; a new port must be free; a restart
  // with its own port is not checked against itself.
  json reverb = task({"task", "start", "app.test", "reverb"});
  EXPECT_EQ(reverb["port"], 8080);
  json listening = started(app_, "reverb-start");
  ASSERT_TRUE(listening.is_object());
  std::vector<std::string> words = listening["argv"];
  auto artisan = std::find(words.begin(), words.end(), "artisan");
  EXPECT_EQ(std::vector<std::string>(artisan, words.end()),
            (std::vector<std::string>{"artisan", "reverb:start", "--host=127.0.0.1", "--port=8080", "--no-interaction"}));
  // A restart keeps the port, and the task's own listener on it is no
  // reason to refuse.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return host_->curl({"-o", "/dev/null", "http://127.0.0.1:8080/"}).find("onnect") == std::string::npos; },
      30s));
  EXPECT_EQ(task({"task", "restart", "app.test", "reverb"})["port"], 8080);
  task({"task", "stop", "app.test", "reverb"});
  const std::string stored = readFile(recordPath(reverb));
  Ran taken = vqx({"task", "start", "app.test", "reverb", "--port", "5173"});
  EXPECT_EQ(taken.err, "vqx: task port is occupied; its existing process was left untouched\n");
  EXPECT_EQ(readFile(recordPath(reverb)), stored);
  EXPECT_EQ(property(unitOf(dev), "ActiveState"), "active");
  forget(app_, "reverb-start");
  EXPECT_EQ(task({"task", "start", "app.test", "reverb", "--port", "9000"})["port"], 9000);
  json moved = started(app_, "reverb-start");
  ASSERT_TRUE(moved.is_object());
  words = moved["argv"];
  EXPECT_NE(std::find(words.begin(), words.end(), "--port=9000"), words.end());

  // npm ci offline; the unit stays active after its program succeeded.
  Ran boot = vqx({"task", "start", "front.test", "npm-install", "--autostart", "on"});
  EXPECT_EQ(boot.err, "vqx: dependency installation tasks cannot autostart at boot\n");
  EXPECT_FALSE(fs::exists(host_->root() + "/web/tasks/" + taskOf("front.test", "npm-install") + ".json"));
  json npm = task({"task", "start", "front.test", "npm-install"});
  EXPECT_EQ(npm["autoStart"], false);
  const std::string npmUnit = unitOf(npm);
  EXPECT_TRUE(testing::waitUntil([&] { return property(npmUnit, "SubState") == "exited"; }, 120s))
      << vqx({"task", "logs", "front.test", "npm-install"}).out;
  EXPECT_EQ(property(npmUnit, "ActiveState"), "active");
  EXPECT_EQ(property(npmUnit, "ExecMainStatus"), "0");
  // npm links a file: dependency or copies it in by its version's
  // install-links default (Debian 12's npm 9.2 copies): either way it is in.
  EXPECT_EQ(readFile(front_ + "/node_modules/local-dep/package.json"), readFile(front_ + "/local-dep/package.json"));

  // Composer: refused until installed, then every start runs it again.
  Ran missing = vqx({"task", "start", "app.test", "composer-install"});
  EXPECT_EQ(missing.err, "vqx: run vqx composer setup before starting Composer tasks\n");
  const std::string phar = sourceFile("composer.phar");
  const std::string sha = catalog::sha256Hex(phar);
  const std::string tools = host_->root() + "/tools";
  testing::makeAccountDir(*account_, tools, 0700);
  testing::makeAccountDir(*account_, tools + "/composer", 0700);
  testing::writeAccountFile(*account_, tools + "/composer/2.8.1-" + sha + ".phar", phar, 0600);
  testing::writeAccountFile(*account_, tools + "/composer/current.json",
                            json{{"version", "2.8.1"}, {"path", "/download/2.8.1/composer.phar"}, {"sha256", sha},
                                 {"installedAt", "2026-01-02T03:04:05Z"}}
                                    .dump(),
                            0600);
  json composer = task({"task", "start", "app.test", "composer-install"});
  const std::string composerUnit = unitOf(composer);
  auto installs = [&] {
    std::error_code ec;
    return fs::exists(app_ + "/vendor/installs", ec) ? readFile(app_ + "/vendor/installs") : "";
  };
  EXPECT_TRUE(testing::waitUntil([&] { return installs() == "1"; }, 60s))
      << vqx({"task", "logs", "app.test", "composer-install"}).out;
  EXPECT_TRUE(testing::waitUntil([&] { return property(composerUnit, "SubState") == "exited"; }, 30s));
  task({"task", "start", "app.test", "composer-install"});
  EXPECT_TRUE(testing::waitUntil([&] { return installs() == "2"; }, 60s));
  EXPECT_TRUE(testing::waitUntil([&] { return property(composerUnit, "SubState") == "exited"; }, 30s));
  json composerLine = json::parse(readFile(app_ + "/vendor/argv.json"), nullptr, false);
  ASSERT_TRUE(composerLine.is_array());
  std::vector<std::string> composerArgv = composerLine;
  ASSERT_GE(composerArgv.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(composerArgv.end() - 3, composerArgv.end()),
            (std::vector<std::string>{tools + "/composer/2.8.1-" + sha + ".phar", "install", "--no-interaction"}));
}

TEST_F(ProjectTasks, TinkerRunsInTheProjectWithTheToolEnvironment) {
  Ran tinker = vqxFrom({"tinker", "app.test"}, "2+2\n");
  EXPECT_TRUE(tinker.ok) << tinker.err;
  EXPECT_NE(tinker.out.find("tinker in " + app_ + " answers 2+2"), std::string::npos) << tinker.out;
  json ran = started(app_, "tinker");
  ASSERT_TRUE(ran.is_object());
  const std::string php = packageDir(task({"site", "info", "app.test"})["packageID"]);
  EXPECT_EQ(ran["env"]["CALLER_LEAK"], "caller");
  EXPECT_TRUE(core::hasPrefix(ran["env"].value("PATH", ""), php + "/bin")) << ran["env"].dump();
  EXPECT_EQ(ran["env"]["LD_LIBRARY_PATH"], php + "/lib");
  std::vector<std::string> argv = ran["argv"];
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"artisan", "tinker"}));
  EXPECT_EQ(vqx({"tinker", "front.test"}).err, "vqx: Tinker requires a PHP Laravel site\n");
  EXPECT_EQ(vqx({"tinker", "app.test", "--json"}).err, "vqx: tinker takes no management flags\n");
}

TEST_F(ProjectTasks, ChangedUnitsStrayUnitsAndReservedVariablesAreRefused) {
  json scheduler = task({"task", "start", "app.test", "scheduler"});
  const std::string unit = unitOf(scheduler);
  ASSERT_TRUE(started(app_, "schedule-work").is_object());
  const std::string pid = property(unit, "MainPID");
  const std::string text = readFile(unitPath(scheduler));
  std::string edited = text;
  edited[edited.find("scheduler for")] = 'S';
  testing::writeAccountFile(*account_, unitPath(scheduler), edited, 0600);
  for (std::string action : {"start", "restart", "stop", "logs"}) {
    EXPECT_EQ(vqx({"task", action, "app.test", "scheduler"}).err,
              "vqx: project task unit was changed externally; no process was stopped or replaced\n")
        << action;
  }
  EXPECT_EQ(property(unit, "MainPID"), pid);
  json rows = task({"task", "list", "app.test"});
  for (const auto& row : rows) {
    if (row["task"]["kind"] == "scheduler") {
      EXPECT_EQ(row["unitValid"], false);
    }
  }
  testing::writeAccountFile(*account_, unitPath(scheduler), text, 0600);

  // A unit without its record is left for recovery.
  const std::string record = readFile(recordPath(scheduler));
  fs::remove(recordPath(scheduler));
  EXPECT_EQ(vqx({"task", "restart", "app.test", "scheduler"}).err,
            "vqx: a project task unit exists without its registration; it was left untouched for recovery\n");
  testing::writeAccountFile(*account_, recordPath(scheduler), record, 0600);
  EXPECT_EQ(property(unit, "MainPID"), pid);

  // artisan moved into the public root: the unit's next start ends before
  // the program runs, and systemd does not try again.
  fs::rename(app_ + "/artisan", app_ + "/public/artisan");
  forget(app_, "schedule-work");
  (void)host_->manager().systemctl({"restart", unit});
  EXPECT_TRUE(refusedFor(unit));
  EXPECT_EQ(unitState(unit)["NRestarts"], "0");
  fs::rename(app_ + "/public/artisan", app_ + "/artisan");

  // A loader variable in the site's environment file stops the task before
  // its program starts, for good.
  const std::string env = readFile(envFile_);
  testing::writeAccountFile(*account_, envFile_, env + "LD_PRELOAD=/nonexistent.so\n", 0600);
  forget(app_, "schedule-work");
  task({"task", "restart", "app.test", "scheduler"});
  EXPECT_TRUE(refusedFor(unit)) << property(unit, "SubState");
  EXPECT_EQ(unitState(unit)["NRestarts"], "0");
  EXPECT_FALSE(fs::exists(app_ + "/records/schedule-work.json"));
  testing::writeAccountFile(*account_, envFile_, env, 0600);
  task({"task", "restart", "app.test", "scheduler"});
  EXPECT_TRUE(started(app_, "schedule-work").is_object());
}

// What a start or restart must leave as it found it: the unit file, the
// record, the enablement and the activity.
struct TaskState {
  std::string unit, record, enablement, activity;
  bool operator==(const TaskState&) const = default;
};

TEST_F(ProjectTasks, FailedAndKilledStartsNeverLoseOrHideATask) {
  const char* build = std::getenv("VQX_BUILD_DIR");
  const std::string driver = std::string(build) + "/tests/web/vqx_worker_driver";
  const std::string id = taskOf("app.test", "queue");
  const std::string unit = "vqx-task-" + id + ".service";
  const std::string unitFile = account_->home + "/.config/systemd/user/" + unit;
  const std::string recordFile = host_->root() + "/web/tasks/" + id + ".json";
  auto contents = [](const std::string& path) { return fs::exists(path) ? readFile(path) : std::string("-"); };
  auto now = [&] {
    std::map<std::string, std::string> state;
    testing::waitUntil([&] {
      state = unitState(unit);
      return state["ActiveState"] != "activating" && state["ActiveState"] != "deactivating";
    }, 30s);
    return TaskState{contents(unitFile), contents(recordFile), state["UnitFileState"], state["ActiveState"]};
  };
  auto drive = [&](const std::string& action, const std::string& option) {
    return host_->run({driver, "task", host_->root(), "app.test", "queue", action, option}).out;
  };
  // The calls of a traced action that change what the user manager holds;
  // a failure or a kill before any other leaves nothing to undo.
  auto changing = [](const std::string& trace) {
    std::vector<int> calls;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string tag, program, scope, verb;
      int n = 0;
      if (!(words >> tag >> n >> program >> scope >> verb) || tag != "call" || program != "systemctl") continue;
      if (verb == "stop" || verb == "daemon-reload" || verb == "enable" || verb == "disable" || verb == "start") {
        calls.push_back(n);
      }
    }
    return calls;
  };
  auto absent = [&] {
    (void)host_->manager().systemctl({"disable", "--now", unit});
    std::error_code ec;
    fs::remove(unitFile, ec);
    fs::remove(recordFile, ec);
    (void)host_->manager().systemctl({"daemon-reload"});
    (void)host_->manager().systemctl({"reset-failed", unit});
  };
  auto running = [&] {
    // Many starts in a minute: the unit's start limit must not decide a case.
    (void)host_->manager().systemctl({"reset-failed", unit});
    Ran r = vqx({"task", "restart", "app.test", "queue"});
    EXPECT_TRUE(r.ok) << r.err;
    testing::waitUntil([&] { return unitState(unit)["SubState"] == "running"; }, 30s);
  };
  const std::string attention = "\nproject task recovery needs attention; inspect its registration and systemd status";
  const std::string unstopped = "\nthe task did not stop cleanly during recovery; inspect its systemd unit";

  // Each call of a running task's restart, then of a new task's start,
  // that changes the manager's state fails once: the task is as before, or
  // the error says what recovery needs. A successful run of each traces its
  // calls first.
  absent();
  const std::string startTrace = drive("start", "");
  ASSERT_TRUE(startTrace.starts_with("ok ")) << startTrace;
  const std::string restartTrace = drive("restart", "");
  ASSERT_TRUE(restartTrace.starts_with("ok ")) << restartTrace;
  auto table = [&](const std::string& action, const std::string& trace) {
    auto reset = [&] { if (action == "start") absent(); else running(); };
    const TaskState before = now();
    const std::vector<int> calls = changing(trace);
    EXPECT_GE(calls.size(), action == "start" ? 3u : 4u) << trace;
    for (int call : calls) {
      std::string out = drive(action, "fail=" + std::to_string(call));
      ASSERT_TRUE(out.starts_with("error: ")) << out;
      if (out.find(attention) != std::string::npos || out.find(unstopped) != std::string::npos) {
        reset();
        continue;
      }
      TaskState after = now();
      if (after != before) testing::waitUntil([&] { return (after = now()) == before; }, 15s);
      EXPECT_EQ(after, before) << action << " failing at call " << call << ": " << out;
    }
  };
  table("restart", restartTrace);

  // Killed before each of those calls of a restart after its stop: the old
  // task is intact, or the new one runs and is listed, or the next action
  // says what to recover.
  running();
  std::vector<int> kills = changing(restartTrace);
  if (!kills.empty()) kills.erase(kills.begin());  // the stop: nothing was changed before it
  for (int call : kills) {
    (void)drive("restart", "kill=" + std::to_string(call));
    json row;
    testing::waitUntil([&] {
      for (const auto& r : task({"task", "list", "app.test"})) {
        if (r["task"]["id"] == id) row = r;
      }
      std::string active = row["status"].value("ActiveState", "");
      return active != "activating" && active != "deactivating";
    }, 30s);
    if (row["status"].value("ActiveState", "") == "active") {
      EXPECT_EQ(row["unitValid"], true) << "killed before call " << call << ": " << row.dump();
    }
    (void)host_->manager().systemctl({"reset-failed", unit});
    Ran next = vqx({"task", "restart", "app.test", "queue"});
    if (!next.ok) {
      EXPECT_TRUE(next.err.find("left untouched for recovery") != std::string::npos ||
                  next.err.find("no process was stopped or replaced") != std::string::npos)
          << "killed before call " << call << ": " << next.err;
      absent();
      running();
    } else {
      EXPECT_TRUE(testing::waitUntil([&] { return unitState(unit)["SubState"] == "running"; }, 30s))
          << "killed before call " << call;
    }
  }

  absent();
  table("start", startTrace);
}

TEST_F(ProjectTasks, MovedProjectsAndRemovedSitesCanStillBeListedAndStopped) {
  // The queue task runs, as the tables left it.
  json queue = task({"task", "start", "app.test", "queue"});
  const std::string unit = unitOf(queue);
  ASSERT_TRUE(testing::waitUntil([&] { return unitState(unit)["SubState"] == "running"; }, 30s));

  // The whole project folder renamed: listed with the problem, stoppable,
  // not startable.
  fs::rename(app_, app_ + "-moved");
  json rows = task({"task", "list", "app.test"});
  std::string problem;
  for (const auto& row : rows) {
    if (row["task"]["kind"] == "queue") problem = row.value("problem", "");
  }
  EXPECT_FALSE(problem.empty()) << rows.dump();
  json stopped = task({"task", "stop", "app.test", "queue"});
  EXPECT_EQ(stopped["enabled"], false);
  auto state = unitState(unit);
  EXPECT_EQ(state["MainPID"], "0");
  EXPECT_NE(state["ActiveState"], "active");
  EXPECT_EQ(vqx({"task", "start", "app.test", "queue"}).err, "vqx: " + problem + "\n");
  fs::rename(app_ + "-moved", app_);

  // The site removed: its tasks are still listed and stopped by domain
  // (the frontend still runs from its own case), and a unit that starts
  // again refuses to run for it.
  const std::string frontend = "vqx-task-" + taskOf("app.test", "frontend") + ".service";
  const std::string scheduler = "vqx-task-" + taskOf("app.test", "scheduler") + ".service";
  ASSERT_EQ(unitState(frontend)["SubState"], "running");
  Ran removed = vqx({"site", "remove", "app.test"});
  ASSERT_TRUE(removed.ok) << removed.err;
  rows = task({"task", "list", "app.test"});
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) EXPECT_EQ(row["problem"], "the site of this task was removed") << row.dump();
  EXPECT_EQ(task({"task", "stop", "app.test", "frontend"})["enabled"], false);
  EXPECT_EQ(unitState(frontend)["ActiveState"], "inactive");
  EXPECT_EQ(vqx({"task", "start", "app.test", "queue"}).err, "vqx: site \"app.test\" does not exist\n");
  (void)host_->manager().systemctl({"restart", scheduler});
  EXPECT_TRUE(refusedFor(scheduler));
  // The journal of a loaded machine files the refused start's line late.
  testing::waitUntil([&] {
    return vqx({"task", "logs", "app.test", "scheduler"}).out.find("no longer belongs") != std::string::npos;
  }, 120s);
  EXPECT_NE(vqx({"task", "logs", "app.test", "scheduler"}).out.find(
                "vqx task: project task no longer belongs to its registered site"),
            std::string::npos);
}

}  // namespace
}  // namespace vqx::tasks
