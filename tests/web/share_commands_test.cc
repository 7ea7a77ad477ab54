// Public links of the built vqx as the test account: a PHP site behind the
// kit's router, `vqx share start` installing the catalog kit's "cloudflared"
// package (the connector stand-in, whose loopback "edge" passes visitors on
// to the share worker's proxy), and the share unit run by the account's real
// systemd --user. The router, the user manager (so the share worker and the
// connector) and the test's requests all live in the host's private network
// namespace, where the kit is served.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/web/share_domains.h"
#include "tests/support/account.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "tests/web/web_host.h"

namespace vqx::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using Ran = testing::WebHost::Ran;
using nlohmann::json;

// The site's page: the request headers it got, or a redirect or a cookie
// naming its own domain.
const char* kPage = R"PHP(<?php
$do = $_GET['do'] ?? '';
if ($do === 'own') { header('Location: http://app.test:443/next?x=1', true, 302); exit; }
if ($do === 'other') { header('Location: http://other.test/next', true, 302); exit; }
if ($do === 'cookie') {
  header('Set-Cookie: sid=42; Domain=.app.test; Path=/', false);
  header('Set-Cookie: bad name=1', false);
}
header('Content-Type: application/json');
echo json_encode(array_change_key_case(getallheaders(), CASE_LOWER));
)PHP";

class ShareCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = testing::WebHost::unavailable()) GTEST_SKIP() << *why;
    auto host = testing::WebHost::startForTest("sh");
    ASSERT_TRUE(host) << host.error().message;
    host_ = host->release();
    const auto& a = host_->account();
    const std::string site = host_->dir().sub("site");
    testing::makeAccountDir(a, site, 0755);
    testing::writeAccountFile(a, site + "/index.php", kPage, 0644);
    // A large file the router serves as it is.
    std::mt19937_64 random(7);
    big_.resize(64 << 20);
    for (std::size_t i = 0; i + 8 <= big_.size(); i += 8) {
      std::uint64_t word = random();
      std::memcpy(big_.data() + i, &word, 8);
    }
    testing::writeAccountFile(a, site + "/big.bin", big_, 0644);
    Ran enabled = host_->vqx({"web", "enable", "--email", "ops@example.com"});
    ASSERT_TRUE(enabled.ok) << enabled.err;
    Ran added = host_->vqx({"site", "add", "app.test", site, "--tls", "off"});
    ASSERT_TRUE(added.ok) << added.err;
  }

  static void TearDownTestSuite() {
    if (host_) {
      // The account's unit directory outlives the host.
      const std::string units = host_->account().home + "/.config/systemd/user";
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(units, ec)) {
        const std::string name = entry.path().filename();
        if (!name.starts_with("vqx-share-") ||
            readFile(entry.path()).find("# Workspace: " + host_->root() + "\n") == std::string::npos) {
          continue;
        }
        (void)host_->manager().systemctl({"stop", name});
        fs::remove(entry.path(), ec);
      }
      (void)host_->manager().systemctl({"daemon-reload"});
    }
    delete host_;
    host_ = nullptr;
  }

  void SetUp() override {
    if (!host_) GTEST_SKIP() << "not set up";
  }

  static json share(std::vector<std::string> args) {
    args.insert(args.begin(), "share");
    Ran r = host_->vqx(args);
    EXPECT_TRUE(r.ok) << args[1] << ": " << r.err;
    return json::parse(r.out, nullptr, false);
  }
  // The registrations (none before anything was installed).
  static json workspaceState() {
    const std::string path = host_->root() + "/workspace.json";
    return fs::exists(path) ? json::parse(readFile(path)) : json::object();
  }
  static std::string shareDir(const json& status) { return host_->root() + "/web/sharing/" + status["share"].value("id", ""); }
  static std::string unitFile(const json& status) {
    return host_->account().home + "/.config/systemd/user/vqx-share-" + status["share"].value("id", "") + ".service";
  }
  // What the connector stand-in recorded of its newest start: arguments,
  // environment, process id and edge port.
  struct Connector {
    std::vector<std::string> args, env;
    pid_t pid = 0;
    int edge = 0;
  };
  static Connector connector(const json& status) {
    Connector c;
    std::istringstream in(readFile(shareDir(status) + "/connector-standin.calls"));
    for (std::string line; std::getline(in, line);) {
      auto space = line.find(' ');
      std::string key = line.substr(0, space), value = line.substr(space + 1);
      if (key == "arg" && (c.pid != 0 || c.args.empty())) {
        if (c.pid != 0) c = Connector{};
        c.args.push_back(value);
      } else if (key == "arg") {
        c.args.push_back(value);
      } else if (key == "env") {
        c.env.push_back(value);
      } else if (key == "pid") {
        c.pid = std::stoi(value);
      } else if (key == "edge") {
        c.edge = std::stoi(value);
      }
    }
    return c;
  }
  static bool alive(pid_t pid) {
    std::error_code ec;
    if (!fs::exists("/proc/" + std::to_string(pid), ec)) return false;
    // A zombie has ended; its parent has not reaped it yet.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
  }

  static inline testing::WebHost* host_ = nullptr;
  static inline std::string big_;
};

TEST_F(ShareCommands, AQuickShareInstallsTheConnectorServesTheSiteAndStops) {
  for (const auto& runtime : workspaceState().value("runtimes", json::array())) {
    EXPECT_NE(runtime.value("kind", ""), "cloudflared") << runtime.dump();
  }
  json started = share({"start", "app.test", "--yes"});
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started["message"], "Connected") << started.dump();
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["ready"], true);
  const std::string url = started.value("url", "");
  const std::string publicHost = url.substr(std::min<std::size_t>(url.size(), 8));
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(publicHost.ends_with("." + std::string(kQuickTunnelDomain))) << url;
  EXPECT_EQ(started["share"]["phase"], "active");

  // The connector package was installed from the catalog, registered and
  // made the default.
  json state = workspaceState();
  std::vector<std::string> connectors;
  for (const auto& runtime : state.value("runtimes", json::array())) {
    if (runtime.value("kind", "") == "cloudflared") connectors.push_back(runtime.value("id", ""));
  }
  ASSERT_EQ(connectors.size(), 1u) << state.dump();
  EXPECT_EQ(started["share"]["packageID"], connectors[0]);
  EXPECT_EQ(state["defaults"]["cloudflared"], connectors[0]);

  // Started from that package exactly as the worker starts it.
  Connector c = connector(started);
  ASSERT_EQ(c.args.size(), 18u);
  EXPECT_EQ(c.args[0], "tunnel");
  EXPECT_EQ(c.args[2], shareDir(started) + "/connector.json");
  EXPECT_EQ(c.args[14], "--url");
  EXPECT_TRUE(c.args[17].ends_with(".invalid")) << c.args[17];
  EXPECT_EQ(c.env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + shareDir(started), "LANG=C.UTF-8",
                                             "NO_AUTOUPDATE=true"}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(c.pid) + "/exe").string(),
            host_->root() + "/packages/" + connectors[0] + "/bin/cloudflared");

  // A visitor through the edge reaches the site under its own name, and
  // nothing the visitor claims about itself gets through (the router sets
  // its own forwarding headers for the site after the proxy's).
  const std::string edge = "http://127.0.0.1:" + std::to_string(c.edge);
  json seen = json::parse(host_->curl({"-H", "X-Forwarded-For: 203.0.113.9", "-H", "X-Real-IP: 203.0.113.9",
                                       "-H", "CF-Connecting-IP: 203.0.113.9", edge + "/?do=headers"}),
                          nullptr, false);
  ASSERT_TRUE(seen.is_object()) << host_->curl({"-i", edge + "/"});
  EXPECT_EQ(seen["host"], "app.test");
  EXPECT_EQ(seen.dump().find("203.0.113.9"), std::string::npos) << seen.dump();
  std::string own = host_->curl({"-sS", "-o", "/dev/null", "-w", "%{redirect_url}", edge + "/?do=own"});
  EXPECT_EQ(own, "https://" + publicHost + "/next?x=1");
  std::string other = host_->curl({"-sS", "-o", "/dev/null", "-w", "%{redirect_url}", edge + "/?do=other"});
  EXPECT_EQ(other, "http://other.test/next");
  std::string cookies = host_->curl({"-sS", "-D", "-", "-o", "/dev/null", edge + "/?do=cookie"});
  EXPECT_NE(cookies.find("Set-Cookie: sid=42; Path=/; Domain=" + publicHost + "\r\n"), std::string::npos) << cookies;
  EXPECT_EQ(cookies.find("bad name"), std::string::npos) << cookies;
  // 64 MiB through the edge and the proxy arrive whole.
  const std::string got = host_->dir().sub("got.bin");
  Ran download = host_->run({"/usr/bin/curl", "-sS", "--max-time", "120", "-o", got, edge + "/big.bin"});
  ASSERT_TRUE(download.ok) << download.err;
  EXPECT_EQ(catalog::sha256Hex(readFile(got)), catalog::sha256Hex(big_));

  // An update snapshot counts the running share as a helper of its
  // connector's line.
  auto helpers = [&] {
    return host_->run({std::string(std::getenv("VQX_BUILD_DIR")) + "/tests/web/vqx_worker_driver", "update-helpers",
                       host_->root()});
  };
  const std::string helper = "\ncloudflared/2025 share app.test " + connectors[0] + "\n";
  Ran running = helpers();
  EXPECT_NE(running.out.find(helper), std::string::npos) << running.out << running.err;

  // Listed and shown as running; a second start is refused.
  json listed = share({"list"});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["url"], url);
  EXPECT_EQ(share({"info", "app.test"})["ready"], true);
  EXPECT_FALSE(host_->vqx({"share", "start", "app.test", "--yes"}).ok);

  // Stop: the unit and connector.json go, the record and report stay.
  json stopped = share({"stop", "app.test"});
  EXPECT_EQ(stopped["message"], "Stopped") << stopped.dump();
  EXPECT_EQ(stopped["share"]["phase"], "stopped");
  EXPECT_EQ(stopped["share"]["enabled"], false);
  EXPECT_FALSE(stopped["share"].contains("unitSHA256"));
  EXPECT_FALSE(fs::exists(unitFile(started)));
  EXPECT_FALSE(fs::exists(shareDir(started) + "/connector.json"));
  EXPECT_TRUE(fs::exists(shareDir(started) + "/share.json"));
  EXPECT_TRUE(fs::exists(shareDir(started) + "/status.json"));
  EXPECT_TRUE(testing::waitUntil([&] { return !alive(c.pid); }, 30s));
  EXPECT_NE(host_->curl({edge + "/"}).find("onnect"), std::string::npos);
  Ran gone = helpers();
  EXPECT_TRUE(gone.out.starts_with("ok\n")) << gone.out << gone.err;
  EXPECT_EQ(gone.out.find(helper), std::string::npos) << gone.out;

  // The next share reuses the registered connector.
  json again = share({"start", "app.test", "--yes"});
  EXPECT_EQ(again["message"], "Connected") << again.dump();
  EXPECT_EQ(again["share"]["packageID"], connectors[0]);
  EXPECT_EQ(workspaceState()["runtimes"].size(), state["runtimes"].size());
  EXPECT_EQ(share({"stop", "app.test"})["message"], "Stopped");
}

TEST_F(ShareCommands, TheConnectorNeverOutlivesItsKilledWorker) {
  for (int round = 0; round < 3; ++round) {
    json started = share({"start", "app.test", "--yes"});
    ASSERT_EQ(started["message"], "Connected") << started.dump();
    const std::string unit = "vqx-share-" + started["share"].value("id", "") + ".service";
    pid_t worker = std::stoi(host_->manager().property(unit, "MainPID"));
    pid_t connectorPid = connector(started).pid;
    ASSERT_GT(worker, 1);
    ASSERT_TRUE(alive(connectorPid));
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    EXPECT_TRUE(testing::waitUntil([&] { return !alive(connectorPid); }, 30s)) << "round " << round;
    json stopped = share({"stop", "app.test"});
    EXPECT_EQ(stopped["share"]["phase"], "stopped") << stopped.dump();
  }

  // A share outlives its site's removal and is still stopped by domain.
  json started = share({"start", "app.test", "--yes"});
  ASSERT_EQ(started["message"], "Connected") << started.dump();
  pid_t connectorPid = connector(started).pid;
  Ran removed = host_->vqx({"site", "remove", "app.test"});
  ASSERT_TRUE(removed.ok) << removed.err;
  json stopped = share({"stop", "app.test"});
  EXPECT_EQ(stopped["message"], "Stopped") << stopped.dump();
  EXPECT_FALSE(fs::exists(unitFile(started)));
  EXPECT_TRUE(testing::waitUntil([&] { return !alive(connectorPid); }, 30s));
}

}  // namespace
}  // namespace vqx::web
