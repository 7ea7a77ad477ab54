/*
 * Runs the readiness probes against scripted local servers and compares the exact error texts,
 * with an empty text for ready. The HTTP kinds talk to a DownloadServer whose rule is replaced for
 * each case, and the requests it kept are then checked for their authentication. Memcached talks
 * to ScriptedMemcached, which plays one conversation on a thread of its own, so tests call
 * received(), which joins that thread, before asking clientHungUp(). The Redis probe runs a shell
 * script as its client.
 */
#include "internal/control/probes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/catalog/sha256.h"
#include "internal/control/manager.h"
#include "internal/core/text.h"
#include "tests/support/result_text.h"
#include "tests/support/download_server.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::DownloadServer;

// Its 64 characters matter to the Memcached test, which expects a data length of 68 with the
// 4-byte prefix.
const std::string kProbePassword = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The default version is the one that the Meilisearch case answers with when it expects ready; the
// other HTTP kinds ignore it.
workspace::Service probedService(const std::string& kind, int port, const std::string& version = "1.11.3") {
  workspace::Service s;
  s.id = "0123456789abcdef0123456789abcdef";
  s.name = kind;
  s.kind = kind;
  s.version = version;
  s.port = port;
  return s;
}

using testing::message;

// A JSON array of exactly n bytes (n odd, at least 3).
std::string arrayOfLength(std::size_t n) {
  // Two bytes at first, two more each round, and one for the closing bracket: for n = 99 the loop
  // stops at 98.
  std::string body = "[0";
  while (body.size() + 1 < n) body += ",0";
  return body + "]";
}

TEST(HTTPProbe, AnswersOfEachKindAndOfTheTransport) {
  DownloadServer server;
  const int port = server.port();
  const std::string bucketList =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>vqx</ID></Owner><Buckets></Buckets>"
      "</ListAllMyBucketsResult>";
  struct Case {
    std::string name, kind;
    DownloadServer::Rule rule;
    std::string error;  // "" for ready
  };
  auto body = [](std::string b) {
    DownloadServer::Rule r;
    r.status = 200;
    r.body = std::move(b);
    return r;
  };
  // Gives a non-empty body, so that a probe that overlooked the status would fail with another
  // text.
  auto status = [](int code, std::string location = "") {
    DownloadServer::Rule r;
    r.status = code;
    r.location = std::move(location);
    r.body = "{}";
    return r;
  };
  // The expected text shows where this fails: a cut-off body that got as far as the JSON check
  // would be refused as an invalid Typesense response, while a failed read gives the general one.
  auto truncated = body(arrayOfLength(99));
  truncated.truncateAt = 10;
  // The size cases sit on both sides of the limit. kProbeBodyLimit - 1 is 1048575, an odd number
  // as arrayOfLength needs, and is accepted; the added space makes 1048576, which is refused
  // although the JSON is still valid. The mailpit case of 1048575 bytes gets past the size check
  // and fails only because an array is no object with messages. The 301 without Location is
  // refused for its status, not as a redirect.
  const std::vector<Case> cases = {
      {"minio bucket list", "minio", body(bucketList), ""},
      {"rustfs prefixed root", "rustfs", body("<s3:ListAllMyBucketsResult xmlns:s3=\"x\"/>"), ""},
      {"minio error document", "minio", body("<Error><Code>AccessDenied</Code></Error>"),
       "invalid S3 readiness response"},
      {"minio not XML", "minio", body("ListAllMyBucketsResult"), "invalid S3 readiness response"},
      {"redirect", "mailpit", status(302, "/elsewhere"), "service HTTP readiness check failed"},
      {"permanent redirect", "typesense", status(308, "http://127.0.0.1:1/"), "service HTTP readiness check failed"},
      {"3xx without location", "typesense", status(301), "service did not accept authenticated readiness request"},
      {"unauthorised", "meilisearch", status(401), "service did not accept authenticated readiness request"},
      {"empty body", "typesense", body(""), "empty service readiness response"},
      {"cut-off body", "typesense", truncated, "invalid service readiness response"},
      {"body at the limit", "typesense", body(arrayOfLength(kProbeBodyLimit - 1) + " "),
       "invalid service readiness response"},
      {"body one byte under the limit", "typesense", body(arrayOfLength(kProbeBodyLimit - 1)), ""},
      {"body one byte under the limit, checked", "mailpit", body(arrayOfLength(kProbeBodyLimit - 1)),
       "invalid Mailpit readiness response"},
      {"mailpit empty object", "mailpit", body("{}"), "invalid Mailpit readiness response"},
      {"mailpit null messages", "mailpit", body("{\"messages\":null}"), "invalid Mailpit readiness response"},
      {"mailpit messages object", "mailpit", body("{\"messages\":{}}"), "invalid Mailpit readiness response"},
      {"mailpit empty messages", "mailpit", body("{\"total\":0,\"messages\":[]}"), ""},
      {"typesense null", "typesense", body("null"), "invalid Typesense readiness response"},
      {"typesense object", "typesense", body("{}"), "invalid Typesense readiness response"},
      {"typesense empty array", "typesense", body("[]"), ""},
      {"meilisearch registered version", "meilisearch", body("{\"pkgVersion\":\"1.11.3\",\"commitSha\":\"x\"}"), ""},
      {"meilisearch other version", "meilisearch", body("{\"pkgVersion\":\"1.11.4\"}"),
       "Meilisearch runtime version differs"},
      {"meilisearch padded version", "meilisearch", body("{\"pkgVersion\":\"1.11.3 \"}"),
       "Meilisearch runtime version differs"},
      {"meilisearch not JSON", "meilisearch", body("1.11.3"), "Meilisearch runtime version differs"},
      {"meilisearch two values", "meilisearch", body("{\"pkgVersion\":\"1.11.3\"}{}"),
       "Meilisearch runtime version differs"},
  };
  const std::map<std::string, std::string> paths = {{"minio", "/"},
                                                    {"rustfs", "/"},
                                                    {"mailpit", "/api/v1/messages"},
                                                    {"typesense", "/collections"},
                                                    {"meilisearch", "/version"}};
  for (const auto& c : cases) {
    const std::string& path = paths.at(c.kind);
    server.setRule(path, c.rule);
    // Several cases share a path and the server keeps counting, so each is measured from its own
    // starting count. One more hit than that also shows that a failed probe does not try again by
    // itself.
    int before = server.hits(path);
    auto probed = probeEngineKind(core::Context::background(), kProbePassword, 4242, probedService(c.kind, port));
    EXPECT_EQ(message(probed), c.error) << c.name;
    EXPECT_EQ(server.hits(path), before + 1) << c.name;
  }
  // A refused redirect's target is never asked.
  EXPECT_EQ(server.hits("/elsewhere"), 0);

  // Each kind authenticated its own way; every request on a connection of its own.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(core::toLower(r.header("Connection").value_or("")), "close");
    if (r.target == "/api/v1/messages") {
      EXPECT_EQ(r.header("Authorization"), "Basic " + core::base64Encode("vqx:" + kProbePassword));
    } else if (r.target == "/collections") {
      EXPECT_EQ(r.header("X-TYPESENSE-API-KEY"), kProbePassword);
    } else if (r.target == "/version") {
      EXPECT_EQ(r.header("Authorization"), "Bearer " + kProbePassword);
    } else if (r.target == "/") {
      EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(port));
      EXPECT_EQ(r.header("X-Amz-Content-Sha256"), catalog::sha256Hex(""));
      EXPECT_TRUE(core::hasPrefix(r.header("Authorization").value_or(""), "AWS4-HMAC-SHA256 Credential=vqx/"));
      EXPECT_NE(r.header("Authorization").value_or("").find("/us-east-1/s3/aws4_request, "), std::string::npos);
    }
  }
}

// The proxy variables point to a port where no proxy is expected to answer, so a client that used
// them would fail the probe and leave the hit count at 0.
TEST(HTTPProbe, ProxySettingsOfTheDaemonAreNeverConsulted) {
  DownloadServer server;
  DownloadServer::Rule ready;
  ready.body = "[]";
  server.setRule("/collections", ready);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, "http://127.0.0.1:1", 1);
  ::setenv("no_proxy", "", 1);
  auto probed = probeEngineKind(core::Context::background(), kProbePassword, 1, probedService("typesense", server.port()));
  // Cleared before the checks, since the environment belongs to the whole process and later tests
  // would inherit it.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) ::unsetenv(name);
  EXPECT_EQ(message(probed), "");
  EXPECT_EQ(server.hits("/collections"), 1);
}

TEST(HTTPProbe, NoResponseAndOtherKinds) {
  DownloadServer server;
  const int port = server.port();
  server.stop();
  EXPECT_EQ(message(probeEngineKind(core::Context::background(), kProbePassword, 1, probedService("minio", port))),
            "service HTTP readiness check failed");

  DownloadServer live;
  // Cancelled before the call, so no request may reach the live server.
  auto ended = core::Context::withCancel(core::Context::background());
  ended.cancel();
  EXPECT_EQ(message(probeEngineKind(ended.context, kProbePassword, 1, probedService("mailpit", live.port()))),
            "service HTTP readiness check failed");
  EXPECT_EQ(live.totalHits(), 0);

  // These kinds are refused while the path is chosen, before any connection, so the hit count
  // stays 0.
  for (const char* kind : {"redis", "postgresql", "mysql", "mongodb", "unknown"}) {
    EXPECT_EQ(message(probeEngineKind(core::Context::background(), kProbePassword, 1, probedService(kind, live.port()))),
              "unsupported service readiness protocol")
        << kind;
  }
  EXPECT_EQ(live.totalHits(), 0);
}

// A listener that plays one scripted Memcached conversation per connection:
// it answers the authentication with authAnswer and, when that is
// "STORED\r\n", the stats request with statsAnswer, then waits for the
// client to hang up.
class ScriptedMemcached {
 public:
  // Binds to port 0, so the system picks a free port, and learns it with getsockname. The thread
  // starts last, when the fields it reads are set and the socket listens, so a client can connect
  // as soon as the constructor returns.
  ScriptedMemcached(std::string authAnswer, std::string statsAnswer)
      : auth_(std::move(authAnswer)), stats_(std::move(statsAnswer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down makes an accept that still waits fail, so serve returns and
  // the join ends even if no client ever came. The descriptor is closed only after the join, when
  // the thread no longer uses it.
  ~ScriptedMemcached() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Everything the client sent before the connection ended.
  std::string received() {
    // The join waits until serve is done and makes received_ readable without a lock.
    thread_.join();
    // An empty thread takes the place of the joined one, because the destructor joins again and a
    // thread that was already joined would make that throw.
    thread_ = std::thread([] {});
    return received_;
  }
  // Whether the client closed its end (rather than the listener giving up).
  bool clientHungUp() const { return hungUp_; }
  // Whether the client has asked for the statistics.
  bool askedForStats() const { return askedForStats_; }

 private:
  // Bytes beyond the needle stay in received_, and searched_ marks where the next search begins.
  // So when header and data arrive in one read, the second call finds its line end without
  // reading.
  bool readUntil(int c, const std::string& needle) {
    char buf[512];
    while (received_.find(needle, searched_) == std::string::npos) {
      auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    searched_ = received_.find(needle, searched_) + needle.size();
    return true;
  }
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // The authentication command is two lines: the set header and its data.
    if (readUntil(c, "\r\n") && readUntil(c, "\r\n")) {
      (void)::send(c, auth_.data(), auth_.size(), MSG_NOSIGNAL);
      // The client asks for statistics only after this exact answer; for any other the thread goes
      // straight to waiting for the close.
      if (auth_ == "STORED\r\n" && readUntil(c, "stats\r\n")) {
        // Set before the answer is sent, so that a test can act while the client waits for
        // statistics.
        askedForStats_ = true;
        (void)::send(c, stats_.data(), stats_.size(), MSG_NOSIGNAL);
      }
    }
    char buf[64];
    // Blocks until the client closes; a probe that kept its socket open would hold up received().
    while (::read(c, buf, sizeof buf) > 0) {
    }
    hungUp_ = true;
    ::close(c);
  }

  std::string auth_, stats_;
  int fd_ = -1;
  int port_ = 0;
  std::string received_;
  std::size_t searched_ = 0;
  std::atomic<bool> hungUp_{false};
  // Polled by another thread while serve runs, hence atomic.
  std::atomic<bool> askedForStats_{false};
  std::thread thread_;
};

std::string statLines(int n, const std::string& line) {
  std::string out;
  for (int i = 0; i < n; i++) out += line;
  return out;
}

TEST(MemcachedProbe, AuthenticatesAndChecksTheProcessIdentity) {
  struct Case {
    std::string name, auth, stats, error;
  };
  const std::string pid = "STAT pid 4242\r\n";
  // Some cases sit on the limits. The pid line, 254 statistics and END make 256 lines, the last
  // one that is read. The 16 KiB case has a 15-byte pid line and 200 lines of 102 bytes, 20415 in
  // all, so the bytes run out well before 256 lines. A right pid does not help when a later line
  // is no statistic or END comes too late.
  const std::vector<Case> cases = {
      {"ready", "STORED\r\n", "STAT uptime 3\r\n" + pid + "STAT threads 2\r\nEND\r\n", ""},
      {"authentication off", "ERROR\r\n", "", "Memcached authentication failed"},
      {"wrong password", "CLIENT_ERROR authentication failure\r\n", "", "Memcached authentication failed"},
      {"stored without its line end", "STORED\n", "", "Memcached authentication failed"},
      {"another process", "STORED\r\n", "STAT pid 4243\r\nEND\r\n", "Memcached process identity differs"},
      {"pid as a prefix", "STORED\r\n", "STAT pid 42420\r\nEND\r\n", "Memcached process identity differs"},
      {"no pid", "STORED\r\n", "STAT uptime 3\r\nEND\r\n", "Memcached process identity differs"},
      {"no END within 256 lines", "STORED\r\n", pid + statLines(300, "STAT x 1\r\n"),
       "Memcached process identity differs"},
      {"END as line 256", "STORED\r\n", pid + statLines(254, "STAT x 1\r\n") + "END\r\n", ""},
      {"a line that is no statistic", "STORED\r\n", pid + "ERROR\r\nEND\r\n", "Memcached process identity differs"},
      {"replies beyond 16 KiB", "STORED\r\n", pid + statLines(200, "STAT " + std::string(95, 'x') + "\r\n"),
       "read 127.0.0.1:PORT: unexpected end of file"},
  };
  for (const auto& c : cases) {
    ScriptedMemcached peer(c.auth, c.stats);
    auto probed = probeMemcached(core::Context::background(), peer.port(), kProbePassword, 4242);
    std::string want = c.error;
    // The port is known only once the peer listens, so the table holds a marker to replace.
    if (auto at = want.find("PORT"); at != std::string::npos) want.replace(at, 4, std::to_string(peer.port()));
    EXPECT_EQ(message(probed), want) << c.name;
    // Must come before clientHungUp: it joins the thread, after which the flag is final.
    auto sent = peer.received();
    EXPECT_TRUE(core::hasPrefix(sent, "set _vqx_auth 0 0 68\r\nvqx " + kProbePassword + "\r\n")) << c.name;
    EXPECT_TRUE(peer.clientHungUp()) << c.name;
  }
}

TEST(MemcachedProbe, ConnectionErrorsAndTheContextEndingArePassedOn) {
  int port;
  {
    ScriptedMemcached gone("STORED\r\n", "");
    // Once the listener is destroyed, connecting to its port is refused.
    port = gone.port();
  }
  auto refused = probeMemcached(core::Context::background(), port, kProbePassword, 1);
  EXPECT_EQ(message(refused), "dial 127.0.0.1:" + std::to_string(port) + ": connection refused");

  // A server that never answers the statistics: the probe returns when its
  // context ends and hangs up.
  ScriptedMemcached silent("STORED\r\n", "");
  auto probe = core::Context::withCancel(core::Context::background());
  // Cancels only after the client has asked for statistics. Sooner, the context could end during
  // authentication, which reports a failed authentication instead of the cancelled context.
  std::thread canceller([&] {
    EXPECT_TRUE(testing::waitUntil([&] { return silent.askedForStats(); }));
    probe.cancel();
  });
  auto cancelled = probeMemcached(probe.context, silent.port(), kProbePassword, 1);
  canceller.join();
  EXPECT_EQ(message(cancelled), "context canceled");
  silent.received();
  EXPECT_TRUE(silent.clientHungUp());
}

// Redis answers INFO with its pid as soon as it listens, also while it is
// still reading its data set (commands fail with LOADING then, and data that
// cannot be read ends the server only when the reading reaches it). The
// client stands in for redis-cli: the server section names pid 4242, the
// persistence section the loading flag written beside it.
TEST(RedisProbe, AServerStillLoadingItsDataIsNotReady) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.sub("bin").c_str(), 0700), 0);
  // The script refuses a wrong password, takes the wanted section from its last argument and reads
  // the loading flag from a file beside itself, which lets each case change the answer without a
  // new script.
  testing::writeFile(dir.sub("bin/redis-cli"),
                     "#!/bin/sh\n"
                     "[ \"$REDISCLI_AUTH\" = " + kProbePassword + " ] || exit 1\n"
                     "for a; do last=$a; done\n"
                     "case \"$last\" in\n"
                     "server) printf '# Server\\r\\nredis_version:7.0.15\\r\\nprocess_id:4242\\r\\n' ;;\n"
                     "persistence) printf '# Persistence\\r\\nloading:%s\\r\\n' \"$(cat \"$(dirname \"$0\")/loading\")\" ;;\n"
                     "*) exit 1 ;;\n"
                     "esac\n",
                     0700);
  catalog::Package package;
  package.executables["redis-cli"] = "bin/redis-cli";
  auto manager = Manager::create(dir.path());
  // Two runs of a shell script per probe can outlast the probe's own limit
  // on a busy machine; what is checked here is the answer, not the time.
  manager->options().probeLimit = vqx::testing::allowFor(30s);
  auto service = probedService("redis", 6379);
  // The first case has the right pid and still fails on the loading flag; the last has finished
  // loading and fails on the pid, 4243 against the reported 4242.
  struct Case {
    std::string loading;
    pid_t pid;
    std::string error;
  } cases[] = {
      {"1", 4242, "Redis is still loading its data"},
      {"0", 4242, ""},
      {"0", 4243, "Redis port belongs to another process"},
  };
  for (const auto& c : cases) {
    testing::writeFile(dir.sub("bin/loading"), c.loading + "\n");
    auto probed = manager->probe(core::Context::background(), dir.path(), kProbePassword, c.pid, service, package);
    EXPECT_EQ(message(probed), c.error) << "loading " << c.loading << ", pid " << c.pid;
  }
}

}  // namespace
}  // namespace vqx::control
