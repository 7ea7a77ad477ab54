// The dashboard page over the whole chain, once: a daemon running the kit's
// Redis and Mailpit, a multipart mail with hostile HTML sent by Debian's
// swaks to Mailpit's SMTP port with the service's credentials, `vqx
// dashboard` as the account, and the browser (mail_chain.mjs) opening the
// printed link, showing the message inert and deleting it through a
// confirmed action job; the mail command then finds it gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSubject = "Chain message";

// The message as swaks sends it: a text part and an HTML part whose script,
// handler, image and form must all stay inert.
const char* kMessage =
    "From: Chain Sender <sender@example.test>\r\n"
    "To: dev@example.test\r\n"
    "Subject: Chain message\r\n"
    "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"chain-boundary\"\r\n"
    "\r\n"
    "--chain-boundary\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hello from the chain, as text.\r\n"
    "--chain-boundary\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p onclick=\"window.top.__chainScript = 1\">Hello from the chain</p>"
    "<script>window.top.__chainScript = 2; document.title = 'owned';</script>"
    "<img src=\"http://127.0.0.1:9/pixel\"><form action=\"http://127.0.0.1:9/\"><input name=\"q\"></form>\r\n"
    "--chain-boundary--\r\n";

json parsed(const VqxOutcome& outcome) { return json::parse(outcome.out, nullptr, false); }

TEST(DashboardPage, MailIsShownInertAndDeletedThroughTheBrowser) {
  TempDir dir;
  VqxDaemon daemon(dir.sub("root"));
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const int smtpPort = freePort();
  for (const auto& add : std::vector<std::vector<std::string>>{
           {"service", "add", "redis", "--name", "cache", "--port", std::to_string(freePort()), "--json"},
           {"service", "add", "mailpit", "--name", "mail", "--port", std::to_string(freePort()), "--secondary-port",
            std::to_string(smtpPort), "--json"}}) {
    auto added = daemon.vqx(add, 180s);
    ASSERT_EQ(added.code, 0) << added.err;
    auto started = daemon.vqx({"service", "start", add[4]}, 120s);
    ASSERT_EQ(started.code, 0) << started.err;
  }
  auto env = parsed(daemon.vqx({"service", "env", "mail", "--json"}));
  const std::string password = env["data"].value("password", "");
  ASSERT_FALSE(password.empty()) << env.dump();

  const std::string messageFile = dir.sub("message.eml");
  writeFile(messageFile, kMessage);
  auto sent = clientOutput({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(smtpPort), "--auth",
                            "PLAIN", "--auth-user", "vqx", "--auth-password", password, "--from", "sender@example.test",
                            "--to", "dev@example.test", "--data", "@" + messageFile, "--silent", "2"},
                           baseEnvironment());
  auto listed = parsed(daemon.vqx({"mail", "list", "mail", "--json"}));
  ASSERT_EQ(listed["messages"].size(), 1u) << sent << listed.dump();

  // vqx dashboard as the account, its banner read from a pipe.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  core::UniqueFd outR(out[0]);
  core::UniqueFd outW(out[1]);
  const int port = freePort();
  core::SpawnOptions spawn;
  spawn.argv = {vqxBinary(), "dashboard", "--port", std::to_string(port)};
  spawn.env = baseEnvironment();
  spawn.env->push_back("VQX_HOME=" + daemon.root());
  spawn.out = core::Stdio::from(outW.get());
  spawn.err = core::Stdio::from(outW.get());
  auto pid = core::spawn(spawn);
  ASSERT_TRUE(pid.has_value());
  outW.reset();
  std::string banner;
  ASSERT_TRUE(waitUntil(
      [&] {
        pollfd p{outR.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          char chunk[4096];
          auto n = ::read(outR.get(), chunk, sizeof chunk);
          if (n > 0) banner.append(chunk, static_cast<std::size_t>(n));
        }
        return banner.find("services keep running.\n") != std::string::npos;
      },
      30s))
      << banner;
  std::smatch link;
  ASSERT_TRUE(std::regex_search(banner, link, std::regex("http://127\\.0\\.0\\.1:[0-9]+/#[0-9a-f]{64}"))) << banner;

  core::SpawnOptions node;
  node.argv = {"/usr/bin/node", VQX_DASHBOARD_TESTS "/mail_chain.mjs", link.str(), kSubject, dir.sub("mail-chain.png")};
  node.env = baseEnvironment();
  // The page script's waits grow with the run's slowdown as this test's do.
  node.env->push_back(slowdownVariable());
  auto browser = core::run(node, {.timeout = allowFor(150s)});
  ASSERT_TRUE(browser.has_value()) << browser.error().message;
  EXPECT_EQ(browser->status.code, 0) << browser->out << browser->err;
  EXPECT_NE(browser->out.find("ok - no policy violation or console error"), std::string::npos) << browser->out << browser->err;

  auto after = parsed(daemon.vqx({"mail", "list", "mail", "--json"}));
  EXPECT_EQ(after["messages"].size(), 0u) << after.dump();

  ::kill(*pid, SIGINT);
  auto status = core::waitChild(*pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace vqx::testing
