/*
 * Checks what a user and the daemon see of a command: the printed text, the notices on standard
 * error, the returned error and the request that went out. Each test gets a fresh temporary root
 * and, where an answer is needed, starts a FakeDaemon on it before the command runs. Commands
 * enter through routeCommand, except for the reply format test, which calls send directly. Both
 * run inside capture, which points file descriptors 1 and 2 at files and puts them back
 * afterwards.
 */
#include "cmd/vqx/command_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/vqx/send.h"
#include "internal/control/protocol.h"
#include "internal/core/text.h"
#include "tests/support/fake_daemon.h"
#include "tests/support/tempdir.h"

namespace vqx::cli {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;

// What one run left behind: the status it returned and the full text of both streams.
struct Captured {
  Status status;
  std::string out, err;
};

// Runs fn with standard output and error sent to files of the directory.
Captured capture(const testing::TempDir& dir, const std::function<Status()>& fn) {
  // Text still buffered from earlier output would otherwise be flushed into the capture files and
  // counted as the command's.
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string outPath = dir.sub("stdout"), errPath = dir.sub("stderr");
  testing::writeFile(outPath, "");
  testing::writeFile(errPath, "");
  // Duplicates of the real streams, kept so that they can be put back after the run.
  int savedOut = ::dup(1), savedErr = ::dup(2);
  // Opened only for their descriptors. Redirecting at descriptor level also catches output that is
  // written without going through stdio.
  std::FILE* out = std::fopen(outPath.c_str(), "w");
  std::FILE* err = std::fopen(errPath.c_str(), "w");
  ::dup2(::fileno(out), 1);
  ::dup2(::fileno(err), 2);
  // The command runs here, while the initializer list is evaluated; the two texts are filled in
  // once the streams are restored.
  Captured c{fn(), "", ""};
  // Has to come before the descriptors are put back: what is still buffered would go to the real
  // streams and be missing from the files.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  std::fclose(out);
  std::fclose(err);
  c.out = testing::readFile(outPath);
  c.err = testing::readFile(errPath);
  return c;
}

// GoogleTest builds a new fixture for each test, so no test sees the root or the captured files of
// another.
class CommandsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string root() const { return dir.sub("root"); }
  // The root is a directory of its own, so the captured files lie beside it and not among the
  // command's data.
  void SetUp() override { ASSERT_EQ(::mkdir(root().c_str(), 0700), 0); }

  // Enters at the routing step with words and options already split, and gives the input no
  // catalog client.
  Captured command(std::vector<std::string> words, OptionMap options = {}, bool json = false) {
    CommandInput in{root(), std::move(words), std::move(options), json, false};
    return capture(dir, [&] { return routeCommand(in); });
  }
};

// The notices are expected on standard error, so standard output holds nothing but the reply. They
// are compared in full, with the final newline.
constexpr const char* kAddNotice = "Downloading and preparing the service. This can take a few minutes.\n";
constexpr const char* kBriefStop =
    "VQX will briefly stop this service cleanly to protect its data. Other services remain running.\n";
constexpr const char* kRestore =
    "Restoring this backup replaces the service's current data. VQX retains the previous data for recovery.\n";

// Each case gives the words and options of a command and the one request they must turn into.
// Positional words become named arguments: "service add redis" sends kind, and "service restore db
// b1" sends service and backup.
TEST_F(CommandsTest, EachRequestCommandSendsItsOperationAndArguments) {
  struct Case {
    std::vector<std::string> words;
    OptionMap options;
    std::string command;
    std::string arguments;  // compact JSON, keys sorted; "null" for none
    std::string notice;
  };
  // In the first case the empty secondary-port and json options are left out of the arguments,
  // while port stays the string "3307". Likewise yes is not sent to the daemon, and an empty
  // version gives the same request as no version.
  std::vector<Case> cases = {
      {{"service", "add", "mysql"},
       {{"name", "db"}, {"port", "3307"}, {"secondary-port", ""}, {"version", "8.4"}, {"autostart", "off"}, {"json", ""}},
       "services.add",
       R"({"autostart":"off","kind":"mysql","name":"db","port":"3307","version":"8.4"})",
       kAddNotice},
      {{"service", "add", "redis"}, {}, "services.add", R"({"kind":"redis"})", kAddNotice},
      {{"service", "backup", "db"}, {{"yes", "yes"}}, "services.backup", R"({"service":"db"})", kBriefStop},
      {{"service", "rollback", "db"}, {{"yes", "yes"}}, "services.rollback", R"({"service":"db"})", kBriefStop},
      {{"service", "update", "db"}, {{"version", "8.4.2"}}, "services.update", R"({"service":"db","version":"8.4.2"})",
       kBriefStop},
      {{"service", "update", "db"}, {{"version", ""}}, "services.update", R"({"service":"db"})", kBriefStop},
      {{"service", "restore", "db", "b1"}, {{"yes", "yes"}}, "services.restore", R"({"backup":"b1","service":"db"})",
       kRestore},
      {{"service", "autostart", "db", "off"}, {}, "services.autostart", R"({"enabled":"off","service":"db"})", ""},
      {{"service", "backup-export", "db", "b1", "/home/x/out"},
       {},
       "services.backup-export",
       R"({"backup":"b1","destination":"/home/x/out","service":"db"})",
       ""},
      {{"service", "backup-import", "/home/x/out"},
       {{"name", "copy"}, {"port", "3308"}, {"secondary-port", ""}},
       "services.backup-import",
       R"({"name":"copy","port":"3308","source":"/home/x/out"})",
       ""},
      {{"service", "list"}, {}, "services.list", "null", ""},
      {{"services"}, {}, "services.list", "null", ""},
      {{"daemon", "stop"}, {}, "daemon.stop", "null", ""},
      {{"daemon", "status"}, {}, "status", "null", ""},
  };
  // These actions share one shape: the action is the end of the operation's name and the service
  // its only argument, so "service start db" sends services.start with {"service":"db"} and prints
  // no notice.
  for (const char* action :
       {"start", "stop", "restart", "remove", "info", "logs", "env", "backups", "recover", "update-check"}) {
    cases.push_back({{"service", action, "db"}, {}, std::string("services.") + action, R"({"service":"db"})", ""});
  }
  // One daemon answers all the cases with the same success, so what differs between them is the
  // request and the notice.
  FakeDaemon daemon(root(), FakeDaemon::Answer([](const std::string& line) {
                      return FakeDaemon::reply(line, true, "Done.");
                    }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The daemon's list grows over the whole loop; counting from here proves that this command
    // sent exactly one request.
    auto before = daemon.requests().size();
    auto r = command(c.words, c.options);
    ASSERT_TRUE(r.status) << r.status.error().message;
    EXPECT_EQ(r.out, "Done.\n");
    EXPECT_EQ(r.err, c.notice);
    auto lines = daemon.requests();
    ASSERT_EQ(lines.size(), before + 1);
    auto request = nlohmann::json::parse(lines.back());
    EXPECT_EQ(request.at("command"), c.command);
    // nlohmann::json keeps object keys sorted, so dump does not depend on the order in the
    // request. at throws on a missing key, so a command without arguments must still send
    // "arguments" as null.
    EXPECT_EQ(request.at("arguments").dump(), c.arguments);
    // The id differs from request to request, so only its form is checked: 32 lowercase
    // hexadecimal digits.
    EXPECT_TRUE(core::isLowerHex(request.at("id").get<std::string>(), 32)) << lines.back();
  }
}

// Outside JSON mode data is printed in place of the message, and a refusal's message is returned
// as the error and not printed. JSON mode prints the whole reply, even a refused one, and still
// returns the error.
TEST_F(CommandsTest, RepliesArePrintedByTheOutputConvention) {
  struct Case {
    const char* name;
    std::string reply;  // the reply's fields after the id
    bool json;
    std::string out;
    std::optional<std::string> error;  // nullopt: success
  };
  const std::vector<Case> cases = {
      {"message", R"("ok":true,"message":"Done.")", false, "Done.\n", std::nullopt},
      {"text data", R"("ok":true,"message":"Recent service output","data":"line one\n")", false, "line one\n",
       std::nullopt},
      {"mapping data sorted", R"("ok":true,"message":"x","data":{"b":1,"a":[true]})", false,
       "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}\n", std::nullopt},
      {"refused without data", R"("ok":false,"message":"service is running")", false, "", "service is running"},
      {"refused with data", R"("ok":false,"message":"no","data":"partial")", false, "partial\n", "no"},
      {"refused with empty message", R"("ok":false,"message":"")", false, "", ""},
      {"whole reply in JSON mode", R"("ok":true,"message":"Done.")", true,
       "{\n  \"id\": \"ID\",\n  \"ok\": true,\n  \"message\": \"Done.\"\n}\n", std::nullopt},
      {"refused reply in JSON mode", R"("ok":false,"message":"no","data":{"z":0})", true,
       "{\n  \"id\": \"ID\",\n  \"ok\": false,\n  \"message\": \"no\",\n  \"data\": {\n    \"z\": 0\n  }\n}\n", "no"},
      {"terminal controls in a message", R"("ok":true,"message":"\u001b]0;x\u0007\u001b[2J")", false,
       "\\u001b]0;x\\u0007\\u001b[2J\n", std::nullopt},
      {"terminal controls in text data", R"("ok":true,"message":"x","data":"a\u009bb\r\n")", false,
       "a\\u009bb\\u000d\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the daemon because its answer function writes here by reference; destruction
    // in reverse order keeps the string alive longer than the daemon.
    std::string id;
    FakeDaemon daemon(root(), FakeDaemon::Answer([&](const std::string& line) {
                        id = FakeDaemon::idOf(line);
                        return R"({"id":")" + id + "\"," + c.reply + "}\n";
                      }));
    auto r = capture(dir, [&] { return send(root(), "services.logs", control::Arguments{{"service", "db"}}, c.json); });
    // Stopped before id is read below, since the answer function writes it.
    daemon.stop();
    std::string want = c.out;
    // The expected text cannot know the id, so it holds "ID" as a mark. The four characters
    // replaced include the quotes, and the lowercase key "id" does not match.
    if (auto at = want.find("\"ID\""); at != std::string::npos) want.replace(at, 4, "\"" + id + "\"");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    // The optional separates a refusal with an empty message, which must still fail, from success.
    if (c.error) {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message, *c.error);
    } else {
      EXPECT_TRUE(r.status) << r.status.error().message;
    }
  }
}

TEST_F(CommandsTest, NoDaemonFailsWithTheNotRunningMessageAndPrintsNothing) {
  // Run in JSON mode, where a reply would be printed whole: without a daemon there is none, and no
  // substitute record may appear.
  for (const auto& words : std::vector<std::vector<std::string>>{{"services"}, {"service", "stop", "db"},
                                                                 {"daemon", "status"}}) {
    auto r = command(words, {}, true);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message, control::kNotRunning);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CommandsTest, InterruptDuringARequestClosesTheConnection) {
  // Written by the daemon's script and read only after daemon.stop() below.
  bool hungUp = false;
  FakeDaemon daemon(root(), FakeDaemon::Script([&](int fd, const std::string&) {
                      // The request is out, so the command handles the signal now.
                      ::kill(::getpid(), SIGINT);
                      // Waits up to 15 seconds for the command to close its end. The signal goes
                      // to this very process, so the test survives only because routeCommand has
                      // taken over SIGINT for the service family.
                      hungUp = testing::seesHangUp(fd, 15000ms);
                    }));
  auto r = command({"service", "start", "db"});
  daemon.stop();
  ASSERT_FALSE(r.status);
  // Only the start is compared, which leaves the advice after it free to change.
  EXPECT_TRUE(r.status.error().message.starts_with("VQX did not confirm this operation: context canceled. "))
      << r.status.error().message;
  EXPECT_TRUE(hungUp);
}

// The daemon's state changes one field of the report and never the outcome: the command has to
// succeed in all three cases.
TEST_F(CommandsTest, DoctorReportsHostAccountAndWhetherTheDaemonAnswers) {
  struct Case {
    const char* name;
    std::optional<bool> daemonOK;  // nullopt: no daemon
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"no daemon", std::nullopt, false},
                                         {"daemon answers", true, true},
                                         {"daemon refuses", false, false}}) {
    SCOPED_TRACE(c.name);
    // Stays empty in the first case, so nothing answers at the root.
    std::optional<FakeDaemon> daemon;
    if (c.daemonOK) {
      daemon.emplace(root(), FakeDaemon::Answer([&](const std::string& line) {
                       return FakeDaemon::reply(line, *c.daemonOK, "VQX services", "[]");
                     }));
    }
    auto r = command({"doctor"});
    if (daemon) {
      daemon->stop();
      // The report must cost the daemon one status request and nothing more.
      auto lines = daemon->requests();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(nlohmann::json::parse(lines[0]).at("command"), "status");
    }
    ASSERT_TRUE(r.status) << r.status.error().message;
    // ordered_json keeps the keys as printed; plain nlohmann::json would sort them and the order
    // check below could not fail.
    auto report = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "daemonRunning", "home", "host", "platform",
                                              "productionQualified", "systemdResolved", "uid", "username",
                                              "version"}));
    EXPECT_EQ(report["daemonRunning"], c.want);
    EXPECT_EQ(report["home"], root());
    // The uid is reported as a string, not as a JSON number.
    EXPECT_EQ(report["uid"], std::to_string(::geteuid()));
    EXPECT_FALSE(report["username"].get<std::string>().empty());
    // The version and architecture are literals, not read from the build constants, so a build
    // with other values needs them changed here as well.
    EXPECT_EQ(report["version"], "0.7.0");
    EXPECT_EQ(report["platform"], "linux");
    EXPECT_EQ(report["architecture"], "amd64");
    EXPECT_TRUE(report["host"].is_object());
    EXPECT_EQ(report["host"]["platform"], "linux");
    EXPECT_TRUE(report["productionQualified"].is_boolean());
    // This machine's answer: without resolvectl systemd-resolved is missing,
    // whatever systemctl would say; with it, active or inactive.
    const auto resolved = report["systemdResolved"].get<std::string>();
    if (::access("/usr/bin/resolvectl", F_OK) != 0) {
      EXPECT_EQ(resolved, "missing");
    } else {
      EXPECT_TRUE(resolved == "active" || resolved == "inactive") << resolved;
    }
  }
}

}  // namespace
}  // namespace vqx::cli
