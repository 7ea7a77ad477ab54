// Public links of the built vqx as the test account: a PHP site behind the
// kit's router, `vqx share start` installing the catalog kit's "cloudflared"
// package (the connector stand-in, whose loopback "edge" passes visitors on
// to the share worker's proxy), and the share unit run by the account's real
// systemd --user. The router, the user manager (so the share worker and the
// connector) and the test's requests all live in the host's private network
// namespace, where the kit is served. So does the Cloudflare API stand-in,
// on the build's API origin and trusted through the private system trust
// store, with the connector stand-in's control channel beside it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/text.h"
#include "internal/sharing/domains.h"
#include "tests/support/account.h"
#include "tests/support/cloudflare_standin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "tests/web/web_host.h"
#include "vqx/build_info.h"

namespace vqx::web {
namespace {

using sharing::kQuickTunnelDomain;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using Ran = testing::WebHost::Ran;
using nlohmann::json;

// The site's page: the request headers it got, or a redirect or a cookie
// naming its own domain, or the absolute URL a framework behind proxies
// builds from the forwarding headers.
const char* kPage = R"PHP(<?php
$do = $_GET['do'] ?? '';
if ($do === 'url') {
  $h = array_change_key_case(getallheaders(), CASE_LOWER);
  $proto = $h['x-forwarded-proto'] ?? ((($_SERVER['HTTPS'] ?? '') === 'on') ? 'https' : 'http');
  $host = $h['x-forwarded-host'] ?? $_SERVER['HTTP_HOST'];
  $port = (int)($h['x-forwarded-port'] ?? $_SERVER['SERVER_PORT']);
  $usual = ($proto === 'https' && $port === 443) || ($proto === 'http' && $port === 80);
  echo $proto . '://' . $host . ($usual ? '' : ':' . $port) . '/next';
  exit;
}
if ($do === 'own') { header('Location: http://app.test:443/next?x=1', true, 302); exit; }
if ($do === 'other') { header('Location: http://other.test/next', true, 302); exit; }
if ($do === 'cookie') {
  header('Set-Cookie: sid=42; Domain=.app.test; Path=/', false);
  header('Set-Cookie: bad name=1', false);
}
header('Content-Type: application/json');
echo json_encode(array_change_key_case(getallheaders(), CASE_LOWER));
)PHP";

// The Node site: the length and SHA-256 of a request's body, and a large
// body of unstated length (sent chunked) from the file beside it.
const char* kNodeServer = R"JS(const http = require('http'), crypto = require('crypto'), fs = require('fs');
http.createServer((q, s) => {
  if (q.url === '/big.bin') { fs.createReadStream(__dirname + '/big.bin').pipe(s); return; }
  const hash = crypto.createHash('sha256');
  let bytes = 0;
  q.on('data', d => { hash.update(d); bytes += d.length; });
  q.on('end', () => s.end(JSON.stringify({bytes, sha256: hash.digest('hex')})));
}).listen(Number(process.env.PORT), process.env.HOST);
)JS";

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
    bigDigest_ = catalog::sha256Hex(big_);
    Ran enabled = host_->vqx({"web", "enable", "--email", "ops@example.com"});
    ASSERT_TRUE(enabled.ok) << enabled.err;
    Ran added = host_->vqx({"site", "add", "app.test", site, "--tls", "off"});
    ASSERT_TRUE(added.ok) << added.err;
    startCloudflare();
  }

  // The API stand-in inside the host's namespace on the build's API origin
  // (its listener and the connectors' channel belong to the namespace of the
  // thread that opens them), an account with the zone example.com and a
  // token for it in a private file of the account; the stand-in's
  // certificate joins the private trust store, whose bundle Debian's tool
  // regenerates as it would for any local authority.
  static void startCloudflare() {
    // Only a build whose API origin is a loopback port can be pointed here.
    const std::string loopback = "https://127.0.0.1:", origin = build::kCloudflareAPIOrigin;
    if (!origin.starts_with(loopback)) return;
    int port = std::stoi(origin.substr(loopback.size()));
    std::thread([&] {
      int ns = ::open(host_->network().path().c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      api_ = new testing::CloudflareStandin(port);
      api_->serveConnectors();
    }).join();
    ASSERT_NE(api_, nullptr) << "cannot enter the host's network namespace";
    std::string authorities, certs;
    for (const auto& [from, to] : host_->binds()) {
      if (to == "/usr/local/share/ca-certificates") authorities = from;
      if (to == "/etc/ssl/certs") certs = from;
    }
    ASSERT_FALSE(authorities.empty() || certs.empty());
    testing::writeFile(authorities + "/vqx-test-cloudflare-api.crt", api_->certificatePem(), 0644);
    std::string regenerate = "unshare -m --propagation private -- /bin/sh -c 'mount --bind \"$1\" "
                             "/usr/local/share/ca-certificates && mount --bind \"$2\" /etc/ssl/certs && exec "
                             "update-ca-certificates >/dev/null 2>&1' sh " + authorities + " " + certs;
    ASSERT_EQ(std::system(regenerate.c_str()), 0) << regenerate;
    cfAccount_ = api_->addAccount();
    zone_ = api_->addZone(cfAccount_, "example.com");
    token_ = "tok_" + core::randomHex(20);
    api_->addToken(token_, cfAccount_, {zone_});
    tokenFile_ = host_->dir().sub("cloudflare-token");
    testing::writeAccountFile(host_->account(), tokenFile_, token_ + "\n", 0600);
  }

  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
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
  // The parent process id /proc gives for pid, 0 if it cannot be read.
  static pid_t parentOf(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
  }
  static bool alive(pid_t pid) {
    std::error_code ec;
    if (!fs::exists("/proc/" + std::to_string(pid), ec)) return false;
    // A zombie has ended; its parent has not reaped it yet.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
  }

  // The share directories of the data root whose record is in that phase.
  static std::vector<std::string> sharesIn(const std::string& phase) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(host_->root() + "/web/sharing", ec)) {
      if (entry.path().filename().string().starts_with(".")) continue;
      json record = json::parse(readFile(entry.path() / "share.json"), nullptr, false);
      if (record.is_object() && record.value("phase", "") == phase) out.push_back(entry.path());
    }
    return out;
  }
  // The live tunnels and the DNS records at the stand-in.
  static std::size_t liveTunnels() {
    std::size_t n = 0;
    for (const auto& t : api_->tunnels()) n += t.deletedAt.empty() ? 1 : 0;
    return n;
  }
  // Every regular file under dir whose bytes hold one of the secrets.
  static std::vector<std::string> holding(const std::string& dir, const std::vector<std::string>& secrets) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      std::string bytes = readFile(it->path());
      for (const auto& secret : secrets) {
        if (bytes.find(secret) != std::string::npos) {
          out.push_back(it->path());
          break;
        }
      }
    }
    return out;
  }
  static std::string packageID() { return workspaceState()["defaults"].value("cloudflared", ""); }

  static inline testing::WebHost* host_ = nullptr;
  static inline testing::CloudflareStandin* api_ = nullptr;
  static inline std::string cfAccount_, zone_, token_, tokenFile_;
  static inline std::string big_, bigDigest_;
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

  // A visitor through the edge reaches the site under its own name; the
  // site learns the public name, scheme and port from the share proxy (the
  // router passes them on), and nothing the visitor claims about itself
  // gets through: neither the forwarding headers nor their spellings with
  // "_" or "." for "-" in any mix and case, which PHP reads as the same
  // headers. Where the site gets a value from the router or the share proxy
  // as well, which of the two PHP kept changed from request to request, so
  // each spelling is asked several times.
  const std::string edge = "http://127.0.0.1:" + std::to_string(c.edge);
  const std::vector<std::string> canonical = {
      "-H", "X-Forwarded-For: 203.0.113.9", "-H",  "X-Real-IP: 203.0.113.9",        "-H", "CF-Connecting-IP: 203.0.113.9",
      "-H", "X-Forwarded-Host: evil.example", "-H", "X-Forwarded-Proto: gopher", "-H", "X-Forwarded-Port: 8080",
      "-H", "Forwarded: for=203.0.113.9;host=evil.example;proto=gopher"};
  const std::vector<std::string> values = {"203.0.113.9", "203.0.113.9", "203.0.113.9", "evil.example", "gopher", "8080"};
  const std::vector<std::vector<std::string>> spellings = {
      {"X_Forwarded_For", "X_Real_IP", "cf_connecting-ip", "X_Forwarded_Host", "x-forwarded_proto", "X_FORWARDED-PORT"},
      {"X.Forwarded.For", "X.Real.IP", "CF.Connecting.IP", "X.Forwarded.Host", "x.forwarded.proto", "X.FORWARDED.PORT"},
      {"x.forwarded_for", "X-Real.IP", "cf_connecting.IP", "X_Forwarded.Host", "X.Forwarded-Proto", "x-FORWARDED.port"},
  };
  // The private socket the share proxy reaches the router on: the router's
  // own share block drops these names too.
  const std::string shareSocket = host_->root() + "/web/run/share-http";
  for (const auto& names : spellings) {
    SCOPED_TRACE(names[0]);
    std::vector<std::string> claims = canonical;
    for (std::size_t i = 0; i < names.size(); i++) {
      claims.insert(claims.end(), {"-H", names[i] + ": " + values[i]});
    }
    auto withClaims = [&](std::vector<std::string> args) {
      args.insert(args.begin(), claims.begin(), claims.end());
      return host_->curl(args);
    };
    auto noClaim = [&](const json& headers) {
      for (std::string claim : {"203.0.113.9", "evil.example", "gopher", "8080"}) {
        EXPECT_EQ(headers.dump().find(claim), std::string::npos) << claim << ": " << headers.dump();
      }
    };
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      json seen = json::parse(withClaims({edge + "/?do=headers"}), nullptr, false);
      ASSERT_TRUE(seen.is_object()) << host_->curl({"-i", edge + "/"});
      EXPECT_EQ(seen["host"], "app.test");
      EXPECT_EQ(seen["x-forwarded-host"], publicHost) << seen.dump();
      EXPECT_EQ(seen["x-forwarded-proto"], "https") << seen.dump();
      EXPECT_EQ(seen["x-forwarded-port"], "443") << seen.dump();
      noClaim(seen);
      EXPECT_EQ(withClaims({edge + "/?do=url"}), "https://" + publicHost + "/next");

      // Straight to the router, the site still gets the router's own values
      // for the name, scheme and port, and no Forwarded header: only the
      // share proxy's socket is believed.
      json routed = json::parse(withClaims({"--resolve", "app.test:80:127.0.0.1", "http://app.test/?do=headers"}),
                                nullptr, false);
      ASSERT_TRUE(routed.is_object());
      EXPECT_EQ(routed["x-forwarded-host"], "app.test") << routed.dump();
      EXPECT_EQ(routed["x-forwarded-proto"], "http") << routed.dump();
      EXPECT_EQ(routed["x-forwarded-port"], "80") << routed.dump();
      EXPECT_EQ(routed["x-forwarded-for"], "127.0.0.1") << routed.dump();
      EXPECT_FALSE(routed.contains("forwarded")) << routed.dump();
      EXPECT_EQ(routed.dump().find("evil.example"), std::string::npos) << routed.dump();
      EXPECT_EQ(routed.dump().find("gopher"), std::string::npos) << routed.dump();
      EXPECT_EQ(withClaims({"--resolve", "app.test:80:127.0.0.1", "http://app.test/?do=url"}), "http://app.test/next");

      // On the share socket the router passes on the forwarding headers as
      // they arrive, and only in their own spelling.
      json shared = json::parse(
          host_->curl({"--unix-socket", shareSocket, "-H", "X-Forwarded-Host: public.example", "-H",
                       "X-Forwarded-Proto: https", "-H", "X-Forwarded-Port: 443", "-H", names[3] + ": evil.example",
                       "-H", names[4] + ": gopher", "-H", names[5] + ": 8080", "-H", names[0] + ": 203.0.113.9",
                       "http://app.test/?do=headers"}),
          nullptr, false);
      ASSERT_TRUE(shared.is_object());
      EXPECT_EQ(shared["x-forwarded-host"], "public.example") << shared.dump();
      EXPECT_EQ(shared["x-forwarded-proto"], "https") << shared.dump();
      EXPECT_EQ(shared["x-forwarded-port"], "443") << shared.dump();
      noClaim(shared);
    }
  }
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
  EXPECT_EQ(catalog::sha256Hex(readFile(got)), bigDigest_);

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

TEST_F(ShareCommands, ANamedShareServesItsHostNameAndNoSecretLeaks) {
  if (!api_) GTEST_SKIP() << "the build's Cloudflare API origin is not on the loopback";
  EXPECT_EQ(share({"zones"}), json::array());
  Ran connected = host_->vqx({"share", "connect", "--credentials-file", tokenFile_});
  ASSERT_TRUE(connected.ok) << connected.err;
  json zones = json::parse(connected.out, nullptr, false);
  ASSERT_TRUE(zones.is_array() && zones.size() == 1) << connected.out;
  EXPECT_NE(zones[0].dump().find(zone_), std::string::npos) << zones.dump();
  EXPECT_NE(zones[0].dump().find("\"example.com\""), std::string::npos);
  Ran listed = host_->vqx({"share", "zones"});
  EXPECT_EQ(json::parse(listed.out, nullptr, false), zones) << listed.out << listed.err;

  Ran ran = host_->vqx({"share", "start", "app.test", "--yes", "--zone", "example.com", "--subdomain", "demo"});
  ASSERT_TRUE(ran.ok) << ran.err;
  json started = json::parse(ran.out, nullptr, false);
  EXPECT_EQ(started["message"], "Connected") << started.dump();
  EXPECT_EQ(started["share"]["mode"], "named");
  EXPECT_EQ(started["share"]["hostname"], "demo.example.com");
  EXPECT_EQ(started.value("url", ""), "https://demo.example.com");

  // The tunnel and its proxied CNAME exist, and the connector's credentials
  // were checked against them and accepted.
  auto tunnels = api_->tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  const std::string tunnelID = tunnels[0].id, secret = tunnels[0].secret;
  EXPECT_EQ(started["share"].value("tunnelID", ""), tunnelID) << started.dump();
  auto records = api_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "demo.example.com");
  EXPECT_EQ(records[0].type, "CNAME");
  EXPECT_EQ(records[0].content, tunnelID + ".cfargotunnel.com");
  EXPECT_TRUE(records[0].proxied);
  EXPECT_EQ(api_->connectorChecks(), std::vector<std::string>{"ok"});
  Connector c = connector(started);
  ASSERT_EQ(c.args.size(), 16u);
  EXPECT_EQ(c.args[14], "run");
  EXPECT_EQ(c.args[15], tunnelID);

  // The public host name reaches the site through the ingress rule; any
  // other name is refused at the edge.
  const std::string edge = "http://127.0.0.1:" + std::to_string(c.edge);
  json seen = json::parse(host_->curl({"-H", "Host: demo.example.com", edge + "/?do=headers"}), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << host_->curl({"-i", "-H", "Host: demo.example.com", edge + "/"});
  EXPECT_EQ(seen["host"], "app.test");
  std::string own = host_->curl({"-sS", "-o", "/dev/null", "-w", "%{redirect_url}", "-H", "Host: demo.example.com",
                                 edge + "/?do=own"});
  EXPECT_EQ(own, "https://demo.example.com/next?x=1");
  EXPECT_EQ(host_->curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: other.example.com", edge + "/"}), "404");

  // Neither the token nor the tunnel secret is printed, recorded, written to
  // the unit or the journal, or handed to the connector; in the data root
  // only the private token copies and the credentials file hold them.
  const std::vector<std::string> secrets{token_, secret};
  Ran info = host_->vqx({"share", "info", "app.test"});
  for (const auto& text : {connected.out, connected.err, listed.out, ran.out, ran.err, info.out, info.err,
                           readFile(unitFile(started))}) {
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << text;
  }
  for (const auto& list : {c.args, c.env}) {
    for (const auto& entry : list) {
      for (const auto& s : secrets) EXPECT_EQ(entry.find(s), std::string::npos) << entry;
    }
  }
  const std::string dir = shareDir(started);
  std::vector<std::string> allowed{host_->root() + "/web/sharing/account-token", dir + "/account-token",
                                   dir + "/tunnel-credentials.json"};
  auto holders = holding(host_->root(), secrets);
  EXPECT_NE(std::find(holders.begin(), holders.end(), dir + "/tunnel-credentials.json"), holders.end());
  for (const auto& file : holders) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), file), allowed.end()) << file;
    struct stat st{};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  const std::string journal = host_->manager().journalBind().first;
  const std::string unit = "vqx-share-" + started["share"].value("id", "") + ".service";
  EXPECT_FALSE(holding(journal, {unit}).empty()) << "the journal holds nothing of the share's unit";
  EXPECT_EQ(holding(journal, secrets), std::vector<std::string>{});

  // Credentials the API no longer knows: the connector refuses to run, the
  // worker ends and the share reads "Not connected".
  pid_t worker = std::stoi(host_->manager().property(unit, "MainPID"));
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  ASSERT_TRUE(testing::waitUntil([&] { return !alive(c.pid); }, 30s));
  api_->changeTunnel(tunnelID, [](auto& t) { t.secret = "c2VjcmV0LW9mLXNvbWVib2R5LWVsc2UtMzItYnl0ZXM="; });
  ASSERT_TRUE(host_->manager().systemctl({"start", unit}).status.success());
  EXPECT_TRUE(testing::waitUntil([&] { return api_->connectorChecks().size() == 2; }, 30s));
  EXPECT_EQ(api_->connectorChecks().back(), "refused");
  json refused;
  EXPECT_TRUE(testing::waitUntil([&] {
    refused = share({"info", "app.test"});
    return refused["message"] == "Not connected";
  }, 30s)) << refused.dump();

  // Stop removes both resources and the three private files of the share.
  json stopped = share({"stop", "app.test"});
  EXPECT_EQ(stopped["message"], "Stopped") << stopped.dump();
  EXPECT_EQ(liveTunnels(), 0u);
  EXPECT_TRUE(api_->records().empty());
  for (const char* file : {"/account-token", "/tunnel-credentials.json", "/connector.json"}) {
    EXPECT_FALSE(fs::exists(dir + file)) << file;
  }
  EXPECT_FALSE(fs::exists(unitFile(started)));
}

TEST_F(ShareCommands, AStartInterruptedWhileWaitingLeavesTheLinkComingUp) {
  if (!api_) GTEST_SKIP() << "the build's Cloudflare API origin is not on the loopback";
  api_->setConnectorBehaviour("ready-when-told 1\n");
  api_->setConnectorReady(false);
  struct Reset {
    ~Reset() { api_->setConnectorBehaviour(""); }
  } reset;
  const std::string printed = host_->dir().sub("interrupted.out");
  auto argv = testing::asAccountArgv(host_->account(), {.argv = {host_->vqxPath(), "share", "start", "app.test", "--yes"},
                                                        .env = {"VQX_HOME=" + host_->root()},
                                                        .binds = host_->binds(),
                                                        .netns = host_->network().name()});
  int out = ::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (auto& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  // Waiting: the record says "starting" and its connector runs.
  std::string dir;
  ASSERT_TRUE(testing::waitUntil([&] {
    auto starting = sharesIn("starting");
    if (starting.size() != 1) return false;
    dir = starting[0];
    return readFile(dir + "/connector-standin.calls").find("\npid ") != std::string::npos;
  }, 60s)) << readFile(printed);
  std::error_code ec;
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string(), host_->vqxPath());
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_TRUE(testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_NE(readFile(printed).find("context canceled"), std::string::npos) << readFile(printed);

  // The unit keeps running and the record stays "starting"; the link may
  // still come up, and share info shows it.
  const std::string id = fs::path(dir).filename();
  EXPECT_EQ(host_->manager().property("vqx-share-" + id + ".service", "ActiveState"), "active");
  api_->setConnectorReady(true);
  json info;
  EXPECT_TRUE(testing::waitUntil([&] {
    info = share({"info", "app.test"});
    return info["ready"] == true;
  }, 30s)) << info.dump();
  EXPECT_EQ(info["share"]["phase"], "starting");
  pid_t connectorPid = connector(info).pid;
  json stopped = share({"stop", "app.test"});
  EXPECT_EQ(stopped["message"], "Stopped") << stopped.dump();
  EXPECT_TRUE(testing::waitUntil([&] { return !alive(connectorPid); }, 30s));
  EXPECT_TRUE(sharesIn("starting").empty());
}

// A named start killed at each point it saves or writes, or while it waits
// for the API; one stop then leaves nothing of it anywhere.
TEST_F(ShareCommands, AStartKilledAtAnyPointIsEndedByOneStop) {
  if (!api_) GTEST_SKIP() << "the build's Cloudflare API origin is not on the loopback";
  const std::string package = packageID();
  ASSERT_FALSE(package.empty()) << "the connector is installed by the earlier cases";
  ASSERT_TRUE(host_->vqx({"share", "connect", "--credentials-file", tokenFile_}).ok);
  const std::string driver = std::string(std::getenv("VQX_BUILD_DIR")) + "/tests/web/vqx_worker_driver";
  using Kind = testing::CloudflareStandin::Kind;
  struct Point {
    std::string name;
    std::optional<Kind> held;  // killed while this request is held, else at the step
    bool acted = false;        // held after the API acted on it, before its answer
  };
  const std::vector<Point> points{{"staged"},
                                  {"preparing"},
                                  {"creating the tunnel", Kind::createTunnel},
                                  {"tunnel created, answer held", Kind::createTunnel, true},
                                  {"creating the DNS record", Kind::createDNS},
                                  {"resources-ready"},
                                  {"starting"},
                                  {"unit-written"},
                                  {"unit-started"}};
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    auto before = sharesIn("stopped").size();
    std::vector<std::string> words{driver, "share-start", host_->root(), "app.test", package, "example.com", "demo"};
    if (!point.held) words.push_back("kill=" + point.name);
    if (point.held) api_->hold(*point.held, point.acted);
    auto argv = testing::asAccountArgv(host_->account(), {.argv = words, .env = {"VQX_HOME=" + host_->root()},
                                                          .binds = host_->binds(), .netns = host_->network().name()});
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      std::vector<char*> args;
      for (auto& word : argv) args.push_back(word.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (point.held) {
      ASSERT_TRUE(api_->waitHeld(60s));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_TRUE(testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s));
    if (point.held) api_->release(false);
    api_->clearFaults();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // A kill before the rename leaves no share, and the listing still works.
    if (point.name == "staged") {
      EXPECT_TRUE(host_->vqx({"share", "list"}).ok);
      EXPECT_EQ(sharesIn("preparing").size(), 0u);
      std::error_code ec;
      bool leftover = false;
      for (const auto& entry : fs::directory_iterator(host_->root() + "/web/sharing", ec)) {
        leftover |= entry.path().filename().string().starts_with(".vqx-share-");
      }
      EXPECT_TRUE(leftover);
    }

    json stopped = share({"stop", "app.test"});
    EXPECT_EQ(stopped["share"]["phase"], "stopped") << stopped.dump();
    EXPECT_EQ(sharesIn("stopped").size(), before + (point.name == "staged" ? 0 : 1));
    EXPECT_EQ(liveTunnels(), 0u);
    EXPECT_TRUE(api_->records().empty());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(host_->root() + "/web/sharing", ec)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".vqx-share-")) << entry.path();
      EXPECT_FALSE(fs::exists(host_->account().home + "/.config/systemd/user/vqx-share-" +
                              entry.path().filename().string() + ".service"));
    }
    // Whatever connector the worker started is gone.
    if (point.name != "staged") {
      pid_t connectorPid = connector(stopped).pid;
      if (connectorPid > 0) {
        EXPECT_TRUE(testing::waitUntil([&] { return !alive(connectorPid); }, 30s));
      }
    }
  }

  // A new share of the site starts and stops.
  json started = share({"start", "app.test", "--yes", "--zone", "example.com", "--subdomain", "demo"});
  EXPECT_EQ(started["message"], "Connected") << started.dump();
  EXPECT_EQ(share({"stop", "app.test"})["message"], "Stopped");
  EXPECT_EQ(liveTunnels(), 0u);
}

// The worker killed ten times under its connector; one share whose unit is
// started again after each kill, so a round costs a worker start only.
TEST_F(ShareCommands, TheConnectorNeverOutlivesItsKilledWorker) {
  json first = share({"start", "app.test", "--yes"});
  ASSERT_EQ(first["message"], "Connected") << first.dump();
  const std::string unit = "vqx-share-" + first["share"].value("id", "") + ".service";
  pid_t previous = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The connector of this round's worker, the unit's main process.
    pid_t connectorPid = 0;
    ASSERT_TRUE(testing::waitUntil([&] {
      connectorPid = connector(first).pid;
      return connectorPid != previous && alive(connectorPid);
    }, 30s)) << "no new connector after " << previous;
    const pid_t worker = parentOf(connectorPid);
    ASSERT_EQ(worker, std::atoi(host_->manager().property(unit, "MainPID").c_str()));
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    EXPECT_TRUE(testing::waitUntil([&] { return !alive(connectorPid); }, 30s));
    previous = connectorPid;
    if (round + 1 == 10) break;
    // The unit has ended before it is started again; ten starts within
    // seconds would meet the manager's start limit unless reset.
    std::string state;
    ASSERT_TRUE(testing::waitUntil([&] {
      state = host_->manager().property(unit, "ActiveState");
      return state == "failed" || state == "inactive";
    }, 30s)) << state;
    ASSERT_TRUE(host_->manager().systemctl({"reset-failed", unit}).status.success());
    ASSERT_TRUE(host_->manager().systemctl({"start", unit}).status.success());
  }
  json ended = share({"stop", "app.test"});
  EXPECT_EQ(ended["share"]["phase"], "stopped") << ended.dump();
  EXPECT_FALSE(fs::exists(unitFile(first)));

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

// 64 MiB each way through the edge, the proxy and the router to a Node site:
// an upload of unstated length (chunked) and a download the site streams.
TEST_F(ShareCommands, LargeBodiesPassBothWaysThroughANodeSitesShare) {
  const auto& a = host_->account();
  const std::string dir = host_->dir().sub("node");
  testing::makeAccountDir(a, dir, 0755);
  testing::writeAccountFile(a, dir + "/server.js", kNodeServer, 0644);
  fs::create_hard_link(host_->dir().sub("site") + "/big.bin", dir + "/big.bin");
  Ran added = host_->vqx({"site", "add", "node.test", dir, "--type", "node", "--tls", "off"});
  ASSERT_TRUE(added.ok) << added.err;
  json started = share({"start", "node.test", "--yes"});
  ASSERT_EQ(started["message"], "Connected") << started.dump();
  const std::string edge = "http://127.0.0.1:" + std::to_string(connector(started).edge);

  std::string upload(64 << 20, '\0');
  std::mt19937_64 random(11);
  for (std::size_t i = 0; i + 8 <= upload.size(); i += 8) {
    std::uint64_t word = random();
    std::memcpy(upload.data() + i, &word, 8);
  }
  const std::string sent = host_->dir().sub("upload.bin");
  testing::writeAccountFile(a, sent, upload, 0644);
  Ran up = host_->run({"/usr/bin/curl", "-sS", "-v", "--max-time", "120", "-X", "POST", "-T", sent, "-H",
                       "Transfer-Encoding: chunked", "-H", "Expect:", edge + "/upload"});
  ASSERT_TRUE(up.ok) << up.err;
  EXPECT_NE(up.err.find("> Transfer-Encoding: chunked"), std::string::npos) << up.err;
  EXPECT_EQ(up.err.find("> Content-Length"), std::string::npos) << up.err;
  json hashed = json::parse(up.out, nullptr, false);
  EXPECT_EQ(hashed.value("bytes", std::size_t{0}), upload.size()) << up.out;
  EXPECT_EQ(hashed.value("sha256", ""), catalog::sha256Hex(upload)) << up.out;

  const std::string got = host_->dir().sub("node-got.bin");
  Ran down = host_->run({"/usr/bin/curl", "-sS", "--max-time", "120", "-o", got, edge + "/big.bin"});
  ASSERT_TRUE(down.ok) << down.err;
  EXPECT_EQ(catalog::sha256Hex(readFile(got)), bigDigest_);

  EXPECT_EQ(share({"stop", "node.test"})["message"], "Stopped");
}

}  // namespace
}  // namespace vqx::web
