// `vqx dashboard` as a user meets it, run as the test account over a data
// root with a running daemon: the banner, the sign-in with the link's token,
// a read and an action through the real runner and command line, the
// refusals before anything listens, and Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/http/client.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A running `vqx dashboard`; its standard output is read as it comes.
class Dashboard {
 public:
  Dashboard(const std::string& root, int port) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    outR_.reset(out[0]);
    core::UniqueFd outW(out[1]);
    core::SpawnOptions spawn;
    spawn.argv = {vqxBinary(), "dashboard", "--port", std::to_string(port)};
    spawn.env = baseEnvironment();
    spawn.env->push_back("VQX_HOME=" + root);
    spawn.out = core::Stdio::from(outW.get());
    spawn.err = core::Stdio::from(outW.get());
    auto pid = core::spawn(spawn);
    EXPECT_TRUE(pid.has_value());
    pid_ = pid.value_or(0);
  }
  ~Dashboard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)core::waitChild(pid_);
    }
  }
  // Output until the text appears (or the stream ends or 30 s pass).
  std::string readUntil(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + vqx::testing::allowFor(30s);
    while (out_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{outR_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      auto n = ::read(outR_.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      out_.append(chunk, static_cast<std::size_t>(n));
    }
    return out_;
  }
  // SIGINT, then the exit status and everything printed after the banner.
  std::pair<int, std::string> interrupt() {
    auto before = out_.size();
    ::kill(pid_, SIGINT);
    auto status = core::waitChild(pid_);
    pid_ = 0;
    readUntil("\x01never");
    return {status ? status->code : -1, out_.substr(before)};
  }

 private:
  core::UniqueFd outR_;
  pid_t pid_ = 0;
  std::string out_;
};

TEST(Dashboard, SignInReadAndActThroughTheCommandLine) {
  TempDir dir;
  VqxDaemon daemon(dir.sub("root"));
  ASSERT_TRUE(daemon.start()) << daemon.log();
  int port = freePort();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"dashboard", "--port", "80"}, "vqx: dashboard port must be between 1024 and 65535"},
           {{"dashboard", "--json"}, "vqx: --json is not valid for the dashboard"}}) {
    auto refused = daemon.vqx(args);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(errorLine(refused), error);
  }

  Dashboard board(daemon.root(), port);
  auto banner = board.readUntil("services keep running.\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      banner, m,
      std::regex("VQX dashboard\n\nOpen this private link within 10 minutes:\n" + origin +
                 "/#([0-9a-f]{64})\n\nFor a remote server, forward the same port over SSH:\nssh -L " +
                 std::to_string(port) + ":127.0.0.1:" + std::to_string(port) +
                 " your-server\n\nKeep this command running. Ctrl-C closes the dashboard; services keep running.\n")))
      << banner;
  const std::string token = m[1];

  auto second = daemon.vqx({"dashboard", "--port", std::to_string(port)});
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(errorLine(second).starts_with("vqx: dashboard could not listen locally; choose another --port: "))
      << errorLine(second);

  http::Client client;
  auto send = [&](const std::string& method, const std::string& target, http::Headers headers, std::string body = "") {
    http::Request r{method, origin + target, std::move(headers), std::move(body)};
    auto got = client.send(core::Context::background(), r);
    EXPECT_TRUE(got.has_value());
    return got ? std::pair{got->status, json::parse(got->body, nullptr, false)} : std::pair{0, json()};
  };
  auto [signedIn, session] = send("POST", "/api/session", {{"Origin", origin}, {"Content-Type", "application/json"}},
                                  json{{"token", token}}.dump());
  ASSERT_EQ(signedIn, 200) << session.dump();
  http::Headers auth = {{"Authorization", "Bearer " + session["session"].get<std::string>()},
                        {"X-VQX-CSRF", session["csrf"].get<std::string>()},
                        {"Origin", origin}};
  auto [readStatus, services] = send("GET", "/api/read?scope=services", {auth[0]});
  EXPECT_EQ(readStatus, 200) << services.dump();
  EXPECT_EQ(services["version"], "0.7.0");
  EXPECT_TRUE(services["data"].is_object() || services["data"].is_array()) << services.dump();

  // An action runs as a job; a command that fails makes a failed job with
  // the command line's own error.
  auto withType = auth;
  withType.emplace_back("Content-Type", "application/json");
  auto [accepted, job] =
      send("POST", "/api/action", withType, R"({"scope":"service","action":"stop","name":"nosuch","confirm":"nosuch"})");
  ASSERT_EQ(accepted, 202) << job.dump();
  json finished;
  ASSERT_TRUE(waitUntil([&] {
    finished = send("GET", "/api/jobs", {auth[0]}).second["jobs"][0];
    return finished["status"] != "running";
  }));
  EXPECT_EQ(finished["status"], "failed");
  EXPECT_TRUE(finished["error"].get<std::string>().starts_with("vqx: ")) << finished.dump();

  auto [code, after] = board.interrupt();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(after, "");
}

}  // namespace
}  // namespace vqx::testing
