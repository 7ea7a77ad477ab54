/*
 * Runs the MongoDB client, probe and bootstrap against two shell scripts that play mongosh and
 * mongod. Tests and scripts talk through files that share the prefix REC: a test writes the
 * switches and the answer before the call, and afterwards reads what the scripts recorded. The
 * scripts run as real processes, so exit codes, signals, modes and environments come from the
 * operating system. The fake mongosh refuses a bootstrap endpoint until the fake mongod has
 * written REC.mongod-serving, which ties the two together as the socket would.
 */
#include "internal/control/mongo_adapter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// 64 hex digits: nothing in it needs escaping in a shell, an environment or a log, so a plain text
// search finds every copy.
const std::string kMongoPassword = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

using testing::message;

// Names of the client homes still present in dir. A missing directory counts as none, because
// directory_iterator would throw on it and a run may end before the run directory is made.
std::vector<std::string> clientHomes(const std::string& dir) {
  std::vector<std::string> out;
  if (!core::pathExists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (core::hasPrefix(name, ".mongo-client-")) out.push_back(name);
  }
  return out;
}

// Stand-ins for mongosh and mongod. mongosh records its arguments,
// environment, input and home, leaves a history file in its home and answers
// from REC.answer (REC.fail: exit 1); like the real one, it cannot reach the
// bootstrap socket before mongod serves it. mongod records its arguments,
// prints the password it can see and serves until SIGTERM (REC.mongod-exit:
// exits at once).
const char* kFakeShell = R"SH(#!/bin/sh
printf '%s\n' "$@" > "$REC.args"
env > "$REC.env"
cat > "$REC.stdin"
case $VQX_MONGO_ENDPOINT in *.mongo.sock*) [ -e "$REC.mongod-serving" ] || exit 1 ;; esac
echo "$HOME" > "$REC.home"
stat -c %a "$HOME" > "$REC.home-mode"
mkdir -p "$HOME/.mongodb" && echo history > "$HOME/.mongodb/mongosh_repl_history"
echo "MongoServerError: details" >&2
[ -e "$REC.fail" ] && exit 1
cat "$REC.answer"
)SH";
// The trap is set before REC.mongod-serving is written, so once that file exists a SIGTERM is
// certain to be recorded. The sleeps are short because a shell runs its trap only after the
// foreground command ends, here within about 50 ms.
const char* kFakeServer = R"SH(#!/bin/sh
echo "$*" >> "$REC.mongod-ran"
printf 'mongod started with %s' "$(cat "$REC.password")"
[ -e "$REC.mongod-exit" ] && exit 48
trap 'echo term >> "$REC.mongod-term"; exit 0' TERM
: > "$REC.mongod-serving"
while :; do sleep 0.05; done
)SH";

// dir must stay the first member: rec is initialised from it.
struct MongoFixture {
  TempDir dir;
  std::string rec = dir.sub("rec");
  MongoClient client;

  MongoFixture() {
    writeFile(dir.sub("mongosh"), kFakeShell, 0700);
    writeFile(dir.sub("mongod"), kFakeServer, 0700);
    writeFile(rec + ".password", kMongoPassword);
    // The file must exist even when no answer matters: cat is the fake mongosh's last command, so
    // a missing file would turn into a failing exit status.
    writeFile(rec + ".answer", "");
    client.program = dir.sub("mongosh");
    // HOME points nowhere so that a test can tell whether it was replaced. The run directory is
    // only named here; creating it is left to the code under test.
    client.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "REC=" + rec, "LC_ALL=C"};
    client.runDir = dir.sub("run");
  }
  void answer(const std::string& text) { writeFile(rec + ".answer", text); }
};

TEST(MongoClient, SecretsOnlyInTheEnvironmentAndAPrivateHomeThatGoes) {
  MongoFixture f;
  f.answer("\n  VQX_INITIALIZED \n");
  auto out = runMongoClient(core::systemProcesses(), core::Context::background(), f.client, "mongodb://x/",
                            kMongoPassword, "script");
  ASSERT_EQ(message(out), "");
  EXPECT_EQ(*out, "VQX_INITIALIZED");
  // The exact list shows that neither endpoint nor password is an argument, where other users
  // could read it in the process list; the script itself arrives on standard input.
  EXPECT_EQ(readFile(f.rec + ".args"), "--norc\n--quiet\n--nodb\n--file\n/dev/stdin\n");
  EXPECT_EQ(readFile(f.rec + ".stdin"), "script");
  auto home = core::trimSpace(readFile(f.rec + ".home"));
  EXPECT_EQ(core::dirName(home), f.client.runDir);
  EXPECT_TRUE(core::hasPrefix(core::baseName(home), ".mongo-client-"));
  EXPECT_EQ(core::trimSpace(readFile(f.rec + ".home-mode")), "700");
  auto env = readFile(f.rec + ".env");
  // The line feeds on both sides make this match a whole line of env's output, not the tail of
  // another variable. HOME below is matched without the leading one, as it may be the first line.
  EXPECT_NE(env.find("\nVQX_MONGO_PASSWORD=" + kMongoPassword + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nVQX_MONGO_ENDPOINT=mongodb://x/\n"), std::string::npos);
  EXPECT_NE(env.find("HOME=" + home + "\n"), std::string::npos);
  EXPECT_EQ(env.find("HOME=/nonexistent"), std::string::npos);
  EXPECT_FALSE(core::pathExists(home));
  EXPECT_EQ(clientHomes(f.client.runDir), std::vector<std::string>{});

  struct stat st {};
  ASSERT_EQ(::stat(f.client.runDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(MongoClient, EveryFailureIsOneTextAndLeavesNoHome) {
  struct Case {
    std::string name, answer;
    bool fail = false, cancelled = false;
    std::string error;
  };
  const std::string failed = "MongoDB authenticated command failed";
  // The last two cases sit on either side of the limit: 8,192 bytes pass and 8,193 fail, although
  // the client exits with 0 in both.
  const std::vector<Case> cases = {
      {"exit status", "", true, false, failed},
      {"ended context", "ok", false, true, failed},
      {"output over 8 KiB", std::string(8193, 'x'), false, false, failed},
      {"output of 8 KiB", std::string(8192, 'x'), false, false, ""},
  };
  for (const auto& c : cases) {
    MongoFixture f;
    f.answer(c.answer);
    if (c.fail) writeFile(f.rec + ".fail", "");
    auto ctx = core::Context::withCancel(core::Context::background());
    if (c.cancelled) ctx.cancel();
    EXPECT_EQ(
        message(runMongoClient(core::systemProcesses(), ctx.context, f.client, "mongodb://x/", kMongoPassword, "s")),
        c.error)
        << c.name;
    EXPECT_EQ(clientHomes(f.client.runDir), std::vector<std::string>{}) << c.name;
  }
  // A run directory that is not private is refused before anything runs.
  MongoFixture open;
  ASSERT_EQ(::mkdir(open.client.runDir.c_str(), 0755), 0);
  EXPECT_EQ(message(runMongoClient(core::systemProcesses(), core::Context::background(), open.client, "mongodb://x/",
                                   kMongoPassword, "s")),
            "service directory must be private, owned by this user, and not a symbolic link");
  // The fake writes REC.args as its first step, so a missing file proves that it never started.
  EXPECT_FALSE(core::pathExists(open.rec + ".args"));
}

TEST(MongoClient, EndpointsAndScripts) {
  EXPECT_EQ(mongoBootstrapEndpoint("/home/u/vqx data/run/0a1b2c3d.sock.mongo.sock"),
            "mongodb://%2Fhome%2Fu%2Fvqx%20data%2Frun%2F0a1b2c3d.sock.mongo.sock"
            "/?directConnection=true&serverSelectionTimeoutMS=1500");
  // A bare percent sign has to become %25, or "%b?" would be read as an escape; a bare "?" or "#"
  // would end the host part of the URI early.
  EXPECT_EQ(mongoBootstrapEndpoint("/a%b?c#d"), "mongodb://%2Fa%25b%3Fc%23d/?directConnection=true&serverSelectionTimeoutMS=1500");
  EXPECT_EQ(mongoProbeEndpoint(27017), "mongodb://127.0.0.1:27017/?directConnection=true&serverSelectionTimeoutMS=1500");
  EXPECT_TRUE(core::hasPrefix(mongoProbeInput(),
                              "const conn=new Mongo(process.env.VQX_MONGO_ENDPOINT); const admin=conn.getDB('admin');\n"
                              "if(!admin.auth('vqx',process.env.VQX_MONGO_PASSWORD))"));
  EXPECT_TRUE(core::hasSuffix(mongoBootstrapInput(), "print('VQX_INITIALIZED');"));
  EXPECT_EQ(mongoBootstrapInput().find(kMongoPassword), std::string::npos);
}

TEST(MongoProbe, ProcessAndDataDirectoryIdentity) {
  MongoFixture f;
  const std::string data = f.dir.sub("g/data");
  const std::string differs = "MongoDB process or data directory identity differs";
  struct Case {
    std::string answer, error;
  };
  // Key order, extra keys and a trailing slash do not matter, but the types do: the pid as a
  // string is refused. "data/../other" starts with the right path and still fails, because it
  // cleans to g/other.
  const std::vector<Case> cases = {
      {"{\"pid\":4242,\"path\":\"" + data + "\"}", ""},
      {"{\"path\":\"" + data + "/\",\"pid\":4242,\"extra\":1}", ""},
      {"{\"pid\":4243,\"path\":\"" + data + "\"}", differs},
      {"{\"pid\":4242,\"path\":\"" + data + "/../other\"}", differs},
      {"{\"pid\":4242}", differs},
      {"{\"pid\":\"4242\",\"path\":\"" + data + "\"}", differs},
      {"[4242]", differs},
      {"not json", differs},
  };
  for (const auto& c : cases) {
    f.answer(c.answer);
    EXPECT_EQ(message(probeMongoServer(core::systemProcesses(), core::Context::background(), f.client, kMongoPassword,
                                       4242, 27017, data)),
              c.error)
        << c.answer;
    EXPECT_EQ(readFile(f.rec + ".stdin"), mongoProbeInput());
    EXPECT_NE(readFile(f.rec + ".env").find("VQX_MONGO_ENDPOINT=" + mongoProbeEndpoint(27017) + "\n"),
              std::string::npos);
  }
  // With a failing client the probe must pass on the client's own error instead of reporting a
  // differing identity.
  writeFile(f.rec + ".fail", "");
  EXPECT_EQ(message(probeMongoServer(core::systemProcesses(), core::Context::background(), f.client, kMongoPassword,
                                     4242, 27017, data)),
            "MongoDB authenticated command failed");
}

// The base constructor has already filled client when this one copies it into init, so a later
// change to f.client does not reach init.client.
struct MongoInitFixture : MongoFixture {
  MongoInitialization init;
  MongoInitFixture() {
    std::filesystem::create_directories(dir.sub("g/data"));
    init.server = dir.sub("mongod");
    init.client = client;
    init.generationDir = dir.sub("g");
    init.dataDir = dir.sub("g/data");
    init.socket = client.runDir + "/0a1b2c3d.sock";
    init.port = 27018;
  }
  std::string log() const { return readFile(init.generationDir + "/service.log"); }
};

TEST(MongoInitialize, BootstrapOnThePrivateSocketUntilTheScriptSucceeds) {
  MongoInitFixture f;
  f.answer("VQX_INITIALIZED\n");
  ASSERT_EQ(message(initializeMongoData(core::systemProcesses(), core::Context::background(), f.init, kMongoPassword)),
            "");
  const std::string socket = f.init.socket + ".mongo.sock";
  // The fake appends a line at each start, so comparing the whole file also proves that the server
  // was started once.
  EXPECT_EQ(readFile(f.rec + ".mongod-ran"),
            "--dbpath " + f.init.dataDir + " --bind_ip " + socket + " --port 27018 --unixSocketPrefix " +
                f.client.runDir + " --setParameter diagnosticDataCollectionEnabled=false\n");
  EXPECT_EQ(readFile(f.rec + ".stdin"), mongoBootstrapInput());
  EXPECT_NE(readFile(f.rec + ".env").find("VQX_MONGO_ENDPOINT=" + mongoBootstrapEndpoint(socket) + "\n"),
            std::string::npos);
  // Only the trap writes this, so the server was ended by SIGTERM and had time to react before any
  // kill.
  EXPECT_EQ(readFile(f.rec + ".mongod-term"), "term\n");
  EXPECT_EQ(clientHomes(f.client.runDir), std::vector<std::string>{});
  // The fake prints the password with no line feed after it, so the log must redact and write out
  // an unfinished last line too.
  EXPECT_NE(f.log().find("mongod started with [redacted]"), std::string::npos);
  EXPECT_EQ(f.log().find(kMongoPassword), std::string::npos);
}

TEST(MongoInitialize, FailuresStopTheServer) {
  // Almost the answer is no answer. On a busy machine the limit can end
  // before the server has set its trap; such a try shows nothing and is made
  // again with twice the limit.
  for (auto limit = 700ms;; limit *= 2) {
    // A new fixture for each try, so that a marker from an earlier one cannot count.
    MongoInitFixture f;
    f.answer("VQX_INITIALIZED.\n");
    f.init.limit = limit;
    auto failed =
        message(initializeMongoData(core::systemProcesses(), core::Context::background(), f.init, kMongoPassword));
    // The limits tried are 0.7, 1.4, 2.8, 5.6 and 11.2 seconds. The last is no longer below 10
    // seconds, so that try is judged even without the marker and the loop ends.
    if (!core::pathExists(f.rec + ".mongod-serving") && limit < 10s) continue;
    EXPECT_EQ(failed, "MongoDB private initialization did not complete; its unpublished data is retained");
    EXPECT_EQ(readFile(f.rec + ".mongod-term"), "term\n");
    EXPECT_EQ(clientHomes(f.client.runDir), std::vector<std::string>{});
    break;
  }
  {
    MongoInitFixture f;
    // This server exits before it writes its serving marker, so the client cannot succeed either.
    // The limit stays at five minutes; the error has to come from noticing the exit.
    writeFile(f.rec + ".mongod-exit", "");
    f.answer("nothing\n");
    EXPECT_EQ(
        message(initializeMongoData(core::systemProcesses(), core::Context::background(), f.init, kMongoPassword)),
        "MongoDB secure initialization exited before becoming ready");
  }
  {
    // A socket path of 101 bytes is refused before any program runs.
    MongoInitFixture f;
    f.answer("VQX_INITIALIZED\n");
    f.init.socket = f.client.runDir + "/";
    // The suffix takes 11 bytes, so the socket is padded to 90 bytes and 90 + 11 = 101. The run
    // directory with its slash must fit into those 90 bytes, because the count is unsigned.
    f.init.socket += std::string(101 - f.init.socket.size() - std::string(".mongo.sock").size(), 'x');
    ASSERT_EQ(f.init.socket.size() + 11, 101u);
    EXPECT_EQ(
        message(initializeMongoData(core::systemProcesses(), core::Context::background(), f.init, kMongoPassword)),
        "VQX_HOME is too long for secure MongoDB initialization socket");
    EXPECT_FALSE(core::pathExists(f.rec + ".mongod-ran"));
    EXPECT_FALSE(core::pathExists(f.rec + ".args"));
    // One byte less is accepted.
    f.init.socket.pop_back();
    // 89 + 11 = 100 bytes is the limit itself. The fixture can be used again because the refused
    // call started nothing and left no marker.
    EXPECT_EQ(
        message(initializeMongoData(core::systemProcesses(), core::Context::background(), f.init, kMongoPassword)), "");
  }
}

}  // namespace
}  // namespace vqx::control
