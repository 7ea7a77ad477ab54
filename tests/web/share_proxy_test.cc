// The share proxy in front of a stand-in site: nothing reaches the site
// without the private Host value, hostile forwarding headers are replaced,
// the site's own redirects and cookies move to the public host name, and
// bodies stream both ways (a chunked upload included).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/catalog/sha256.h"
#include "internal/core/text.h"
#include "internal/sharing/shares.h"
#include "internal/sharing/worker.h"
#include "tests/support/context.h"
#include "tests/support/download_server.h"
#include "tests/support/wait.h"

namespace vqx::sharing {
namespace {

using web::Site;

using namespace std::chrono_literals;
using testing::DownloadServer;

// The reserved top-level name .invalid never resolves in public DNS, so the value can only arrive
// in a Host header written on purpose.
const std::string kPrivate = std::string(32, '7') + ".invalid";
const std::string kPublic = "brave-otter-12." + std::string(kQuickTunnelDomain);

// Gives the hexadecimal size line of a chunk without prefix or line end: 1000 becomes "3e8". A
// 64-bit size needs at most 16 digits, so the buffer has room.
std::string chunkSize(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// What a raw client got back: status, the head as text, the body.
struct Raw {
  // Stays 0 when there was no connection or no complete head; head then describes what did arrive,
  // if a connection existed.
  int status = 0;
  std::string head, body;
};

// A connection to the proxy, or -1.
int proxyConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the request on the connection and reads until the proxy closes it;
// the connection is closed then.
Raw exchangeOn(int fd, const std::string& request) {
  // Takes over the descriptor and closes it. The request has to lead the proxy to close the
  // connection, as "Connection: close" does; otherwise the read loop would go on waiting. A
  // descriptor of -1 gives an empty result with status 0.
  Raw raw;
  if (fd < 0) return raw;
  for (std::size_t sent = 0; sent < request.size();) {
    // The proxy may answer and close before the whole request is sent, as with the oversized
    // header. MSG_NOSIGNAL turns the write into an error instead of a SIGPIPE that would end the
    // test process, and the answer is still read afterwards.
    auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string all;
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  // A status line is at least as long as "HTTP/1.1 200", which is 12 characters: the code starts
  // at offset 9, after "HTTP/1.1 ", and has three digits.
  if (end == std::string::npos || all.size() < 12) {
    raw.head = "no answer: " + std::to_string(all.size()) + " bytes, errno " + std::to_string(errno);
    return raw;
  }
  raw.status = std::atoi(all.substr(9, 3).c_str());
  raw.head = all.substr(0, end);
  // The body is kept exactly as sent; a chunked answer would still contain its chunk sizes.
  raw.body = all.substr(end + 4);
  return raw;
}

Raw proxyExchange(int port, const std::string& request) { return exchangeOn(proxyConnection(port), request); }

// A site on a loopback port that the proxy reaches as app.test over plain
// HTTP, and a running proxy in front of it.
class ShareProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    DownloadServer::Options options;
    options.keepAlive = true;
    // Each path plays one behaviour of a site: /echo shows the headers that arrived, three paths
    // redirect, /cookies sets cookies and /digest hashes the body it received.
    options.handler = [](const DownloadServer::Recorded& r) -> std::optional<DownloadServer::Rule> {
      // Without a question mark find() gives npos, and substr() then returns the whole target.
      std::string path = r.target.substr(0, r.target.find('?'));
      if (path == "/echo") {
        std::string body;
        // Names are put in lower case, one header per line, so that tests can search for "name:
        // value" whatever the case used on the wire.
        for (const auto& [n, v] : r.headers) body += core::toLower(n) + ": " + v + "\n";
        return DownloadServer::Rule{.status = 200, .body = body};
      }
      // Deliberately combines the http scheme with port 443, to show that the site's own name is
      // still recognised and that neither survives the rewrite.
      if (path == "/own") return DownloadServer::Rule{.status = 302, .location = "http://app.test:443/next?q=1#top", .body = ""};
      if (path == "/other") return DownloadServer::Rule{.status = 302, .location = "https://other.example/x", .body = ""};
      if (path == "/relative") return DownloadServer::Rule{.status = 302, .location = "/here", .body = ""};
      if (path == "/cookies") {
        return DownloadServer::Rule{.status = 200, .body = "ok",
                                    .headers = {{"Set-Cookie", "sid=abc; Domain=.app.test; Path=/; HttpOnly"},
                                                {"Set-Cookie", "bad cookie without a value"},
                                                {"Set-Cookie", "other=1; Domain=example.org"}}};
      }
      // Returning a hash lets a test confirm that a large upload arrived byte for byte without
      // sending it back.
      if (path == "/digest") return DownloadServer::Rule{.status = 200, .body = catalog::sha256Hex(r.body)};
      return std::nullopt;
    };
    site_ = std::make_unique<DownloadServer>(options);
    siteRecord_ = Site{.id = std::string(32, 'a'), .domain = "app.test", .kind = "static", .tls = "off", .enabled = true};
    start(site_->port());
  }
  void TearDown() override { stop(); }

  // Starts only the proxy, in front of a site that already runs, so a test can call stop() and
  // start() again with another bound and keep the site's recorded requests.
  void start(int sitePort, std::size_t maxConnections = kShareProxyConnections) {
    http::Options o;
    // The fixed address and port lead requests for app.test to the loopback site without a name
    // lookup.
    o.connectAddress = "127.0.0.1";
    o.connectPort = static_cast<std::uint16_t>(sitePort);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The port is zero at bind, so the system picks a free one and getsockname reports it. Since
    // the socket listens before the thread starts, an early connection waits in the queue instead
    // of being refused.
    ASSERT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_ = std::make_unique<ShareProxyServer>(maxConnections);
    // The client options are a local variable and are captured by value, because the thread runs
    // on after this function returns. The public host is passed as a function, so a later
    // setPublic() reaches the running proxy.
    thread_ = std::thread([this, o] {
      (void)server_->serve(listener_, shareProxy(kPrivate, [this] { return publicHost(); }, http::Client(o), siteRecord_,
                                                 testing::background()));
    });
  }
  // The thread uses both the server and the listener, so it is told to stop and joined before
  // either is released. A second call finds no server and does nothing, which lets TearDown follow
  // a test that stopped the proxy itself.
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    ::close(listener_);
    server_.reset();
  }
  // Called from the proxy while a test may be changing the name, so a copy is returned under the
  // lock.
  std::string publicHost() {
    std::lock_guard lock(mu_);
    return public_;
  }
  void setPublic(const std::string& host) {
    std::lock_guard lock(mu_);
    public_ = host;
  }
  // Extra headers must be complete lines, each ending in CRLF, because the Connection line follows
  // them directly.
  Raw get(const std::string& target, const std::string& host, const std::string& extra = "") {
    return proxyExchange(port_, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n");
  }

  std::unique_ptr<DownloadServer> site_;
  Site siteRecord_;
  std::unique_ptr<ShareProxyServer> server_;
  std::thread thread_;
  int listener_ = -1, port_ = 0;
  std::mutex mu_;
  std::string public_ = kPublic;
};

TEST_F(ShareProxy, RefusesEverythingWithoutThePrivateHost) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // 1100 * 1024 is 1,126,400 bytes, which is above the 1,048,576 bytes of 1 MiB even before the
  // other headers are counted.
  std::string big(1100 * 1024, 'x');
  std::vector<Case> cases = {
      {"site's own domain", "GET /echo HTTP/1.1\r\nHost: app.test\r\nConnection: close\r\n\r\n", 404,
       "404 page not found\n"},
      {"no host", "GET /echo HTTP/1.0\r\n\r\n", 404, "404 page not found\n"},
      {"private host with a port", "GET /echo HTTP/1.1\r\nHost: " + kPrivate + ":80\r\nConnection: close\r\n\r\n", 404,
       "404 page not found\n"},
      {"absolute form naming the private host",
       "GET http://" + kPrivate + "/echo HTTP/1.1\r\nHost: " + kPrivate + "\r\nConnection: close\r\n\r\n", 400,
       "Unsupported request.\n"},
      {"CONNECT", "CONNECT " + kPrivate + ":443 HTTP/1.1\r\nHost: " + kPrivate + "\r\n\r\n", 400,
       "Unsupported request.\n"},
      {"headers over 1 MiB", "GET /echo HTTP/1.1\r\nHost: " + kPrivate + "\r\nX-Big: " + big + "\r\n\r\n", 431, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw = proxyExchange(port_, c.request);
    EXPECT_EQ(raw.status, c.status) << raw.head;
    // An empty expected body means that only the status is checked, as in the case of the
    // oversized headers.
    if (!c.body.empty()) {
      EXPECT_EQ(raw.body, c.body);
    }
  }
  // With no public name known yet, even the right private Host gets the same 404 as a wrong one.
  setPublic("");
  Raw early = get("/echo", kPrivate);
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(early.body, "404 page not found\n");
  EXPECT_EQ(site_->totalHits(), 0) << "no refused request reached the site";
}

TEST_F(ShareProxy, ForwardsWithOnlyTheProxysOwnForwardingHeaders) {
  // What a visitor claims, and the names that must not reach the site.
  // PHP reads "-", "_" and "." alike in any case, so each spelling of a
  // forwarding header would pass there for the header itself; a name with
  // any of them, or other punctuation, is dropped whatever it says.
  const std::vector<std::pair<std::string, std::string>> dropped = {
      {"Forwarded", "for=1.2.3.4"},
      {"X-Forwarded-For", "1.2.3.4"},
      {"X-Forwarded-Host", "evil.example"},
      {"X-Forwarded-Proto", "http"},
      {"X-Forwarded-Port", "8080"},
      {"X-Real-IP", "1.2.3.4"},
      {"CF-Connecting-IP", "1.2.3.4"},
      {"True-Client-IP", "1.2.3.4"},
      {"CF-Visitor", "{\"scheme\":\"http\"}"},
      {"X_Forwarded_For", "1.2.3.4"},
      {"x-forwarded_host", "evil.example"},
      {"X_FORWARDED-PROTO", "http"},
      {"X_Forwarded_Port", "8080"},
      {"X_Real_IP", "1.2.3.4"},
      {"CF_Connecting_IP", "1.2.3.4"},
      {"True_Client-IP", "1.2.3.4"},
      {"CF_Visitor", "{\"scheme\":\"http\"}"},
      {"X.Forwarded.For", "1.2.3.4"},
      {"x.forwarded.host", "evil.example"},
      {"X.FORWARDED.PROTO", "http"},
      {"X.Forwarded.Port", "8080"},
      {"X.Real.IP", "1.2.3.4"},
      {"CF.Connecting.IP", "1.2.3.4"},
      {"True.Client.IP", "1.2.3.4"},
      {"CF.Visitor", "{\"scheme\":\"http\"}"},
      {"X.Forwarded_For", "1.2.3.4"},
      {"x_forwarded.host", "evil.example"},
      {"X-Forwarded.Proto", "http"},
      {"x.FORWARDED-port", "8080"},
      {"X_Real.IP", "1.2.3.4"},
      {"cf.connecting_ip", "1.2.3.4"},
      {"X_Custom", "not a token name"},
      {"X.Custom", "not a token name"},
      {"X~Custom", "not a token name"},
  };
  // All refused names travel in one request together with two permitted ones, so the test also
  // shows that dropping headers does not take their neighbours along.
  std::string claims;
  for (const auto& [name, value] : dropped) claims += name + ": " + value + "\r\n";
  Raw raw = get("/echo?x=1", kPrivate, claims + "X-Custom: kept\r\nX-Custom-2: kept too\r\n");
  ASSERT_EQ(raw.status, 200) << raw.head;
  // The added newline lets the first header be found like the others. Searching for a newline
  // before the name also keeps "host:" from matching inside "x-forwarded-host:".
  const std::string seen = "\n" + raw.body;
  // The names the proxy sets arrive once, with its values (below).
  for (const auto& [name, value] : dropped) {
    std::string line = "\n" + core::toLower(name) + ":";
    std::size_t count = 0;
    for (auto at = seen.find(line); at != std::string::npos; at = seen.find(line, at + 1)) count++;
    // Only the hyphenated spellings of these three are set by the proxy. The same names written
    // with "_" or "." must be absent, as must x-forwarded-for in any spelling.
    bool set = line == "\nx-forwarded-host:" || line == "\nx-forwarded-proto:" || line == "\nx-forwarded-port:";
    EXPECT_EQ(count, set ? 1u : 0u) << name << "\n" << raw.body;
  }
  // Looks for the claimed values themselves, in case one survived under another name. The quote
  // after http belongs to the CF-Visitor value; plain "http" would also match the proxy's own
  // "https".
  for (std::string gone : {"evil.example", "8080", "1.2.3.4", "http\"", "not a token"}) {
    EXPECT_EQ(raw.body.find(gone), std::string::npos) << gone << "\n" << raw.body;
  }
  for (std::string kept : {std::string("host: app.test\n"), "x-forwarded-host: " + kPublic + "\n", std::string("x-forwarded-proto: https\n"),
                           std::string("x-forwarded-port: 443\n"), std::string("x-custom: kept\n"),
                           std::string("x-custom-2: kept too\n")}) {
    EXPECT_NE(seen.find("\n" + kept), std::string::npos) << kept << "\n" << raw.body;
  }
  ASSERT_EQ(site_->requests().size(), 1u);
  EXPECT_EQ(site_->requests()[0].target, "/echo?x=1");
}

TEST_F(ShareProxy, MovesTheSitesOwnNamesToThePublicHost) {
  // "\r\nLocation: " is 12 characters, so the value starts at at + 12. The search for its end
  // starts at at + 2 to pass the line break already matched. If Location is the last header, no
  // end is found and substr() takes the rest of the head.
  auto location = [](const Raw& r) {
    auto at = r.head.find("\r\nLocation: ");
    return at == std::string::npos ? std::string() : r.head.substr(at + 12, r.head.find("\r\n", at + 2) - at - 12);
  };
  // The scheme becomes https and the port is dropped, while path, query and fragment stay as they
  // were.
  EXPECT_EQ(location(get("/own", kPrivate)), "https://" + kPublic + "/next?q=1#top");
  EXPECT_EQ(location(get("/other", kPrivate)), "https://other.example/x");
  EXPECT_EQ(location(get("/relative", kPrivate)), "/here");

  Raw cookies = get("/cookies", kPrivate);
  // The site sent Domain before Path, and here it comes after: the cookie is written anew and not
  // patched in place. One for a foreign domain keeps its Domain, and a line without a name and
  // value pair is left out.
  EXPECT_NE(cookies.head.find("Set-Cookie: sid=abc; Path=/; Domain=" + kPublic + "; HttpOnly"), std::string::npos)
      << cookies.head;
  EXPECT_NE(cookies.head.find("Set-Cookie: other=1; Domain=example.org"), std::string::npos) << cookies.head;
  EXPECT_EQ(cookies.head.find("bad cookie"), std::string::npos) << cookies.head;

  // The host matches in any case, and ports 80 and 443 count as the site itself. Port 8443, a user
  // part or a scheme other than http and https leaves the address unchanged.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"https://app.test/a?b#c", "https://" + kPublic + "/a?b#c"},
           {"http://APP.test:80/", "https://" + kPublic + "/"},
           {"http://app.test:8443/", "http://app.test:8443/"},
           {"https://user@app.test/", "https://user@app.test/"},
           {"ftp://app.test/", "ftp://app.test/"}}) {
    EXPECT_EQ(rewriteShareLocation(in, "app.test", kPublic), out) << in;
  }
}

TEST_F(ShareProxy, StreamsChunkedUploadsAndAnswersWithoutTheSite) {
  std::string body;
  // The lines add up to 31,890 bytes, which the loop below cuts into 31 chunks of 1000 bytes (size
  // "3e8") and a last one of 890 ("37a").
  for (int i = 0; i < 3000; ++i) body += "chunk " + std::to_string(i) + "\n";
  std::string request = "POST /digest HTTP/1.1\r\nHost: " + kPrivate +
                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    std::string part = body.substr(at, 1000);
    request += chunkSize(part.size()) + "\r\n" + part + "\r\n";
  }
  // A chunk of size zero marks the end of the body; without it the upload would count as
  // unfinished.
  request += "0\r\n\r\n";
  Raw raw = proxyExchange(port_, request);
  ASSERT_EQ(raw.status, 200) << raw.head;
  EXPECT_EQ(raw.body, catalog::sha256Hex(body));

  // The same body with a declared length must give the same hash, so both ways of framing an
  // upload are covered.
  Raw sized = proxyExchange(port_, "POST /digest HTTP/1.1\r\nHost: " + kPrivate + "\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(sized.body, catalog::sha256Hex(body)) << sized.head;

  // Only the site goes away here; the proxy keeps running and has to answer by itself.
  site_->stop();
  Raw down = get("/echo", kPrivate);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "The local site is unavailable.\n");
}

// Visitors decide how many connections arrive: past the bound, and when no
// thread can be started for one, a connection is answered busy while the
// proxy goes on serving.
TEST_F(ShareProxy, ConnectionsPastTheBoundOrWithoutAThreadAreAnsweredBusy) {
  const std::string request = "GET /echo HTTP/1.1\r\nHost: " + kPrivate + "\r\nConnection: close\r\n\r\n";
  const std::string busy = "The share is busy. Try again soon.\n";
  // The proxy from SetUp has the default bound, so it is replaced by one that takes four
  // connections at a time.
  stop();
  start(site_->port(), 4);
  // Four visitors that have not sent their requests yet take every place;
  // the proxy takes connections in the order they came.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(proxyConnection(port_));
    ASSERT_GE(held.back(), 0);
  }
  // Repeated to show that a refused connection neither takes a place nor frees one while the four
  // are held.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Raw refused = proxyExchange(port_, request);
    EXPECT_EQ(refused.status, 503) << refused.head;
    EXPECT_EQ(refused.body, busy);
  }
  // The held connections were accepted before the refusals, so each still gets its answer once its
  // request is sent.
  for (int fd : held) {
    Raw served = exchangeOn(fd, request);
    EXPECT_EQ(served.status, 200) << served.head;
  }
  // A visitor can see the connection close slightly before the proxy gives the place back, so the
  // request is retried until one is served.
  EXPECT_TRUE(testing::waitUntil([&] { return proxyExchange(port_, request).status == 200; }));

  // No thread to be had: an unprivileged account's process limit of one
  // process refuses every new thread of this process.
  ASSERT_NE(::geteuid(), 0u) << "a process limit binds only an unprivileged account";
  stop();
  // Has to come before the limit is lowered, because start() itself creates the proxy's thread.
  start(site_->port());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
  rlimit one = saved;
  // Only the soft limit is lowered. With the hard limit untouched, an unprivileged process may
  // raise the soft one back to its saved value.
  one.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &one), 0);
  // The answers are collected first and checked after the limit is restored, so the checks and the
  // rest of the process do not run under it.
  std::vector<Raw> burst;
  for (int i = 0; i < 8; ++i) burst.push_back(proxyExchange(port_, request));
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &saved), 0);
  for (const auto& refused : burst) {
    EXPECT_EQ(refused.status, 503) << refused.head;
    EXPECT_EQ(refused.body, busy);
  }
  // The same proxy serves again once threads can be created, so the refusals did not end its
  // accept loop.
  Raw served = proxyExchange(port_, request);
  EXPECT_EQ(served.status, 200) << served.head;
  // Four held visitors, the one successful retry and the last request make six. The site was not
  // restarted with the proxy, so its record covers the whole test.
  EXPECT_EQ(site_->requests().size(), 6u) << "only the served requests reached the site";
}

// A kept connection's answer leaves as its header and then its body: with
// Nagle's rule on, the body would wait for the visitor's delayed
// acknowledgement of the header on every request.
TEST(ShareProxyServer, TakesConnectionsWithoutNaglesDelay) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ShareProxyServer server;
  // -1 means that no connection has been handled yet and -2 that the option could not be read; any
  // other value is the option itself. It is atomic because the handler sets it away from the
  // test's thread.
  std::atomic<int> noDelay{-1};
  // serve() keeps its thread until stop() is called, so it runs beside the test. The handler only
  // reads the socket option and sends no answer.
  std::thread serving([&] {
    (void)server.serve(listener, [&](int fd) {
      int value = 0;
      socklen_t size = sizeof value;
      noDelay = ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 ? value : -2;
    });
  });
  int visitor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(visitor, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // connect() can succeed as soon as the connection is queued, before the server has accepted it,
  // so the test waits for the handler to run.
  EXPECT_TRUE(testing::waitUntil([&] { return noDelay != -1; }));
  EXPECT_EQ(noDelay, 1);
  ::close(visitor);
  // The serving thread refers to the listener, the server and noDelay, all locals of this test, so
  // it is joined before the listener is closed and they go out of scope.
  server.stop();
  serving.join();
  ::close(listener);
}

}  // namespace
}  // namespace vqx::sharing
