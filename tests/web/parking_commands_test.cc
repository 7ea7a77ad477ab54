// The park command of the built vqx as the test account on a web host (the
// account's real user manager, the kit's Caddy and PHP, the router's system
// side): parked project folders become .test sites served by the router,
// follow the projects on disk, and never touch a project file. Each case
// parks a folder of its own.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "tests/support/account.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/web/web_host.h"

namespace vqx::parking {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ran = testing::WebHost::Ran;

// Every file under a tree with its content and mode, to prove a command left
// the projects alone.
std::map<std::string, std::string> snapshot(const std::string& tree) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    std::string value = std::to_string(st.st_mode) + ":";
    if (it->is_regular_file()) value += testing::readFile(it->path());
    files[it->path()] = value;
  }
  return files;
}

class ParkCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = testing::WebHost::unavailable()) GTEST_SKIP() << *why;
    auto host = testing::WebHost::startForTest("pk");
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
  static void dir(const std::string& path) { testing::makeAccountDir(host_->account(), path, 0755); }
  static void file(const std::string& path, const std::string& content) {
    testing::writeAccountFile(host_->account(), path, content, 0644);
  }
  static Ran vqx(std::vector<std::string> args) { return host_->vqx(std::move(args)); }
  static nlohmann::json json(std::vector<std::string> args) {
    args.push_back("--json");
    Ran r = vqx(args);
    EXPECT_TRUE(r.ok) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  static std::string page(const std::string& domain) {
    const std::string authority = host_->root() + "/web/storage/pki/authorities/local/root.crt";
    return host_->curl({"--resolve", domain + ":443:127.0.0.1", "--cacert", authority, "https://" + domain + "/"});
  }
  // The committed site of that domain, or null.
  static nlohmann::json site(const std::string& domain) {
    const auto listed = json({"sites"});
    for (const auto& s : listed["sites"]) {
      if (s["site"]["domain"] == domain) return s["site"];
    }
    return nullptr;
  }
  static std::string revision() { return json({"sites"})["revision"].get<std::string>(); }

  static inline testing::WebHost* host_ = nullptr;
};

TEST_F(ParkCommands, AFolderOfProjectsBecomesServedSitesThatFollowTheProjects) {
  const std::string folder = sub("Sites");
  dir(folder);
  dir(folder + "/shop");
  dir(folder + "/shop/public");
  file(folder + "/shop/public/index.php", "<?php echo \"shop \", PHP_MAJOR_VERSION, \"\\n\";\n");
  dir(folder + "/docs");
  file(folder + "/docs/index.html", "docs ok\n");
  dir(folder + "/Blog");
  file(folder + "/Blog/index.html", "never\n");
  auto projects = snapshot(folder);

  // The first add on a data root without web configuration creates it.
  Ran none = vqx({"park", "list"});
  ASSERT_TRUE(none.ok) << none.err;
  EXPECT_EQ(none.out, "[]\n");
  auto added = json({"park", "add", folder});
  ASSERT_EQ(added["changed"], true) << added.dump();
  EXPECT_EQ(added["applied"], true) << added.dump();
  EXPECT_EQ(added["message"], "Parked folders are in sync. Project files were kept in place.");
  ASSERT_EQ(added["folders"].size(), 1u);
  EXPECT_EQ(added["folders"][0]["entries"].size(), 2u);
  EXPECT_EQ(page("shop.test"), "shop 8\n");
  EXPECT_EQ(page("docs.test"), "docs ok\n");
  auto shop = site("shop.test");
  EXPECT_EQ(shop["kind"], "php");
  EXPECT_EQ(shop["root"], folder + "/shop/public");
  EXPECT_EQ(shop["tls"], "local");
  EXPECT_EQ(shop["enabled"], true);
  EXPECT_EQ(shop["localOnly"], true);
  EXPECT_EQ(site("blog.test"), nullptr);

  auto listed = json({"park", "list"});
  EXPECT_EQ(listed, added["folders"]);

  // Nothing changed on disk: the web configuration stays as it was.
  auto before = revision();
  auto again = json({"park", "sync"});
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(again["applied"], true);
  EXPECT_EQ(revision(), before);

  // A project that goes takes its site and entry with it.
  fs::remove_all(folder + "/docs");
  projects = snapshot(folder);
  auto synced = json({"park", "sync", folder});
  EXPECT_EQ(synced["changed"], true);
  EXPECT_EQ(synced["folders"][0]["entries"].size(), 1u);
  EXPECT_EQ(site("docs.test"), nullptr);
  EXPECT_EQ(page("shop.test"), "shop 8\n");

  // Removing the folder drops its sites; the projects stay as they were.
  auto removed = json({"park", "remove", folder});
  EXPECT_EQ(removed["folders"].size(), 0u);
  EXPECT_EQ(site("shop.test"), nullptr);
  EXPECT_EQ(snapshot(folder), projects);
  EXPECT_EQ(vqx({"park", "list"}).out, "[]\n");
}

TEST_F(ParkCommands, ForeignSitesAndHandEditsStopTheSyncAndDisabledFoldersAddStoppedSites) {
  const std::string folder = sub("Owned");
  dir(folder);
  dir(folder + "/app");
  file(folder + "/app/index.html", "app\n");
  dir(sub("elsewhere"));
  file(sub("elsewhere/index.html"), "elsewhere\n");

  auto added = json({"park", "add", folder, "--no-autostart"});
  ASSERT_EQ(added["applied"], true) << added.dump();
  EXPECT_EQ(added["folders"][0]["autoStart"], false);
  EXPECT_EQ(site("app.test")["enabled"], false);

  // A site another command made under a project's name is not adopted.
  Ran blog = vqx({"site", "add", "blog.test", sub("elsewhere"), "--type", "static", "--tls", "local"});
  ASSERT_TRUE(blog.ok) << blog.err;
  dir(folder + "/blog");
  file(folder + "/blog/index.html", "blog\n");
  auto projects = snapshot(folder);
  Ran taken = vqx({"park", "sync", folder});
  EXPECT_EQ(taken.err, "vqx: blog.test already belongs to another site; nothing was adopted\n");
  EXPECT_EQ(site("blog.test")["root"], sub("elsewhere"));
  fs::remove_all(folder + "/blog");

  // A parked site changed by hand is the user's now.
  Ran edited = vqx({"site", "update", "app.test", "--root", sub("elsewhere")});
  ASSERT_TRUE(edited.ok) << edited.err;
  Ran refused = vqx({"park", "sync", folder});
  EXPECT_EQ(refused.err,
            "vqx: a parked site was customized outside parking; remove its parked ownership before syncing\n");
  EXPECT_EQ(site("app.test")["root"], sub("elsewhere"));

  Ran bad = vqx({"park", "add", host_->root()});
  EXPECT_EQ(bad.err, "vqx: choose an absolute project folder outside VQX's private data and its ancestors\n");
  Ran inner = vqx({"park", "add", folder + "/app"});
  EXPECT_EQ(inner.err, "vqx: parked folders must not overlap\n");
  ASSERT_TRUE(vqx({"park", "remove", folder}).ok);
}

// A change whose apply committed but whose run died before it cleared its
// pending markers, followed by a change whose apply failed: the file then
// says root A, pending C, while the site has B. The next sync must see B as
// its own and reach C.
TEST_F(ParkCommands, ACommittedPendingChangeIsRecognisedAfterALaterFailedApply) {
  const std::string folder = sub("Pending");
  dir(folder);
  dir(folder + "/moves");
  file(folder + "/moves/index.html", "A\n");
  ASSERT_EQ(json({"park", "add", folder})["applied"], true);
  ASSERT_EQ(site("moves.test")["root"], folder + "/moves");

  // Run 1: the project moves to public/ (B); its apply commits, and the file
  // is left as a run killed right after the apply leaves it.
  dir(folder + "/moves/public");
  file(folder + "/moves/public/index.html", "B\n");
  auto after = json({"park", "sync", folder});
  ASSERT_EQ(site("moves.test")["root"], folder + "/moves/public");
  const std::string config = host_->root() + "/parking/folders.json";
  auto text = nlohmann::json::parse(testing::readFile(config));
  auto& entry = text["folders"][0]["entries"][0];
  entry["root"] = folder + "/moves";
  entry["kind"] = "static";
  entry["pendingRoot"] = folder + "/moves/public";
  entry["pendingKind"] = "static";
  testing::writeAccountFile(host_->account(), config, text.dump(2) + "\n", 0600);

  // Run 2: the project becomes PHP (C) pinned to a PHP line nobody has, so
  // its runtime cannot be found and nothing is applied.
  file(folder + "/moves/public/index.php", "<?php echo \"C\\n\";\n");
  file(folder + "/moves/.php-version", "5.1\n");
  Ran failed = vqx({"park", "sync", folder});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(site("moves.test")["kind"], "static");
  auto pending = nlohmann::json::parse(testing::readFile(config))["folders"][0]["entries"][0];
  EXPECT_EQ(pending["pendingKind"], "php") << pending.dump();

  // A normal sync recognises B and reaches C; the markers are cleared.
  fs::remove(folder + "/moves/.php-version");
  auto fixed = json({"park", "sync", folder});
  ASSERT_EQ(fixed["applied"], true) << fixed.dump();
  EXPECT_EQ(site("moves.test")["kind"], "php");
  EXPECT_EQ(page("moves.test"), "C\n");
  auto cleared = nlohmann::json::parse(testing::readFile(config))["folders"][0]["entries"][0];
  EXPECT_FALSE(cleared.contains("pendingRoot")) << cleared.dump();
  ASSERT_TRUE(vqx({"park", "remove", folder}).ok);
}

TEST_F(ParkCommands, TheDaemonsMonitorSyncsAtOnce) {
  const std::string folder = sub("Watched");
  dir(folder);
  ASSERT_EQ(json({"park", "add", folder})["applied"], true);
  dir(folder + "/late");
  file(folder + "/late/index.html", "late\n");
  Ran started = vqx({"daemon", "start"});
  ASSERT_TRUE(started.ok) << started.err;
  const std::string lastSync = host_->root() + "/parking/last-sync.json";
  EXPECT_TRUE(testing::waitUntil([&] { return fs::exists(lastSync); }, 240s));
  auto observed = nlohmann::json::parse(testing::readFile(lastSync), nullptr, false);
  EXPECT_EQ(observed["success"], true) << observed.dump();
  EXPECT_EQ(observed["message"], "Parked folders are in sync.");
  EXPECT_NE(site("late.test"), nullptr);
  EXPECT_TRUE(vqx({"daemon", "stop"}).ok);
  ASSERT_TRUE(vqx({"park", "remove", folder}).ok);
}

}  // namespace
}  // namespace vqx::parking
