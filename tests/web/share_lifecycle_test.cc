// Share start and stop in-process: the user manager is played by the
// manager's runner, which runs the share unit's worker on a thread of this
// process; the site, the connector and the Cloudflare API are stand-ins.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "internal/sharing/shares.h"
#include "internal/sharing/worker.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/cloudflare_standin.h"
#include "tests/support/context.h"
#include "tests/support/download_server.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"

namespace vqx::sharing {
namespace {

using web::Captured;
using web::Manager;
using web::newManager;
using web::Site;
using web::State;
using web::commitPointer;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CloudflareStandin;
using testing::DownloadServer;
using testing::outcome;

// The value is 35 characters long and made to stand out, because the named share test searches the
// stored files and the returned status for it.
const std::string kLifecycleToken = "life_" + std::string(30, 'L');

std::string standinConnector() { return std::string(std::getenv("VQX_BUILD_DIR")) + "/tests/web/vqx_connector_standin"; }

class ShareLifecycle : public ::testing::Test {
 protected:
  // The order matters: commit() needs both manager_ and site filled in, behave() needs the package
  // directory, and settings_ takes a copy of transport_, so transport_ is set first.
  void SetUp() override {
    site_ = std::make_unique<DownloadServer>(DownloadServer::Options{
        .keepAlive = true, .handler = [](const DownloadServer::Recorded&) -> std::optional<DownloadServer::Rule> {
          return DownloadServer::Rule{.status = 200, .body = "hello"};
        }});
    sitePort_ = site_->port();
    auto m = newManager(dir_.sub("data"));
    ASSERT_TRUE(m) << m.error().message;
    manager_ = *m;
    manager_.config = dir_.sub("config");
    ASSERT_TRUE(workspace::ensure(manager_.root));
    packageDir_ = dir_.sub("package");
    ASSERT_TRUE(workspace::ensure(packageDir_ + "/bin"));
    fs::copy_file(standinConnector(), packageDir_ + "/bin/cloudflared");
    behave("ready-after-ms 200\n");
    // The id is compared whole, so only the literal "caddy-2" yields a package of kind caddy. Any
    // other id, "cloudflared-1" among them, yields a cloudflared one, and both kinds point at the
    // same copied executable.
    manager_.load = [this](const std::string&, const std::string& id) -> Result<catalog::InstalledPackage> {
      catalog::InstalledPackage p;
      p.dir = packageDir_;
      p.package.id = id;
      p.package.kind = id == "caddy-2" ? "caddy" : "cloudflared";
      p.package.executables = {{id == "caddy-2" ? "caddy" : "cloudflared", "bin/cloudflared"}};
      return p;
    };
    // sitePort_ is read when a client is made, not when this function is stored. A test can
    // therefore set sitePort_ later and send the next start's check of the site to another port.
    transport_ = [this](const std::string&, const State&, const Site&) -> Result<http::Client> {
      http::Options o;
      o.connectAddress = "127.0.0.1";
      o.connectPort = static_cast<std::uint16_t>(sitePort_);
      return http::Client(o);
    };
    settings_.transport = transport_;
    // Commands the manager runs through this hook end in systemctl() below, so no real service
    // manager is asked and the context and the flag are ignored.
    manager_.runCommand = [this](const core::Context&, bool, const std::string& program,
                          const std::vector<std::string>& args) -> Captured { return systemctl(program, args); };
    ASSERT_TRUE(workspace::ensure(dir_.sub("site")));
    site = Site{.id = workspace::id(), .domain = "app.test", .kind = "static", .root = dir_.sub("site"), .tls = "off",
                .enabled = true};
    commit(true);
    account_ = cf_.addAccount();
    zone_ = cf_.addZone(account_, "example.com");
    cf_.addToken(kLifecycleToken, account_, {zone_});
    // start() is given the path of this file, not the token itself, which is why the token is
    // written out here.
    tokenFile_ = dir_.sub("token");
    testing::writeFile(tokenFile_, kLifecycleToken);
  }
  // A std::thread destroyed while joinable ends the process, and the workers use manager_ through
  // links(). Each is therefore cancelled and joined here, before the members go away.
  void TearDown() override {
    std::lock_guard lock(mu_);
    for (auto& [unit, w] : units_) {
      w->ctx.cancel();
      w->thread.join();
    }
  }

  void behave(const std::string& text) { testing::writeFile(packageDir_ + "/bin/cloudflared.behaviour", text); }
  // Publishes a new generation under a fresh revision. The state file is written before the
  // pointer is moved, so the active pointer never names a generation without its state. The
  // enabled flag is set on a copy, which leaves the fixture's site as it was for the next call.
  void commit(bool enabled) {
    State state;
    state.revision = workspace::id();
    state.caddyPackageID = "caddy-2.6.2-linux-amd64";
    Site s = site;
    s.enabled = enabled;
    state.sites = {s};
    std::string generation = manager_.root + "/web/generations/" + state.revision;
    ASSERT_TRUE(workspace::ensure(generation));
    ASSERT_TRUE(workspace::atomic(generation + "/state.json", toJson(state)));
    ASSERT_TRUE(commitPointer(manager_.root, state.revision, "active"));
  }

  // The user manager: a unit "runs" its worker on a thread until stopped.
  struct Unit {
    // Cancelling this context is the only stop signal a worker gets here; it stands for the signal
    // a real unit's process would receive.
    core::Context::WithCancel ctx = core::Context::withCancel(testing::background());
    std::thread thread;
    // Written by the worker's thread and read by is-active queries from other threads, hence
    // atomic. A worker that returns by itself makes its unit inactive even though the entry stays
    // in units_.
    std::atomic<bool> done{false};
  };
  // Answers by the shape of the arguments: the count and the position of the verb tell the calls
  // apart. The lock is held for the whole call, so starts, stops and queries never overlap.
  // Anything unrecognised fails, so that a new kind of call shows up in a test.
  Captured systemctl(const std::string& program, const std::vector<std::string>& args) {
    std::lock_guard lock(mu_);
    if (program != "systemctl") return {"", core::fail("unexpected program")};
    if (args == std::vector<std::string>{"--user", "show-environment"}) {
      return {"", userManager_ ? core::ok() : core::fail("Failed to connect to bus")};
    }
    // With the verb first there is no option before it, which is the query for the web router;
    // routerActive_ alone decides the answer.
    if (args.size() == 3 && args[0] == "is-active") return {"", routerActive_ ? core::ok() : core::fail("inactive")};
    // Here the verb comes second and the unit name last, so this asks about a share's unit. An
    // unknown unit and one whose worker has returned are both inactive.
    if (args.size() == 4 && args[1] == "is-active") {
      auto it = units_.find(args[3]);
      return {"", it != units_.end() && !it->second->done ? core::ok() : core::fail("inactive")};
    }
    if (args == std::vector<std::string>{"--user", "daemon-reload"}) return {"", core::ok()};
    if (args.size() == 3 && args[1] == "start") {
      // The share id is the 32 characters after the first ten of the unit name. A change to the
      // unit name's prefix has to be followed here, or the worker would be started for a wrong id.
      std::string id = args[2].substr(10, 32);
      auto unit = std::make_unique<Unit>();
      Unit* u = unit.get();
      ShareWorkerSettings worker;
      worker.transport = transport_;
      // A short tick keeps the worker's periodic work quick enough for a test.
      worker.tick = 100ms;
      // The id and the settings are captured by value because they are locals of this call, while
      // the thread outlives it. The raw pointer stays good because the Unit is on the heap and is
      // only destroyed after its thread is joined.
      unit->thread = std::thread([this, u, id, worker] {
        (void)runShareWorker(u->ctx.context, links(), id, worker);
        u->done = true;
      });
      // A second start of the same name finds the earlier entry still present, for example after
      // its worker returned by itself. Its thread has to be joined before the assignment below
      // destroys the old Unit.
      if (auto old = units_.find(args[2]); old != units_.end()) {
        old->second->ctx.cancel();
        old->second->thread.join();
      }
      // Moving the pointer into the map does not move the Unit, so the address the thread holds
      // remains valid.
      units_[args[2]] = std::move(unit);
      return {"", core::ok()};
    }
    if (args.size() == 3 && args[1] == "stop") {
      // Stopping a unit that was never started also succeeds. For a known one, the call returns
      // only after the worker has returned, so the caller can count on it being finished.
      if (auto it = units_.find(args[2]); it != units_.end()) {
        it->second->ctx.cancel();
        it->second->thread.join();
        units_.erase(it);
      }
      return {"", core::ok()};
    }
    return {"", core::fail("unexpected systemctl call")};
  }

  CFClientFactory factory() {
    return [this](const std::string& token) {
      http::Options o;
      o.timeout = vqx::testing::allowFor(10s);
      o.trustRoots = cf_.certificatePem();
      return CFClient(token, cf_.base(), http::Client(o));
    };
  }
  // With all arguments left empty this is a quick share; a zone, a subdomain and a token file make
  // it a named one. settings_ is read at the call, so changes a test makes beforehand take effect.
  Result<ShareStatus> start(const std::string& zone = "", const std::string& subdomain = "",
                            const std::string& token = "") {
    return links().startShareWith(testing::background(), "app.test", factory(), "cloudflared-1", zone, subdomain,
                                   token, settings_);
  }
  Result<ShareStatus> stop() { return links().stopShare(testing::background(), "app.test", factory()); }
  // A missing sharing directory counts as empty, since iterating over a path that does not exist
  // would throw. Only names are returned, and files lying beside the directories are skipped.
  std::vector<std::string> shareDirectories() {
    std::vector<std::string> out;
    if (!fs::exists(links().sharingDirectory())) return out;
    for (const auto& e : fs::directory_iterator(links().sharingDirectory())) {
      if (e.is_directory()) out.push_back(e.path().filename());
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<DownloadServer> site_;
  int sitePort_ = 0;
  // The shares over the manager as it is now.
  Shares links() const { return Shares{web::Account(manager_)}; }

  Manager manager_;
  std::string packageDir_;
  ShareTransport transport_;
  ShareStartSettings settings_;
  Site site;
  CloudflareStandin cf_;
  std::string account_, zone_, tokenFile_;
  // Guards units_, which is reached from whichever thread runs a command.
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Unit>> units_;
  bool userManager_ = true;
  bool routerActive_ = true;
};

TEST_F(ShareLifecycle, QuickShareStartsConnectedAndStopsToHistory) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->message, "Connected");
  EXPECT_TRUE(started->running && started->ready);
  EXPECT_TRUE(started->url.starts_with("https://") && validQuickHost(started->url.substr(8))) << started->url;
  EXPECT_EQ(started->share.phase, "active");
  std::string id = started->share.id;
  // Reads the record back from disk, so the phase is checked as stored and not only as returned.
  EXPECT_EQ(links().loadShare(id)->phase, "active");
  auto listed = links().shares(testing::background());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  EXPECT_EQ(outcome(start()), "this site already has a share or pending cleanup; run share stop before creating another");

  // Taken after the start, so the comparison below covers the requests of the stop.
  auto requestsBefore = cf_.requests().size();
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->message, "Stopped");
  Share record = *links().loadShare(id);
  EXPECT_EQ(record.phase, "stopped");
  EXPECT_FALSE(record.enabled);
  EXPECT_TRUE(record.unitSHA256.empty());
  EXPECT_EQ(cf_.requests().size(), requestsBefore) << "a quick share never asks Cloudflare";
  EXPECT_FALSE(core::pathExists(links().shareUnitPath(id)));
  EXPECT_FALSE(core::pathExists(links().shareDirectory(id) + "/connector.json"));
  EXPECT_TRUE(core::pathExists(links().shareDirectory(id) + "/share.json"));
  EXPECT_TRUE(core::pathExists(links().shareDirectory(id) + "/status.json"));

  // Stopping again returns the status and writes nothing.
  struct stat before {};
  ::stat((links().shareDirectory(id) + "/share.json").c_str(), &before);
  auto again = stop();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, "Stopped");
  struct stat after {};
  ::stat((links().shareDirectory(id) + "/share.json").c_str(), &after);
  // A replacement by rename would give the path a new inode, and a write in place would change the
  // modification time; comparing both catches either kind of write.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  ASSERT_TRUE(start()) << "a new share of the site after the stop";
}

TEST_F(ShareLifecycle, NamedShareCreatesAndRemovesItsOwnResources) {
  auto started = start("example.com", "demo", tokenFile_);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->url, "https://demo.example.com");
  std::string id = started->share.id;
  std::string directory = links().shareDirectory(id);
  EXPECT_EQ(testing::readFile(directory + "/account-token"), kLifecycleToken);
  auto config = *workspace::read(directory + "/connector.json");
  // The first ingress rule must route the chosen host name and the second is the catch-all, which
  // answers 404 to anything else that comes through the tunnel.
  EXPECT_EQ(config["tunnel"], started->share.tunnelID);
  EXPECT_EQ(config["ingress"][0]["hostname"], "demo.example.com");
  EXPECT_EQ(config["ingress"][1]["service"], "http_status:404");
  EXPECT_EQ(cf_.records().size(), 1u);

  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error().message;
  for (const auto& t : cf_.tunnels()) EXPECT_FALSE(t.deletedAt.empty());
  EXPECT_TRUE(cf_.records().empty());
  for (const char* file : {"account-token", "tunnel-credentials.json", "connector.json"}) {
    EXPECT_FALSE(core::pathExists(directory + "/" + file)) << file;
  }
  // No secret in anything the share keeps or shows.
  std::string secretBody;
  // The tunnel secret is generated during the start, so the test cannot know it beforehand. It is
  // taken from the body of the recorded tunnel creation request.
  for (const auto& r : cf_.requests()) {
    if (r.method == "POST" && r.target.ends_with("/cfd_tunnel")) secretBody = r.body;
  }
  std::string secret = nlohmann::json::parse(secretBody)["tunnel_secret"];
  for (const std::string& text : {testing::readFile(directory + "/share.json"),
                                  testing::readFile(directory + "/status.json"), core::dumpCompact(toJson(*stopped))}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(kLifecycleToken), std::string::npos);
  }
}

TEST_F(ShareLifecycle, RefusalsBeforeTheRecordLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<Result<ShareStatus>()> act;
    std::string want;
  };
  std::vector<Case> cases = {
      {"disabled site", [&] { commit(false); }, [&] { return start(); },
       "start the site and its web router before sharing it"},
      {"router inactive", [&] { routerActive_ = false; }, [&] { return start(); },
       "start the site and its web router before sharing it"},
      {"connector of another kind", [] {},
       [&] {
         // start() always passes "cloudflared-1", so this case calls the share code directly with
         // the one id the loader reports as caddy.
         return links().startShareWith(testing::background(), "app.test", factory(), "caddy-2", "", "", "", settings_);
       },
       "sharing requires an authenticated Cloudflare connector package"},
      {"site does not answer", [&] { sitePort_ = 1; }, [&] { return start(); },
       "the local site could not be reached with a verified connection; fix its routing or HTTPS before sharing"},
      {"user manager does not answer", [&] { userManager_ = false; }, [&] { return start(); },
       "the user systemd manager is unavailable; enable VQX startup first"},
      {"host with a DNS record",
       [&] { cf_.addRecord({.zoneID = zone_, .type = "A", .name = "demo.example.com", .content = "192.0.2.1"}); },
       [&] { return start("example.com", "demo", tokenFile_); },
       "the chosen hostname already has DNS records; choose another subdomain"},
      {"zone the token does not see", [] {}, [&] { return start("other.org", "demo", tokenFile_); },
       "the token does not authorize the selected Cloudflare zone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins from a working setup, so the refusal comes from the single thing its
    // arrange step changes. The reset has to precede arrange().
    commit(true);
    routerActive_ = userManager_ = true;
    sitePort_ = site_->port();
    c.arrange();
    EXPECT_EQ(outcome(c.act()), c.want);
    EXPECT_TRUE(shareDirectories().empty());
    // Removes the record the DNS case adds, which would otherwise still be there for the case
    // after it.
    for (const auto& r : cf_.records()) cf_.removeRecord(r.id);
  }
}

TEST_F(ShareLifecycle, FailedStartsLeaveARecordThatStopFinishes) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want, wantStatus;
  };
  std::vector<Case> cases = {
      {"connector exits at once", [&] { behave("exit-after-ms 0\nexit-code 1\n"); },
       "the connector could not start; run share stop to remove any pending resources before retrying",
       "Not connected"},
      {"never ready within the limit",
       [&] {
         behave("ready-after-ms -1\n");
         // Shortens the wait for readiness, which this case is bound to use up in full.
         settings_.readiness = 1500ms;
       },
       "the link is not connected yet; check share info or run share stop to revoke it", "Connecting to Cloudflare"},
      {"something at the unit's path",
       [&] {
         // At "preparing" the new share's directory already exists, which is how its id can be
         // found. By the third case the directories of the two stopped shares are there too, so
         // the file is put at their unit paths as well.
         settings_.step = [&](std::string_view point) {
           if (point != "preparing") return;
           for (const auto& d : shareDirectories()) testing::writeFile(links().shareUnitPath(d), "mine\n");
         };
       },
       "a sharing unit already exists; no unit was overwritten", "Sharing unit needs repair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behave("ready-after-ms 200\n");
    // Fresh settings drop the shortened readiness and the step hook of an earlier case. The
    // transport must be set again, because the new object does not carry it.
    settings_ = ShareStartSettings{};
    settings_.transport = transport_;
    ASSERT_TRUE(workspace::ensure(manager_.userUnitDirectory()));
    c.arrange();
    EXPECT_EQ(outcome(start()), c.want);
    // The worker reports on its own time: a start that gave up on readiness
    // can return before its first report past "Connecting".
    auto info = links().shareInfo(testing::background(), "app.test");
    testing::waitUntil([&] {
      info = links().shareInfo(testing::background(), "app.test");
      return info && info->message == c.wantStatus;
    });
    ASSERT_TRUE(info);
    // The record stays enabled after a failed start; that is what lets the stop below find the
    // share and finish it.
    EXPECT_TRUE(info->share.enabled);
    EXPECT_EQ(info->message, c.wantStatus);
    auto stopped = stop();
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(stopped->share.phase, "stopped");
    // The stop leaves a unit file it does not own in place, so the test removes these itself.
    for (const auto& d : shareDirectories()) ::unlink(links().shareUnitPath(d).c_str());
  }
}

TEST_F(ShareLifecycle, StopRefusesAChangedOrMissingUnitAndHalfMadeDirectoriesGo) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  std::string unit = links().shareUnitPath(started->share.id);
  // The exact bytes are kept because the stop accepts only an unchanged unit; writing them back
  // later makes it possible again.
  std::string text = testing::readFile(unit);
  testing::writeFile(unit, text + "# edited\n");
  EXPECT_EQ(outcome(stop()), "the sharing unit was changed externally; it was left untouched");
  EXPECT_TRUE(links().loadShare(started->share.id)->enabled) << "nothing changed";
  ::unlink(unit.c_str());
  // The worker's thread is still running at this point, as the refused stop never reached the
  // unit; a missing file therefore counts as an error and not as a share already stopped.
  EXPECT_EQ(outcome(stop()),
            "the sharing unit file is missing while its process is active; restore the exact owned unit before "
            "stopping it");
  testing::writeFile(unit, text);

  // A directory a killed start left before its rename: listings ignore it,
  // the next stop removes it.
  std::string leftover = links().sharingDirectory() + "/.vqx-share-" + workspace::id();
  ASSERT_TRUE(workspace::ensure(leftover));
  testing::writeFile(leftover + "/share.json", "{}");
  ASSERT_TRUE(links().shares(testing::background()));
  ASSERT_TRUE(stop());
  EXPECT_FALSE(core::pathExists(leftover));
}

}  // namespace
}  // namespace vqx::sharing
