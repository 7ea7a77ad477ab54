// site create of the built vqx, run as the test account on a web host of its
// own (web_host.h): the refusals that must come before any runtime is
// resolved or any project directory exists, and the template's own checks
// on the runtime that was resolved.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/account.h"
#include "tests/web/web_host.h"

namespace vqx::cli {
namespace {

namespace fs = std::filesystem;
using Ran = testing::WebHost::Ran;

class SiteCreateCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = testing::WebHost::unavailable()) GTEST_SKIP() << *why;
    auto host = testing::WebHost::startForTest("sc");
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

  static std::string sub(const std::string& name) { return host_->dir().sub(name); }
  static Ran vqx(std::vector<std::string> args) { return host_->vqx(std::move(args)); }
  static nlohmann::json json(std::vector<std::string> args) {
    args.push_back("--json");
    Ran r = vqx(args);
    EXPECT_TRUE(r.ok) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  // What the data root holds of packages and tools.
  static std::set<std::string> installed() {
    std::set<std::string> out;
    for (std::string d : {"/packages", "/tools"}) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(host_->root() + d, ec)) out.insert(e.path().string());
    }
    return out;
  }

  static inline testing::WebHost* host_ = nullptr;
};

TEST_F(SiteCreateCommand, RefusesBeforeAnythingIsResolvedOrCreated) {
  const std::string blog = sub("blog");
  Ran unrouted = vqx({"site", "create", "blog.test", blog, "--template", "phpmyadmin"});
  EXPECT_FALSE(unrouted.ok);
  EXPECT_EQ(unrouted.err, "vqx: enable routing first with vqx web enable --email EMAIL\n");
  EXPECT_FALSE(fs::exists(blog));

  ASSERT_EQ(json({"web", "enable", "--email", "ops@example.com"})["applied"], true);
  testing::makeAccountDir(host_->account(), sub("static"), 0755);
  testing::writeAccountFile(host_->account(), sub("static/index.html"), "static\n", 0644);
  ASSERT_EQ(json({"site", "add", "static.test", sub("static"), "--type", "static", "--tls", "off", "--aliases",
                  "www.static.test"})["applied"],
            true);
  auto before = installed();

  testing::makeAccountDir(host_->account(), sub("empty"), 0755);
  fs::create_symlink(sub("nowhere"), sub("dangling"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"another site's alias", {"www.static.test", blog, "--template", "phpmyadmin"},
       "vqx: that hostname is already registered\n"},
      {"another site's name in capitals", {"STATIC.test", blog, "--template", "phpmyadmin"},
       "vqx: that hostname is already registered\n"},
      {"an empty directory", {"blog.test", sub("empty"), "--template", "laravel"},
       "vqx: choose a new project directory; existing files are never replaced\n"},
      {"a dangling link", {"blog.test", sub("dangling"), "--template", "laravel"},
       "vqx: choose a new project directory; existing files are never replaced\n"},
      {"five words", {"blog.test", blog, "extra", "--template", "laravel"},
       "vqx: use vqx site create DOMAIN /absolute/new/path --template laravel|wordpress|phpmyadmin\n"},
      {"--port", {"blog.test", blog, "--template", "laravel", "--port", "8080"},
       "vqx: --port is not valid when creating a site\n"},
      {"--node with WordPress",
       {"blog.test", blog, "--template", "wordpress", "--node", "24", "--database-file", sub("db.json"),
        "--admin-file", sub("admin.json")},
       "vqx: --node applies only to the Laravel frontend build\n"},
      {"only --database-file", {"blog.test", blog, "--template", "wordpress", "--database-file", sub("db.json")},
       "vqx: WordPress requires --admin-file with a clean absolute private JSON file\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"site", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = vqx(args);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(installed(), before) << c.name << ": nothing was installed";
    EXPECT_FALSE(fs::exists(blog)) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(sub("empty")));

  // phpMyAdmin on the kit's PHP line resolves that runtime, which is then
  // refused by the template before anything is downloaded or created.
  Ran older = vqx({"site", "create", "pma.test", sub("pma"), "--template", "phpmyadmin", "--php", "8.2"});
  EXPECT_FALSE(older.ok);
  EXPECT_TRUE(older.err.ends_with("vqx: this phpMyAdmin release requires managed PHP 8.3\n")) << older.err;
  EXPECT_FALSE(fs::exists(sub("pma")));
  EXPECT_FALSE(fs::exists(host_->root() + "/tools/templates"));
  auto sites = json({"sites"})["sites"];
  EXPECT_EQ(sites.size(), 1u) << sites.dump();
}

}  // namespace
}  // namespace vqx::cli
