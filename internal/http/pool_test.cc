/*
 * Checks the pool on its own and then under a real Client. The first tests put socket pairs in
 * directly and read the far ends to see what was closed; the later ones send requests to a test
 * server and compare the connections it accepted with those left idle. A client gets the pool
 * through its options, so a test that needs other limits or a manual clock replaces the fixture's
 * pool before building one.
 */
#include "internal/http/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/http/client.h"
#include "tests/support/context.h"
#include "tests/support/download_server.h"
#include "tests/support/tempdir.h"

namespace vqx::http {
namespace {

using vqx::testing::background;
using vqx::testing::DownloadServer;
using namespace std::chrono_literals;

// A manual clock for expiry.
struct FakeClock {
  // Shared between this struct and the functions clock() hands out, so advance() also moves the
  // time of a pool that already holds its clock.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::duration>> offset =
      std::make_shared<std::atomic<std::chrono::steady_clock::duration>>();
  ConnectionPool::Clock clock() const {
    return [o = offset] { return std::chrono::steady_clock::time_point{} + o->load(); };
  }
  // Load and store are two steps, so only one thread at a time may advance; readers may run
  // alongside.
  void advance(std::chrono::steady_clock::duration d) { *offset = offset->load() + d; }
};

// One end of a socket pair as a kept connection; the test holds the other
// end and sees the pool close a connection as end of file there.
struct Pair {
  // Closed by the connection made in kept(), not by ~Pair(). The number stays here afterwards,
  // only to be compared with fdOf().
  int ours = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
  bool closedByPool() const {
    pollfd p{peer, POLLIN, 0};
    char c;
    // Does not wait: an open, silent socket makes poll return 0. Data waiting makes recv return 1,
    // so only end of file, where recv returns 0, counts as closed.
    return ::poll(&p, 1, 0) == 1 && ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
  }
};

struct FakeConnection final : ConnectionPool::Idle {
  int socket;
  explicit FakeConnection(int s) : socket(s) {}
  ~FakeConnection() override { ::close(socket); }
  int fd() const override { return socket; }
};

// To be called once per Pair, because the result owns p.ours and a second one would close the same
// descriptor again.
std::unique_ptr<ConnectionPool::Idle> kept(const Pair& p) { return std::make_unique<FakeConnection>(p.ours); }

// Gives -1 for null, which equals no open descriptor, so a missing connection fails the comparison
// instead of being dereferenced.
int fdOf(const std::unique_ptr<ConnectionPool::Idle>& c) { return c ? c->fd() : -1; }

TEST(ConnectionPool, KeepsTheNewestWithinThePerHostAndTotalLimits) {
  ConnectionPool pool(PoolLimits{.maxIdle = 3, .maxIdlePerHost = 2});
  Pair a1, a2, a3, b1, b2;
  pool.put("a", kept(a1));
  pool.put("a", kept(a2));
  // Two entries for "a" already meet the limit of 2, so a3 is turned away and the older two stay.
  pool.put("a", kept(a3));
  EXPECT_TRUE(a3.closedByPool()) << "a host at its limit takes no more";
  EXPECT_FALSE(a1.closedByPool());
  pool.put("b", kept(b1));
  // The list grows to b2, b1, a2, a1, which is 4 against a total of 3, and a1 at the back is
  // dropped.
  pool.put("b", kept(b2));
  EXPECT_TRUE(a1.closedByPool()) << "over the total, the least recently returned goes";
  EXPECT_EQ(pool.idle(), 3u);

  auto first = pool.take("a");
  EXPECT_EQ(fdOf(first), a2.ours);
  EXPECT_EQ(pool.take("a"), nullptr);
  // The taken connection is a temporary and closes at the end of the statement; it does not return
  // to the pool.
  EXPECT_EQ(fdOf(pool.take("b")), b2.ours) << "most recently returned first";
  EXPECT_EQ(fdOf(pool.take("b")), b1.ours);
  EXPECT_EQ(pool.take("c"), nullptr);
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(ConnectionPool, ClosesExpiredAndHungUpConnections) {
  FakeClock clock;
  ConnectionPool pool(PoolLimits{}, clock.clock());
  EXPECT_EQ(pool.limits().maxIdle, 64u);
  EXPECT_EQ(pool.limits().maxIdlePerHost, 32u);
  EXPECT_EQ(pool.limits().idleTimeout, 60s);

  Pair young, old;
  pool.put("h", kept(old));
  clock.advance(30s);
  pool.put("h", kept(young));
  clock.advance(30s);
  // At 60 s the old entry has reached the timeout exactly, which is enough to expire it, while the
  // young one was added at 30 s and has half its time left.
  EXPECT_EQ(fdOf(pool.take("h")), young.ours) << "idle 30 s";
  EXPECT_TRUE(old.closedByPool()) << "idle 60 s: expired";

  // Expired connections of other hosts go too, on any use of the pool.
  Pair other;
  pool.put("x", kept(other));
  clock.advance(61s);
  EXPECT_EQ(pool.take("h"), nullptr);
  EXPECT_TRUE(other.closedByPool());

  // A connection whose server hung up, or wrote something unasked, is dead.
  Pair hungUp, chatty;
  pool.put("h", kept(hungUp));
  pool.put("h", kept(chatty));
  ::shutdown(hungUp.peer, SHUT_WR);
  ASSERT_EQ(::send(chatty.peer, "x", 1, 0), 1);
  // One call meets both entries, finds each readable and discards it, then reaches the end of the
  // list; hence null and an empty pool.
  EXPECT_EQ(pool.take("h"), nullptr);
  EXPECT_EQ(pool.idle(), 0u);
}

class PooledClientTest : public ::testing::Test {
 protected:
  vqx::testing::TempDir dir;
  // client() passes on whatever this points to at the time of the call, so replacing it later does
  // not affect clients already built.
  std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();

  void SetUp() override { vqx::testing::writeFile(dir.sub("a.txt"), "hello world"); }

  std::unique_ptr<DownloadServer> serve(bool https = false) {
    return std::make_unique<DownloadServer>(
        DownloadServer::Options{.root = dir.path(), .https = https, .keepAlive = true});
  }

  Client client(const DownloadServer& server) {
    Options opt;
    opt.pool = pool;
    opt.trustRoots = server.certificatePem();
    return Client(opt);
  }

  static Request get(std::string url) { return Request{"GET", std::move(url), {}, {}}; }
};

TEST_F(PooledClientTest, SequentialRequestsShareOneConnection) {
  for (bool https : {false, true}) {
    auto server = serve(https);
    Client c = client(*server);
    // The copy must use the same pool: it sends requests 1 and 3, the original 0, 2 and 4, and the
    // server still sees one connection.
    Client copy = c;
    for (int i = 0; i < 5; ++i) {
      auto res = (i % 2 ? copy : c).send(background(), get(server->url("a.txt")));
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->body, "hello world");
    }
    EXPECT_EQ(server->accepted(), 1) << "https " << https;
    EXPECT_EQ(server->totalHits(), 5);
    EXPECT_EQ(server->requests()[0].header("Connection"), std::nullopt);
    EXPECT_EQ(pool->idle(), 1u);
    server.reset();
    // The first round leaves one idle connection behind. In the same pool it would be counted with
    // the second round's and make idle() 2.
    pool = std::make_shared<ConnectionPool>();
  }
}

TEST_F(PooledClientTest, OnlyACompletelyReadResponseTheServerKeepsOpenLeavesItsConnection) {
  auto server = serve();
  server->setRule("/close", {.closeAfter = true});
  server->setRule("/unlimited", {.body = "until the end", .omitLength = true});
  server->setRule("/long", {.body = std::string(100000, 'x')});
  Client c = client(*server);
  struct Case {
    const char* name;
    std::function<void()> request;
    int newConnections;  // for this request and a plain one after it
  } cases[] = {
      {"plain", [&] { ASSERT_TRUE(c.send(background(), get(server->url("a.txt")))); }, 0},
      // Kept for good before the server's close could have been seen.
      {"server asks to close",
       [&] {
         ASSERT_TRUE(c.send(background(), get(server->url("close"))));
         EXPECT_EQ(pool->idle(), 0u);
       },
       1},
      {"body ends at close",
       [&] {
         ASSERT_TRUE(c.send(background(), get(server->url("unlimited"))));
         EXPECT_EQ(pool->idle(), 0u);
       },
       1},
      {"body left unread",
       [&] {
         // The stream is destroyed at the end of this lambda after at most 10 of 100000 bytes were
         // read. The rest would be taken for the next response, so the connection cannot be kept.
         auto s = c.open(background(), get(server->url("long")));
         ASSERT_TRUE(s);
         char buf[10];
         ASSERT_TRUE(s->read(buf, sizeof buf));
       },
       1},
      {"HEAD", [&] { ASSERT_TRUE(c.send(background(), Request{"HEAD", server->url("long"), {}, {}})); }, 0},
  };
  // Leaves one idle connection for the first case; the plain request after each case does so for
  // the next. A case that loses it therefore costs exactly one new connection.
  ASSERT_TRUE(c.send(background(), get(server->url("a.txt"))));
  for (const auto& k : cases) {
    int before = server->accepted();
    k.request();
    auto plain = c.send(background(), get(server->url("a.txt")));
    ASSERT_TRUE(plain) << k.name << ": " << plain.error().message;
    EXPECT_EQ(server->accepted() - before, k.newConnections) << k.name;
    EXPECT_EQ(pool->idle(), 1u) << k.name;
  }
}

TEST_F(PooledClientTest, HostsAreCappedApartAndInAll) {
  pool = std::make_shared<ConnectionPool>(PoolLimits{.maxIdle = 3, .maxIdlePerHost = 2});
  auto a = serve();
  auto b = serve();
  Client c = client(*a);
  // Three responses open at once need three connections; reading them to the
  // end offers all three back.
  auto together = [&](DownloadServer& s) {
    // Holds all three streams open before any is read; read one by one, they could share a single
    // connection.
    std::vector<Stream> open;
    for (int i = 0; i < 3; ++i) {
      auto st = c.open(background(), get(s.url("a.txt")));
      ASSERT_TRUE(st) << st.error().message;
      open.push_back(std::move(*st));
    }
    for (auto& st : open) EXPECT_EQ(st.readAll(), "hello world");
  };
  together(*a);
  EXPECT_EQ(a->accepted(), 3);
  EXPECT_EQ(pool->idle(), 2u) << "two kept for the host";
  together(*b);
  // The first connection from b fills the pool to 3, the second pushes out a's older one, and the
  // third is refused by the limit of 2 per host.
  EXPECT_EQ(pool->idle(), 3u) << "two for b, and a's older one closed";
  together(*a);
  // The three accepted earlier plus two: the one still kept serves one stream, and the other two
  // need new connections.
  EXPECT_EQ(a->accepted(), 5) << "one of a's connections was still kept";
  together(*b);
  EXPECT_EQ(b->accepted(), 5) << "one of b's was closed to keep a's newer ones";
}

TEST_F(PooledClientTest, IdleConnectionsExpire) {
  FakeClock clock;
  pool = std::make_shared<ConnectionPool>(PoolLimits{.idleTimeout = 60s}, clock.clock());
  auto server = serve();
  Client c = client(*server);
  ASSERT_TRUE(c.send(background(), get(server->url("a.txt"))));
  clock.advance(59s);
  // This use renews the idle time, which now counts from 59 s. The next request comes at 119 s,
  // exactly 60 s later, and finds the connection expired.
  ASSERT_TRUE(c.send(background(), get(server->url("a.txt"))));
  EXPECT_EQ(server->accepted(), 1);
  clock.advance(60s);
  ASSERT_TRUE(c.send(background(), get(server->url("a.txt"))));
  EXPECT_EQ(server->accepted(), 2);
}

TEST_F(PooledClientTest, AConnectionTheServerClosedIsReplaced) {
  auto server = serve();
  Client c = client(*server);
  ASSERT_TRUE(c.send(background(), get(server->url("a.txt"))));
  server->closeIdleConnections();
  // The close makes the idle socket readable, so take() discards it and the request starts on a
  // new connection.
  auto res = c.send(background(), get(server->url("a.txt")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(server->accepted(), 2);

  // The server gives up on the kept connection just as the request arrives:
  // repeatable methods go once more on a new connection, others fail.
  server->setRule("/race", {.body = "answered", .dropWhenReused = true});
  struct Case {
    std::string method;
    bool retried;
  } cases[] = {{"GET", true}, {"PUT", true}, {"DELETE", true}, {"POST", false}, {"PATCH", false}};
  for (const auto& k : cases) {
    // Puts a connection in the pool for the race to reuse, also after a failed POST has used up
    // the last one. The counts are read after it, so a connection opened here is not charged to
    // the case.
    ASSERT_TRUE(c.send(background(), get(server->url("a.txt"))));
    int hits = server->hits("/race");
    int before = server->accepted();
    auto r = c.send(background(), Request{k.method, server->url("race"), {}, "body"});
    EXPECT_EQ(static_cast<bool>(r), k.retried) << k.method;
    if (r) {
      EXPECT_EQ(r->body, "answered");
      EXPECT_EQ(server->requests().back().body, "body") << "sent again whole";
    } else {
      EXPECT_THAT(r.error().message, ::testing::HasSubstr("read response")) << k.method;
    }
    // A repeated request reaches the server twice, once on the reused connection and once on the
    // new one; a failed one arrives once and opens nothing.
    EXPECT_EQ(server->hits("/race") - hits, k.retried ? 2 : 1) << k.method;
    EXPECT_EQ(server->accepted() - before, k.retried ? 1 : 0) << k.method;
  }
}

TEST_F(PooledClientTest, ClientsThatTrustOtherAuthoritiesNeverShareAConnection) {
  auto server = serve(true);
  ASSERT_TRUE(client(*server).send(background(), get(server->url("a.txt"))));
  Options systemOnly;
  systemOnly.pool = pool;
  // Same pool and URL, but without the test server's root. Reusing the kept connection would skip
  // the handshake, and with it the certificate check that has to fail here.
  auto res = Client(systemOnly).send(background(), get(server->url("a.txt")));
  ASSERT_FALSE(res) << "the test server's certificate is not among the system's";
  EXPECT_THAT(res.error().message, ::testing::HasSubstr("certificate verify failed"));
  EXPECT_EQ(server->accepted(), 2);
  // The first client's connection is still kept, and the failed one was not added.
  EXPECT_EQ(pool->idle(), 1u);
}

TEST_F(PooledClientTest, ConcurrentCallersShareTheConnections) {
  auto server = serve(true);
  Client c = client(*server);
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto res = c.send(background(), get(server->url("a.txt")));
        if (res && res->body == "hello world") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kEach);
  // A thread uses one connection at a time, so 90 requests need at most 6.
  EXPECT_LE(server->accepted(), kThreads);
  // Six is below the default limits of 32 per host and 64 in all, so every connection opened is
  // still idle at the end.
  EXPECT_EQ(pool->idle(), static_cast<std::size_t>(server->accepted()));
}

}  // namespace
}  // namespace vqx::http
