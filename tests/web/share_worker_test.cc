// The share worker in-process against a stand-in site and the connector
// stand-in: readiness from all three signs, the public link through the
// proxy, the reports, the connector's arguments, environment and output,
// and every way the worker ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/sharing/shares.h"
#include "internal/sharing/worker.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/context.h"
#include "tests/support/download_server.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::sharing {
namespace {

using web::Manager;
using web::newManager;
using web::Site;
using web::State;
using web::commitPointer;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DownloadServer;

// Needs VQX_BUILD_DIR in the environment, because the path is built from it without a fallback.
std::string connectorStandin() {
  return std::string(std::getenv("VQX_BUILD_DIR")) + "/tests/web/vqx_connector_standin";
}

// SetUp lays out a data root with one enabled static site, one quick share with its saved unit,
// and a package directory holding the connector. A test writes directives with behave(), starts
// the worker on a thread with run(), and watches it from outside through report(), which reads
// status.json, and calls(), which reads the connector's record. It then cancels and collects the
// outcome with finish(). Two hooks replace the package lookup and the connection to the site.
class ShareWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<DownloadServer>(DownloadServer::Options{.keepAlive = true,
        .handler = [](const DownloadServer::Recorded& r) -> std::optional<DownloadServer::Rule> {
          // The body repeats the Host header, so a request sent under the private name shows which
          // hostname reached the site.
          return DownloadServer::Rule{.status = 200, .body = "site saw host " + r.header("Host").value_or("")};
        }});
    auto m = newManager(dir_.sub("data"));
    ASSERT_TRUE(m) << m.error().message;
    manager_ = *m;
    manager_.config = dir_.sub("config");
    ASSERT_TRUE(workspace::ensure(manager_.root));
    ASSERT_TRUE(workspace::ensure(manager_.userUnitDirectory()));
    // The package: a copy of the connector stand-in in a directory of its own.
    packageDir_ = dir_.sub("package");
    ASSERT_TRUE(workspace::ensure(packageDir_ + "/bin"));
    // A copy in the test's own directory keeps the .behaviour and .calls files, which sit beside
    // the executable, apart from those of other tests.
    fs::copy_file(connectorStandin(), connector());
    // The hook answers every id with the same package and reads kind_ when called, so a case can
    // change the kind after SetUp. Copies of the manager made by links() still point back to this
    // fixture.
    manager_.load = [this](const std::string&, const std::string& id) -> Result<catalog::InstalledPackage> {
      catalog::InstalledPackage p;
      p.dir = packageDir_;
      p.package.id = id;
      p.package.kind = kind_;
      p.package.executables = {{"cloudflared", "bin/cloudflared"}};
      return p;
    };
    ASSERT_TRUE(workspace::ensure(dir_.sub("site")));
    site = Site{.id = workspace::id(), .domain = "app.test", .kind = "static", .root = dir_.sub("site"), .tls = "off",
                .enabled = true};
    // commit() copies the site member, so the site has to be filled in first.
    commit(true);
    share = Share{.id = workspace::id(), .siteID = site.id, .domain = "app.test", .packageID = "cloudflared-1",
                  .mode = "quick", .enabled = true, .phase = "starting", .createdAt = std::chrono::system_clock::now()};
    ASSERT_TRUE(workspace::ensure(links().shareDirectory(share.id)));
    // The order matters: the unit text is made from the share, its digest goes into the share, and
    // only then is the share saved, so the stored record matches the unit file on disk.
    std::string unit = shareUnitBytes(manager_.root, "/usr/local/bin/vqx", manager_.home, manager_.config, share);
    share.unitSHA256 = catalog::sha256Hex(unit);
    testing::writeFile(links().shareUnitPath(share.id), unit);
    ASSERT_TRUE(links().saveShare(share));
    settings_.tick = 100ms;
    settings_.transport = [this](const std::string&, const State&, const Site&) -> Result<http::Client> {
      http::Options o;
      o.connectAddress = "127.0.0.1";
      o.connectPort = static_cast<std::uint16_t>(site_->port());
      return http::Client(o);
    };
  }

  std::string connector() { return packageDir_ + "/bin/cloudflared"; }
  // The text holds one directive per line, such as "exit-after-ms 200". Tests write it before
  // run(), so that it is there when the connector starts.
  void behave(const std::string& text) { testing::writeFile(connector() + ".behaviour", text); }
  // The active generation with the site enabled or not.
  void commit(bool enabled) {
    // Each call makes a new revision and writes its state.json before the active pointer moves, so
    // the pointer does not name a generation without a state. The enabled flag is set on a copy,
    // which leaves the site member as it was.
    State state;
    state.revision = workspace::id();
    state.caddyPackageID = "caddy-2.6.2-linux-amd64";
    Site s = site;
    s.enabled = enabled;
    state.sites = {s};
    ASSERT_TRUE(workspace::ensure(manager_.root + "/web/generations/" + state.revision));
    ASSERT_TRUE(workspace::atomic(manager_.root + "/web/generations/" + state.revision + "/state.json", toJson(state)));
    ASSERT_TRUE(commitPointer(manager_.root, state.revision, "active"));
  }
  // Gives nullopt both when the file cannot be read and when it does not parse, so a polling test
  // simply tries again until the worker has written a report.
  std::optional<ShareRuntime> report() {
    auto doc = workspace::read(links().shareDirectory(share.id) + "/status.json");
    if (!doc) return std::nullopt;
    auto r = shareRuntimeFromJson(*doc);
    return r ? std::optional(*r) : std::nullopt;
  }
  // Lines of the connector's record that begin with the prefix.
  std::vector<std::string> calls(const std::string& prefix) {
    // Lines keep the order of the record, so the results for "arg " can be indexed like an
    // argument vector. Without a record the result is empty.
    std::vector<std::string> out;
    std::ifstream in(connector() + ".calls");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  // Runs the worker on a thread until cancel() or its own end.
  struct Running {
    // done is atomic because the test polls it while the worker runs. result is a plain value: the
    // worker sets it before done, and finish() reads it after the join.
    core::Context::WithCancel ctx = core::Context::withCancel(testing::background());
    std::thread thread;
    Status result;
    std::atomic<bool> done{false};
  };
  // A failed ASSERT leaves the test with the worker still running. The thread uses members of the
  // fixture, and destroying a joinable std::thread ends the process, so it is cancelled and joined
  // here. After finish() there is nothing left to join.
  void TearDown() override {
    if (running_ && running_->thread.joinable()) {
      running_->ctx.cancel();
      running_->thread.join();
    }
  }
  Running* run() {
    // An earlier worker is ended first, since replacing running_ would otherwise destroy a
    // joinable thread.
    if (running_ && running_->thread.joinable()) {
      running_->ctx.cancel();
      running_->thread.join();
    }
    running_ = std::make_unique<Running>();
    Running* r = running_.get();
    // links(), the share id and the settings are read on the new thread, so a test finishes
    // changing them before it calls run().
    r->thread = std::thread([this, r] {
      r->result = runShareWorker(r->ctx.context, links(), share.id, settings_);
      r->done = true;
    });
    return r;
  }
  // Blocks until the worker returns, so a worker that does not end by itself has to be cancelled
  // first.
  std::string finish(Running& r) {
    r.thread.join();
    return testing::outcome(r.result);
  }

  testing::TempDir dir_;
  std::unique_ptr<DownloadServer> site_;
  // The shares over the manager as it is now.
  Shares links() const { return Shares{web::Account(manager_)}; }

  Manager manager_;
  std::string packageDir_;
  std::string kind_ = "cloudflared";
  ShareWorkerSettings settings_;
  std::unique_ptr<Running> running_;
  // Changes to site and share reach the worker only through commit() and saveShare(), because it
  // is given the share's id and not these objects.
  Site site;
  Share share;
};

TEST_F(ShareWorker, QuickLinkBecomesReadyAndServesTheSiteUntilStopped) {
  behave("ready-after-ms 300\nbad-url\nsecond-url\n");
  auto worker = run();
  ASSERT_TRUE(testing::waitUntil([&] { auto r = report(); return r && r->ready; }, 20s))
      << (report() ? report()->message + " " + report()->hostname : "no report") << " done " << worker->done << " "
      << testing::outcome(worker->result) << " calls " << testing::readFile(connector() + ".calls");
  auto ready = *report();
  EXPECT_EQ(ready.message, "Connected");
  EXPECT_TRUE(validQuickHost(ready.hostname)) << ready.hostname;
  EXPECT_FALSE(ready.hostname.starts_with("second-")) << "the first valid name stays";

  auto args = calls("arg ");
  // This must stop the test on a mismatch, because the indexes 2, 15 and 17 below rely on the
  // count.
  ASSERT_EQ(args.size(), 18u);
  EXPECT_EQ(args[2], links().shareDirectory(share.id) + "/connector.json");
  EXPECT_EQ(testing::readFile(args[2]), "{}\n");
  std::string privateHost = args[17];
  // The name is 32 lowercase hex digits followed by .invalid, a reserved top-level domain that
  // public DNS does not resolve.
  EXPECT_TRUE(privateHost.ends_with(".invalid") && core::isLowerHex(privateHost.substr(0, 32), 32)) << privateHost;
  // Comparing the whole list shows that the environment is replaced and not inherited: one extra
  // variable from the test process would fail it.
  EXPECT_EQ(calls("env "), (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + links().shareDirectory(share.id),
                                                    "LANG=C.UTF-8", "NO_AUTOUPDATE=true"}));

  // The link through the proxy, as the connector would send it.
  http::Options o;
  o.connectAddress = "127.0.0.1";
  o.connectPort = static_cast<std::uint16_t>(std::stoi(args[15].substr(args[15].rfind(':') + 1)));
  http::Request request;
  request.url = "http://" + privateHost + "/page";
  auto response = http::Client(o).send(testing::background(), request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "site saw host app.test");

  worker->ctx.cancel();
  EXPECT_EQ(finish(*worker), "ok");
  EXPECT_EQ(report()->message, "Disconnected");
  EXPECT_FALSE(report()->ready);
  // Signal 0 delivers nothing and only asks whether the process exists. The call fails once the
  // connector has ended and been reaped, which may take a moment, hence the wait.
  pid_t pid = std::stoi(calls("pid ").back());
  EXPECT_TRUE(testing::waitUntil([&] { return ::kill(pid, 0) != 0; }, 15s)) << "the connector ended with the worker";
}

TEST_F(ShareWorker, EndsWithTheConnectorAndRefusesWhatIsNoLongerValid) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
    bool connectorStarted;
  };
  // An exit of the connector is an error even with code 0; the code only changes the message. The
  // other four cases are refused before the connector starts.
  std::vector<Case> cases = {
      {"connector exits 0", [&] { behave("exit-after-ms 200\nexit-code 0\n"); },
       "Cloudflare connector stopped unexpectedly", true},
      {"connector exits 1", [&] { behave("exit-after-ms 200\nexit-code 1\nflood-mb 3\nlong-line\n"); },
       "Cloudflare connector disconnected", true},
      {"site disabled", [&] { commit(false); }, "the shared site is no longer enabled", false},
      {"another kind of package", [&] { kind_ = "caddy"; }, "invalid authenticated connector", false},
      {"disabled share",
       [&] {
         share.enabled = false;
         ASSERT_TRUE(links().saveShare(share));
       },
       "this share is disabled", false},
      {"named share without a tunnel",
       [&] {
         // The named share gets its zone, hostname and ids but no tunnel, so the missing tunnel is
         // what the refusal is about.
         share.mode = "named", share.zone = "example.com", share.hostname = "demo.example.com";
         share.zoneID = share.accountID = std::string(32, 'a');
         ASSERT_TRUE(links().saveShare(share));
       },
       "the share tunnel is not ready", false},
  };
  Share original = share;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases change shared state, so each starts from the original share, an enabled site and
    // no old files. A .calls file left by an earlier case would look like a started connector.
    share = original;
    ASSERT_TRUE(links().saveShare(share));
    commit(true);
    kind_ = "cloudflared";
    behave("");
    ::unlink((connector() + ".calls").c_str());
    ::unlink((links().shareDirectory(share.id) + "/status.json").c_str());
    // Runs after the reset, which would otherwise undo changes such as commit(false).
    c.arrange();
    auto worker = run();
    // Waiting on done first makes a worker that never ends fail after 20 seconds, where a bare
    // join would hang.
    ASSERT_TRUE(testing::waitUntil([&] { return worker->done.load(); }, 20s));
    EXPECT_EQ(finish(*worker), c.want);
    EXPECT_EQ(core::pathExists(connector() + ".calls"), c.connectorStarted);
    // A refused worker need not have left a report, so report() is dereferenced only for cases
    // where the connector ran.
    if (c.connectorStarted) {
      EXPECT_EQ(report()->message, "Disconnected");
    }
  }
}

TEST_F(ShareWorker, AConnectorThatNeverAnswersReadyStaysConnecting) {
  behave("ready-after-ms -1\n");
  auto worker = run();
  ASSERT_TRUE(testing::waitUntil([&] { auto r = report(); return r && r->message == "Connecting to Cloudflare"; }, 20s));
  EXPECT_FALSE(report()->ready);
  worker->ctx.cancel();
  EXPECT_EQ(finish(*worker), "ok");
}

TEST(ShareMetrics, OnlyTheOwnersLoopbackListenerCounts) {
  // SOCK_CLOEXEC keeps the listener from passing to /bin/sleep below, which would otherwise hold
  // the socket too and spoil the last check.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still zero here, so the kernel picks a free one, and getsockname reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  EXPECT_TRUE(shareMetricsOwned(::getpid(), port));
  // Uses the next port, or 1 when the port is 65535 and adding one would leave the valid range.
  EXPECT_FALSE(shareMetricsOwned(::getpid(), port == 65535 ? 1 : port + 1));
  EXPECT_FALSE(shareMetricsOwned(1, port));
  EXPECT_FALSE(shareMetricsOwned(0, port));
  // A live process of the same user that does not hold the socket, so only ownership of the
  // listener can decide the answer.
  auto other = core::spawn({.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(shareMetricsOwned(*other, port)) << "a listener of another process is not the connector's";
  ::kill(*other, SIGKILL);
  (void)core::waitChild(*other);
  ::close(fd);
}

}  // namespace
}  // namespace vqx::sharing
