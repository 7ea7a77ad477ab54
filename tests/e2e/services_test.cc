// Services as a user meets them through the built vqx, run as the test
// account: Redis, Valkey and PostgreSQL added from the kit's catalog on the
// test build's download origin, started, reached with their own clients,
// stopped, restarted, refused, and brought back by autostart after the
// daemon was killed. One daemon with its services serves the whole suite.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/core/process.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A process that has
// ended but has not been reaped still counts as alive, so a false result means its parent has
// collected it too.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Runs a client program with exactly this environment; its output.
core::RunResult client(std::vector<std::string> argv, std::vector<std::string> env) {
  // Nothing is inherited from the test's own environment unless the caller lists it. The password
  // travels this way, so it does not appear among the client's arguments.
  core::SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  auto r = core::run(o, {.timeout = allowFor(20s)});
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  // A client that could not be run has already failed the test above. The empty result only lets
  // the caller carry on without dereferencing an error.
  return r ? *r : core::RunResult{};
}

// The state is static because GoogleTest builds a new fixture object for each test, while the
// daemon, its services and their ports must last for the whole suite. Tests therefore inherit what
// the one before left behind: set-up leaves redis and postgresql running and valkey stopped, and a
// test that stops or breaks a service puts it back where a later one depends on it.
class Services : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    root_ = dir_->sub("data");
    redisPort_ = freePort();
    pgPort_ = freePort();
    valkeyPort_ = freePort();
    auto started = vqx({"daemon", "start"});
    ASSERT_EQ(started.code, 0) << started.err;
    // Only the first entry spells out its type; the braced ones after it are converted to the same
    // pair.
    for (auto [kind, port] : {std::pair{"redis", redisPort_}, {"postgresql", pgPort_}, {"valkey", valkeyPort_}}) {
      // No --name is given, so the kind also becomes the service's name, which later commands and
      // the map below use.
      std::vector<std::string> args{"service", "add", kind, "--port", std::to_string(port), "--json"};
      // Valkey stays down when the daemon starts again.
      if (std::string(kind) == "valkey") args.insert(args.end(), {"--autostart", "off"});
      // Adding downloads and prepares the package, hence twice the usual limit.
      auto added = vqx(args, 120s);
      ASSERT_EQ(added.code, 0) << kind << ": " << added.err;
      // This is the answer given at the time of adding and is not refreshed. Use it for what stays
      // fixed, such as the id, and ask status() for anything that changes.
      services_[kind] = json::parse(added.out)["data"];
    }
    for (const char* name : {"redis", "postgresql"}) {
      auto r = vqx({"service", "start", name});
      ASSERT_EQ(r.code, 0) << name << ": " << r.err;
      ASSERT_EQ(r.out, std::string(name) + " started.\n");
    }
  }
  static void TearDownTestSuite() {
    (void)vqx({"daemon", "stop"});
    // The socket's disappearance is the sign that the daemon has finished. Deleting the directory
    // earlier could pull files from under it; after 60 seconds the directory is deleted
    // regardless.
    waitUntil([] { return !std::filesystem::exists(root_ + "/control.sock"); }, 60s);
    delete dir_;
  }

  static std::vector<std::string> env() {
    auto e = baseEnvironment();
    // VQX_HOME ties each command to this suite's directory, and so to its daemon.
    e.push_back("VQX_HOME=" + root_);
    return e;
  }
  static VqxOutcome vqx(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s) {
    return runVqx(args, env(), "", timeout);
  }
  static std::string generation(const std::string& name) { return root_ + "/services/" + id(name); }
  // The name must be one added during set-up. For another, the map would create a null entry and
  // the conversion to a string would throw.
  static std::string id(const std::string& name) { return services_[name]["id"]; }
  static std::string password(const std::string& name) {
    auto r = vqx({"service", "env", name, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out)["data"]["password"];
  }
  static std::string status(const std::string& name) {
    auto r = vqx({"service", "info", name, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out)["data"]["status"];
  }
  // The pid the daemon recorded for the service's engine.
  static pid_t enginePid(const std::string& name) {
    // The file is read afresh on each call and names a new process after a restart, so a test that
    // wants to follow the old one must keep its pid beforehand.
    return json::parse(readFile(generation(name) + "/owned-process.json"))["pid"].get<pid_t>();
  }
  static std::string log(const std::string& name) { return readFile(generation(name) + "/service.log"); }
  // Valkey speaks the same protocol, so this client serves both. The caller supplies the password
  // through REDISCLI_AUTH.
  static std::vector<std::string> redisCli(int port) {
    return {"/usr/bin/redis-cli", "-p", std::to_string(port), "--no-auth-warning", "PING"};
  }
  // Rewrites the workspace file while the daemon is running, as a user with an editor might. The
  // next command then has to deal with the changed registration.
  static void editState(const std::function<void(json&)>& edit) {
    auto state = json::parse(readFile(root_ + "/workspace.json"));
    edit(state);
    writeFile(root_ + "/workspace.json", state.dump(2) + "\n");
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string root_;
  static inline int redisPort_ = 0, pgPort_ = 0, valkeyPort_ = 0;
  static inline std::map<std::string, json> services_;
};

TEST_F(Services, RedisAnswersWithItsPasswordAndStopsCleanly) {
  // The daemon's output reaches its log through a pipe, on its own time.
  EXPECT_TRUE(waitUntil(
      [] { return readFile(root_ + "/daemon.log").find("Installing redis 7.0.15\n") != std::string::npos; }))
      << readFile(root_ + "/daemon.log");
  EXPECT_EQ(status("redis"), "running");
  const auto pw = password("redis");
  EXPECT_TRUE(std::regex_match(pw, std::regex("[0-9a-f]{64}")));
  auto pong = client(redisCli(redisPort_), {"REDISCLI_AUTH=" + pw});
  EXPECT_EQ(pong.out, "PONG\n");
  auto refused = client(redisCli(redisPort_), {"REDISCLI_AUTH=" + std::string(64, '0')});
  EXPECT_NE(refused.out, "PONG\n");
  // The whole file is compared, so a setting that is added, dropped or moved fails here.
  // "daemonize no" matters to the pid checks: the server stays the process that was launched
  // instead of forking away.
  EXPECT_EQ(readFile(generation("redis") + "/redis.conf"),
            "bind 127.0.0.1\nprotected-mode yes\nport " + std::to_string(redisPort_) +
                "\ndaemonize no\nsupervised no\ndir \"" + generation("redis") + "/data\"\nrequirepass " + pw +
                "\nappendonly yes\nlogfile \"\"\n");
  // The password never reaches the log.
  EXPECT_EQ(log("redis").find(pw), std::string::npos);

  const pid_t first = enginePid("redis");
  auto stopped = vqx({"service", "stop", "redis"});
  EXPECT_EQ(stopped.out, "redis stopped.\n");
  // There is no waiting here: the stop command may return only once the engine is gone and reaped.
  EXPECT_FALSE(alive(first));
  // Redis writes this line when it handles SIGTERM. An engine ended by SIGKILL could not have left
  // it.
  EXPECT_NE(log("redis").find("Received SIGTERM scheduling shutdown"), std::string::npos) << log("redis");
  EXPECT_EQ(status("redis"), "stopped");

  // The service is down at this point, so restart has nothing to stop and must behave as a plain
  // start.
  auto restarted = vqx({"service", "restart", "redis"});
  EXPECT_EQ(restarted.out, "redis started.\n") << restarted.err;
  EXPECT_NE(enginePid("redis"), first);
  // A start of a running service with the same registration leaves it alone.
  const pid_t second = enginePid("redis");
  EXPECT_EQ(vqx({"service", "start", "redis"}).out, "redis started.\n");
  EXPECT_EQ(enginePid("redis"), second);
  auto list = vqx({"services", "--json"});
  EXPECT_NE(list.out.find("\"status\": \"running\""), std::string::npos) << list.out;
}

TEST_F(Services, PostgreSQLIsInitialisedPrivatelyAndReachedWithItsPassword) {
  EXPECT_FALSE(std::filesystem::exists(generation("postgresql") + "/.init-password"));
  EXPECT_NE(log("postgresql").find("Success. You can now start the database server"), std::string::npos);
  const auto pw = password("postgresql");
  // -X ignores any psqlrc, -w fails instead of prompting for a password, and -tA strips headers
  // and padding so that the output is the bare value.
  auto one = client({"/usr/lib/postgresql/15/bin/psql", "-X", "-w", "-h", "127.0.0.1", "-p", std::to_string(pgPort_),
                     "-U", "vqx", "-d", "postgres", "-tAc", "SELECT 40 + 2"},
                    {"PGPASSWORD=" + pw});
  EXPECT_EQ(one.out, "42\n") << one.err;
  auto wrong = client({"/usr/lib/postgresql/15/bin/psql", "-X", "-w", "-h", "127.0.0.1", "-p",
                       std::to_string(pgPort_), "-U", "vqx", "-d", "postgres", "-tAc", "SELECT 1"},
                      {"PGPASSWORD=" + std::string(64, '0')});
  // A server that trusted local connections would accept this login and exit with 0, so the
  // failure shows that the password is really checked.
  EXPECT_NE(wrong.status.code, 0);

  auto stopped = vqx({"service", "stop", "postgresql"});
  EXPECT_EQ(stopped.out, "postgresql stopped.\n") << stopped.err;
  // PostgreSQL logs this for a fast shutdown, which disconnects clients and ends in order rather
  // than by a crash.
  EXPECT_NE(log("postgresql").find("received fast shutdown request"), std::string::npos);

  // A configuration the server refuses: it exits during startup and is
  // reported by name; the log says why.
  const auto conf = generation("postgresql") + "/data/postgresql.conf";
  // Kept so that the file can be put back below; without that the service could not be started
  // again, here or in the last test.
  const auto original = readFile(conf);
  writeFile(conf, original + "this is not a setting\n");
  auto broken = vqx({"service", "start", "postgresql"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(broken.err == "vqx: postgresql exited during startup; inspect vqx service logs postgresql\n" ||
              broken.err == "vqx: postgresql exited during startup; inspect its log\n")
      << broken.err;
  EXPECT_EQ(status("postgresql"), "stopped");
  writeFile(conf, original);
  auto again = vqx({"service", "start", "postgresql"});
  EXPECT_EQ(again.out, "postgresql started.\n") << again.err;
}

TEST_F(Services, ValkeyRunsItsOwnServerFromRedisConf) {
  auto started = vqx({"service", "start", "valkey"});
  ASSERT_EQ(started.out, "valkey started.\n") << started.err;
  EXPECT_TRUE(std::filesystem::exists(generation("valkey") + "/redis.conf"));
  EXPECT_FALSE(std::filesystem::exists(generation("valkey") + "/valkey.conf"));
  // The link names the binary the process is really executing, so a Redis server started under
  // Valkey's name would be caught.
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(enginePid("valkey")) + "/exe");
  EXPECT_EQ(exe.filename(), "valkey-server");
  auto pong = client(redisCli(valkeyPort_), {"REDISCLI_AUTH=" + password("valkey")});
  EXPECT_EQ(pong.out, "PONG\n");
  // Later tests count on valkey being down: one needs its data directory idle, and the last
  // expects to find it stopped.
  EXPECT_EQ(vqx({"service", "stop", "valkey"}).out, "valkey stopped.\n");
}

TEST_F(Services, RefusalsLeaveDataPortsAndOtherProcessesAlone) {
  // A fresh port leaves the name as the only clash; the next command does the reverse, with a new
  // name on Redis's port.
  auto sameName = vqx({"service", "add", "redis", "--port", std::to_string(freePort())});
  const std::string notice = "Downloading and preparing the service. This can take a few minutes.\n";
  EXPECT_EQ(sameName.err, notice + "vqx: a VQX service already uses that name or port\n");
  auto samePort = vqx({"service", "add", "valkey", "--name", "other", "--port", std::to_string(redisPort_)});
  EXPECT_EQ(samePort.err, notice + "vqx: a VQX service already uses that name or port\n");

  // Another process of the account working in the stopped service's data.
  const auto data = generation("valkey") + "/data";
  core::SpawnOptions sleeper;
  sleeper.argv = {"/bin/sleep", "60"};
  // Having its working directory there is the sleeper's only tie to the data, since sleep opens no
  // file in it. That alone must be enough to refuse the start.
  sleeper.dir = data;
  auto pid = core::spawn(sleeper);
  ASSERT_TRUE(pid);
  auto busy = vqx({"service", "start", "valkey"});
  EXPECT_EQ(busy.err, "vqx: another process (PID " + std::to_string(*pid) +
                          ") is using this data directory; it was left untouched\n");
  EXPECT_TRUE(alive(*pid));
  ::kill(*pid, SIGKILL);
  (void)core::waitChild(*pid);

  // The stopped service's package version no longer matches its registration.
  editState([](json& s) {
    for (auto& svc : s["services"]) {
      if (svc["name"] == "valkey") svc["version"] = "7.0.14";
    }
  });
  auto changed = vqx({"service", "start", "valkey"});
  EXPECT_EQ(changed.err, "vqx: service runtime binding changed\n");
  editState([](json& s) {
    for (auto& svc : s["services"]) {
      if (svc["name"] == "valkey") svc["version"] = "7.0.15";
    }
  });

  // The running service's port edited by hand.
  ASSERT_EQ(status("redis"), "running");
  const int elsewhere = freePort();
  editState([&](json& s) {
    for (auto& svc : s["services"]) {
      if (svc["name"] == "redis") svc["port"] = elsewhere;
    }
  });
  // With an unchanged registration this command would succeed and leave the engine alone. The
  // differing port makes the running process a mismatch, and it must be neither adopted nor
  // replaced.
  auto generationChanged = vqx({"service", "start", "redis"});
  EXPECT_EQ(generationChanged.err, "vqx: an owned process already uses a different service generation\n");
  // The state file serves the whole suite, so the real port goes back before later tests use
  // redis.
  editState([&](json& s) {
    for (auto& svc : s["services"]) {
      if (svc["name"] == "redis") svc["port"] = redisPort_;
    }
  });
  EXPECT_EQ(status("redis"), "running");
}

// The daemon starts a Redis killed from outside again about a second later.
TEST_F(Services, ARedisKilledFromOutsideIsRestarted) {
  ASSERT_EQ(vqx({"service", "start", "redis"}).code, 0);
  const pid_t killed = enginePid("redis");
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  // This state lasts only for the short delay before the restart, so it has to be polled for
  // straight after the kill.
  EXPECT_TRUE(waitUntil([] { return status("redis") == "restarting"; }, 5s));
  // The engine is ready, and so shown running, a moment before the attempt
  // that started it is counted: wait for the restart to be settled too.
  json info;
  EXPECT_TRUE(waitUntil(
      [&] {
        // Declared outside the lambda, info keeps the last reading, which the checks below and the
        // failure message use.
        info = json::parse(vqx({"service", "info", "redis", "--json"}).out)["data"];
        return info["status"] == "running" && enginePid("redis") != killed && !info.contains("nextRestartAt");
      },
      15s))
      << info.dump();
  // One kill gives one attempt. The stops requested in earlier tests must not have been counted.
  EXPECT_EQ(info["restartAttempts"], 1) << info.dump();
  EXPECT_EQ(info["lastFailure"], "Database process exited unexpectedly. signal: killed") << info.dump();
  EXPECT_EQ(info["restartBlocked"], false) << info.dump();
  // The daemon's output reaches its log through a pipe, on its own time.
  EXPECT_TRUE(waitUntil([] {
    return readFile(root_ + "/daemon.log").find("Restarting redis after its database process exited.\n") !=
           std::string::npos;
  })) << readFile(root_ + "/daemon.log");
  auto pong = client(redisCli(redisPort_), {"REDISCLI_AUTH=" + password("redis")});
  EXPECT_EQ(pong.out, "PONG\n");

  // A requested stop is never taken for a crash.
  EXPECT_EQ(vqx({"service", "stop", "redis"}).out, "redis stopped.\n");
  // Longer than the restart delay of about a second, so a mistaken restart would have shown itself
  // by now. Polling would not do, since the status is already right at the start.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(status("redis"), "stopped");
  ASSERT_EQ(vqx({"service", "start", "redis"}).code, 0);
}

// Last: it kills the suite's daemon.
TEST_F(Services, ZEnginesEndWithAKilledDaemonAndAutostartBringsThemBack) {
  ASSERT_EQ(vqx({"service", "start", "redis"}).code, 0);
  ASSERT_EQ(vqx({"service", "start", "postgresql"}).code, 0);
  const pid_t redis = enginePid("redis"), pg = enginePid("postgresql");
  pid_t daemonPid = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    auto name = entry.path().filename().string();
    // Process directories have purely numeric names; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Processes may end during the scan or belong to others. The error code keeps that from
    // throwing, and such entries are passed over.
    if (std::filesystem::read_symlink(entry.path() / "cwd", ec) != root_ || ec) continue;
    // Arguments in cmdline are separated by NUL bytes. The explicit length, 6 + 1 + 3 = 10, keeps
    // the one inside the literal; without it the string would end at "daemon" and match too much.
    if (readFile(entry.path().string() + "/cmdline").find(std::string("daemon\0run", 10)) != std::string::npos) {
      daemonPid = std::stoi(name);
    }
  }
  // This must stop the test, because kill with pid 0 would signal the test's own process group.
  ASSERT_NE(daemonPid, 0);
  ASSERT_EQ(::kill(daemonPid, SIGKILL), 0);
  EXPECT_TRUE(waitUntil([&] { return !alive(redis) && !alive(pg); }, 30s)) << "an engine outlived its daemon";

  // SIGKILL gave the old daemon no chance to tidy up, so this start also has to cope with whatever
  // it left in the data directory.
  auto started = vqx({"daemon", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  // No service is started by command here. Both were added without an --autostart option, so this
  // also shows that autostart is on by default.
  EXPECT_TRUE(waitUntil([&] { return status("redis") == "running" && status("postgresql") == "running"; }, 30s));
  EXPECT_EQ(status("valkey"), "stopped");
  EXPECT_EQ(services_["valkey"]["autoStart"], false);
  const pid_t redis2 = enginePid("redis"), pg2 = enginePid("postgresql");
  EXPECT_TRUE(alive(redis2) && alive(pg2));

  auto stopped = vqx({"daemon", "stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  // Stopping the daemon must end its engines as well. Tear-down sends the stop once more and
  // ignores the answer.
  EXPECT_TRUE(waitUntil([&] { return !alive(redis2) && !alive(pg2); }, 30s));
}

}  // namespace
}  // namespace vqx::testing
