// `vqx capture` of the built vqx as the test account on a web host (the
// account's real user manager, the kit's Caddy and PHP-FPM): enable starts
// the daemon with its collector, `capture site` gives a PHP site a worker
// that prepends the SDK (and takes it away again), and a request through
// the router arrives as a "request" event. Sites of other kinds, or named
// otherwise than stored, change nothing.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/account.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "tests/web/web_host.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ran = WebHost::Ran;

class CaptureSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = WebHost::unavailable()) GTEST_SKIP() << *why;
    auto host = WebHost::startForTest("cs");
    ASSERT_TRUE(host) << host.error().message;
    host_ = host->release();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    if (!host_) GTEST_SKIP() << "not set up";
  }

  static Ran vqx(std::vector<std::string> args) { return host_->vqx(std::move(args)); }
  static nlohmann::json json(std::vector<std::string> args) {
    args.push_back("--json");
    Ran r = vqx(args);
    EXPECT_TRUE(r.ok) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  static nlohmann::json site(const std::string& domain) { return json({"site", "info", domain}); }
  // The PHP arguments of the site's current worker as the committed
  // generation holds them.
  static nlohmann::json workerArguments(const std::string& domain) {
    const std::string worker = site(domain)["worker"];
    return nlohmann::json::parse(readFile(host_->root() + "/web/current/" + worker + ".php.json"), nullptr, false);
  }
  static std::string page() { return host_->curl({"--resolve", "shop.test:80:127.0.0.1", "http://shop.test/"}); }

  static inline WebHost* host_ = nullptr;
};

TEST_F(CaptureSite, APhpSiteSendsItsRequestsOnlyWhileAttached) {
  const std::string project = host_->dir().sub("shop");
  makeAccountDir(host_->account(), project, 0755);
  writeAccountFile(host_->account(), project + "/index.php", "<?php echo \"shop ok\\n\";\n", 0644);
  makeAccountDir(host_->account(), host_->dir().sub("static"), 0755);
  ASSERT_EQ(json({"web", "enable", "--email", "ops@example.com"})["applied"], true);
  ASSERT_EQ(json({"site", "add", "shop.test", project, "--tls", "off"})["applied"], true);
  ASSERT_EQ(
      json({"site", "add", "plain.test", host_->dir().sub("static"), "--type", "static", "--tls", "off"})["applied"],
      true);
  ASSERT_EQ(page(), "shop ok\n");

  Ran early = vqx({"capture", "site", "shop.test", "on"});
  EXPECT_EQ(early.err, "vqx: run vqx capture enable before attaching diagnostics to a site\n");

  // enable starts the daemon and returns once its collector listens.
  Ran enabled = vqx({"capture", "enable"});
  ASSERT_TRUE(enabled.ok) << enabled.err;
  EXPECT_EQ(enabled.err, "VQX started.\n");
  auto table = nlohmann::json::parse(enabled.out, nullptr, false);
  EXPECT_EQ(table["enabled"], true);
  EXPECT_EQ(table["listening"], true);
  const std::string sdk = table["sdk"];
  EXPECT_EQ(sdk, host_->root() + "/capture/sdk.php");

  // Other kinds and a domain typed otherwise leave the web generation as it
  // was.
  const std::string revision = json({"sites"})["revision"];
  for (const auto& [domain, error] : std::vector<std::pair<std::string, std::string>>{
           {"plain.test", "vqx: automatic capture requires a PHP site\n"},
           {"SHOP.TEST", "vqx: site \"SHOP.TEST\" does not exist\n"}}) {
    Ran refused = vqx({"capture", "site", domain, "on"});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.err, error);
  }
  EXPECT_EQ(json({"sites"})["revision"], revision);

  // on: a new worker whose PHP arguments prepend the SDK; a page through the
  // router is unchanged and arrives as a request event.
  const std::string before = site("shop.test")["worker"];
  auto attached = json({"capture", "site", "shop.test", "on"});
  ASSERT_EQ(attached["applied"], true) << attached.dump();
  EXPECT_EQ(site("shop.test")["capture"], true);
  const std::string withSDK = site("shop.test")["worker"];
  EXPECT_NE(withSDK, before);
  const auto prepend = nlohmann::json("auto_prepend_file=" + sdk);
  auto arguments = workerArguments("shop.test");
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), prepend), arguments.end()) << arguments.dump();
  EXPECT_EQ(page(), "shop ok\n");
  nlohmann::json request;
  EXPECT_TRUE(waitUntil([&] {
    for (const auto& e : json({"capture", "list"})) {
      if (e["kind"] == "request") request = e;
    }
    return !request.is_null();
  }));
  ASSERT_FALSE(request.is_null());
  auto event = json({"capture", "show", request["id"]});
  EXPECT_EQ(event["payload"]["value"]["method"], "GET");
  EXPECT_EQ(event["payload"]["value"]["path"], "/");
  EXPECT_EQ(event["payload"]["value"]["status"], 200);
  const auto stored = json({"capture", "status"})["events"];

  // off: another new worker, without the SDK, and no more events.
  auto detached = json({"capture", "site", "shop.test", "off"});
  ASSERT_EQ(detached["applied"], true) << detached.dump();
  EXPECT_EQ(site("shop.test").value("capture", false), false);
  EXPECT_NE(site("shop.test")["worker"], withSDK);
  arguments = workerArguments("shop.test");
  EXPECT_EQ(std::find(arguments.begin(), arguments.end(), prepend), arguments.end()) << arguments.dump();
  EXPECT_EQ(page(), "shop ok\n");
  EXPECT_EQ(json({"capture", "status"})["events"], stored);

  Ran again = vqx({"capture", "enable"});
  EXPECT_EQ(again.err, "VQX is already running.\n");
}

}  // namespace
}  // namespace vqx::testing
