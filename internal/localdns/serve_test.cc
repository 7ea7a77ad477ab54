/*
 * Exercises serve end to end over loopback sockets, with raw messages built byte by byte and with
 * the dig program as an independent client. Responder runs serve in a background task, and its
 * constructor waits until a TCP query is answered, so a test body starts with a listening server.
 * Cancelling the context makes serve return, and its Status reaches the test through a future.
 * Many checks rest on sizes: an answered A query comes back as the query plus 16 bytes, and TCP
 * puts a two-byte length in front.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/localdns/responder.h"
#include "tests/support/ports.h"
#include "tests/support/wait.h"

namespace vqx::localdns {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A 12-byte header (ID 0x1234, recursion desired, one question), the label behind its length byte,
// then "test", the root, type A and class IN. The explicit lengths 12 and 10 are needed because
// both literals contain zero bytes, where a plain C string would end. With "shop" the message is
// 12 + 1 + 4 + 10 = 27 bytes.
std::string aQuery(const std::string& label = "shop") {
  std::string m("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  m.push_back(static_cast<char>(label.size()));
  m += label;
  m += std::string("\x04test\x00\x00\x01\x00\x01", 10);
  return m;
}

// connect succeeds once the kernel has completed the handshake, so the responder may not have
// accepted the connection yet when this returns.
core::UniqueFd connected(int port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto sa = loopback(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << core::errnoText(errno);
  return fd;
}

// Everything the peer sends until it closes, waiting at most limit.
std::string readToClose(int fd, std::chrono::milliseconds limit = 10s) {
  std::string out;
  // One deadline covers the whole read: the time left is worked out again before each poll, so a
  // peer that trickles bytes cannot prolong it.
  auto until = std::chrono::steady_clock::now() + vqx::testing::allowFor(limit);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The marker keeps a timeout apart from a close, so a comparison with "" or with an exact size
    // fails when the peer kept the connection open.
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out + "<still open>";
    char buf[1024];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as a close too, since a peer that closes with input still unread may reset
    // the connection.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The TCP length prefix, high byte first: 27 bytes give 0x00 0x1b, 512 bytes give 0x02 0x00.
std::string framed(const std::string& m) {
  return std::string{static_cast<char>(m.size() >> 8), static_cast<char>(m.size() & 0xff)} + m;
}

// A responder on a loopback port of its own for one test.
class Responder {
 public:
  Responder() : port_(testing::freePort()) {
    auto c = core::Context::withCancel(core::Context::background());
    ctx_ = c.context;
    cancel_ = c.cancel;
    // The task reads ctx_ and port_ through this, so both must be set before it starts.
    result_ = std::async(std::launch::async, [this] { return serve(ctx_, address()); });
    // Ready once a TCP query gets its answer.
    EXPECT_TRUE(testing::waitUntil([&] {
      core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      auto sa = loopback(port_);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
      ::send(fd.get(), framed(aQuery()).data(), framed(aQuery()).size(), MSG_NOSIGNAL);
      // For "shop" 2 + 27 + 16 = 45 bytes. The 16 are one A record: name pointer 2, type 2, class
      // 2, TTL 4, length 2, address 4.
      return readToClose(fd.get()).size() == 2 + aQuery().size() + 16;
    }));
  }
  // A future from std::async waits for its task when destroyed, so serve has to be cancelled first
  // or a test that returns early would hang here.
  ~Responder() {
    if (result_.valid()) stop();
  }
  // To be called once: get leaves the future invalid, which is also how the destructor knows that
  // nothing is left to stop.
  Status stop() {
    cancel_();
    return result_.get();
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::future<Status>& result() { return result_; }

 private:
  int port_;
  core::Context ctx_ = core::Context::background();
  core::CancelFunc cancel_;
  std::future<Status> result_;
};

// A failure to run dig comes back as text, so it shows up as a missing expected string with the
// reason in the trace. The exit status is not looked at; the output alone is judged.
std::string dig(int port, std::vector<std::string> args) {
  std::vector<std::string> argv{"dig", "@127.0.0.1", "-p", std::to_string(port), "+time=5", "+tries=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  core::SpawnOptions o;
  o.argv = argv;
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"};
  core::RunOptions limits;
  limits.timeout = 30s;
  auto r = core::run(o, limits);
  if (!r) return "run dig: " + r.error().message;
  return r->out + r->err;
}

TEST(Serve, AnswersARealResolverClientOverUdpAndTcp) {
  Responder dns;
  // Each expected string must occur somewhere in dig's output and no absent one may.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  // "shop.testing" shows that the zone is matched by whole label, not by leading characters. The
  // AAAA and MX cases keep "name exists, no such record" (NOERROR, no answers) apart from
  // NXDOMAIN.
  std::vector<Case> cases = {
      {{"shop.test", "A"},
       {"status: NOERROR", "flags: qr aa rd;", "shop.test.\t\t30\tIN\tA\t127.0.0.1", "ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0"},
       {" ra", "OPT PSEUDOSECTION"}},
      {{"+tcp", "a.b.shop.test", "A"}, {"status: NOERROR", "a.b.shop.test.\t\t30\tIN\tA\t127.0.0.1"}, {}},
      {{"+bufsize=1232", "test", "A"}, {"status: NOERROR", "test.\t\t\t30\tIN\tA\t127.0.0.1"}, {"OPT PSEUDOSECTION"}},
      {{"SHOP.TEST", "A"}, {";SHOP.TEST.\t\t\tIN\tA", "SHOP.TEST.\t\t30\tIN\tA\t127.0.0.1"}, {}},
      {{"+norecurse", "shop.test", "AAAA"}, {"status: NOERROR", "flags: qr aa;", "ANSWER: 0, AUTHORITY: 0"}, {}},
      {{"+tcp", "shop.test", "MX"}, {"status: NOERROR", "ANSWER: 0"}, {}},
      {{"example.com", "A"}, {"status: NXDOMAIN", ";example.com.", "ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0"}, {}},
      {{"shop.testing", "A"}, {"status: NXDOMAIN"}, {}},
      {{"-c", "CH", "shop.test", "A"}, {"status: NOTIMP", "QUERY: 1"}, {}},
      // The reply always carries opcode 0, which dig reports and then drops.
      {{"+opcode=2", "+time=1", "shop.test", "A"}, {"Opcode mismatch: expected STATUS, got QUERY"}, {}},
  };
  for (const auto& c : cases) {
    auto out = dig(dns.port(), c.args);
    SCOPED_TRACE(out);
    for (const auto& e : c.expected) EXPECT_NE(out.find(e), std::string::npos) << "missing: " << e;
    for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << "present: " << a;
  }
  EXPECT_TRUE(dns.stop());
}

TEST(Serve, IgnoresWhatNeedsNoReplyOverUdpAndAnswersTheNext) {
  Responder dns;
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto sa = loopback(dns.port());
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // 600 bytes arrive as 513: too long, however the rest would read.
  std::string oversized = aQuery("big") + std::string(600 - aQuery("big").size(), '\0');
  // Byte 11 is the low byte of the additional-record count, so the header claims one more record
  // in the zero bytes behind the question.
  oversized[11] = 1;
  // Eleven bytes are one short of a DNS header.
  for (const auto& m : {oversized, aQuery().substr(0, 11)}) ::send(fd.get(), m.data(), m.size(), 0);
  ::send(fd.get(), aQuery("next").data(), aQuery("next").size(), 0);
  pollfd p{fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[600];
  auto n = ::recv(fd.get(), buf, sizeof buf, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(aQuery("next").size() + 16));
  // Byte 12 holds the label's length, so its text starts at 13. A reply to either earlier datagram
  // would have been read here first.
  EXPECT_EQ(std::string(buf + 13, 4), "next") << "the first reply answers the last datagram";
}

TEST(Serve, AnswersEverySenderOfABurstWithItsOwnQueries) {
  // Several clients send at once, each query interleaved with a datagram that
  // needs no reply, so the responder takes many in one go; every client must
  // get exactly its own answers, none lost, none crossed. All of it (72
  // datagrams) fits the responder's default receive buffer even when it is
  // not scheduled until the last is sent, so nothing is dropped by the kernel.
  Responder dns;
  constexpr int kClients = 3, kEach = 12;
  std::vector<core::UniqueFd> clients;
  auto sa = loopback(dns.port());
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(clients.back().get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  // Counting from 100 keeps the labels equally long, "c0q100" to "c2q111", so each reply is 12 + 1
  // + 6 + 10 + 16 = 45 bytes.
  auto label = [](int c, int i) { return "c" + std::to_string(c) + "q" + std::to_string(100 + i); };
  for (int i = 0; i < kEach; ++i) {
    for (int c = 0; c < kClients; ++c) {
      auto q = aQuery(label(c, i));
      ASSERT_EQ(::send(clients[c].get(), q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
      auto silent = q.substr(0, 11);
      ::send(clients[c].get(), silent.data(), silent.size(), 0);
    }
  }
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    std::vector<std::string> got;
    for (int i = 0; i < kEach; ++i) {
      pollfd p{clients[c].get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << "after " << i << " replies";
      char buf[600];
      auto n = ::recv(clients[c].get(), buf, sizeof buf, 0);
      ASSERT_EQ(n, static_cast<ssize_t>(aQuery(label(c, i)).size() + 16));
      // The label is cut out by its own length byte, read as unsigned so that a large value does
      // not turn negative.
      got.emplace_back(buf + 13, static_cast<std::size_t>(static_cast<unsigned char>(buf[12])));
    }
    std::vector<std::string> sent;
    for (int i = 0; i < kEach; ++i) sent.push_back(label(c, i));
    EXPECT_EQ(got, sent) << "each reply in the order of its query";
    pollfd p{clients[c].get(), POLLIN, 0};
    // A zero timeout only looks at what has already arrived, such as a reply to one of the 11-byte
    // datagrams.
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing more";
  }
}

TEST(Serve, ClosesTcpConnectionsWithOutOfRangeLengthsUnanswered) {
  Responder dns;
  // The accepted range is 12 to 512, so 11 and 513 are its nearest neighbours on either side.
  for (unsigned len : {10u, 11u, 513u, 600u}) {
    SCOPED_TRACE(len);
    auto fd = connected(dns.port());
    std::string prefix{static_cast<char>(len >> 8), static_cast<char>(len & 0xff)};
    std::string body = prefix + std::string(len, 'q');
    ::send(fd.get(), body.data(), body.size(), MSG_NOSIGNAL);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readToClose(fd.get()), "");
    // The bound lies below the two-second connection limit, so a close caused by that limit would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "closed at once, not by the deadline";
  }
  // 12 and 512 are read: a message of that size is answered (format error).
  for (unsigned len : {12u, 512u}) {
    auto fd = connected(dns.port());
    std::string m = aQuery();
    // At 12 only the header is left, announcing a question that is not there; at 512 the 27-byte
    // query is followed by 485 stray bytes.
    m.resize(len, 'z');
    auto f = framed(m);
    ::send(fd.get(), f.data(), f.size(), MSG_NOSIGNAL);
    auto reply = readToClose(fd.get());
    ASSERT_EQ(reply.size(), 14u) << len;
    // Two length bytes come first, so reply[5] is header byte 3, whose low four bits are the
    // response code; 1 is a format error.
    EXPECT_EQ(reply[5] & 0x0f, 1);
  }
}

TEST(Serve, GivesUpOnSilentOrSlowConnectionsAfterTwoSeconds) {
  Responder dns;
  auto silent = connected(dns.port());
  auto slow = connected(dns.port());
  auto start = std::chrono::steady_clock::now();
  auto f = framed(aQuery());
  ::send(slow.get(), f.data(), 5, MSG_NOSIGNAL);
  EXPECT_EQ(readToClose(silent.get()), "");
  auto silentAfter = std::chrono::steady_clock::now() - start;
  // More bytes do not extend the deadline: it covers the whole connection.
  ::send(slow.get(), f.data() + 5, 5, MSG_NOSIGNAL);
  EXPECT_EQ(readToClose(slow.get()), "");
  // The clock starts after both connects, so the responder's own two seconds may have begun
  // slightly earlier; 1900ms leaves room for that.
  EXPECT_GE(silentAfter, 1900ms);
  // The second piece goes out about two seconds in. If it restarted the limit, the close would
  // come at about four seconds and miss this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(Serve, TakesThirtyTwoConnectionsAndClosesTheNextUnread) {
  Responder dns;
  std::vector<core::UniqueFd> idle;
  // Connections are accepted in the order they were completed, so these 32 take their slots before
  // the extra one is looked at.
  for (int i = 0; i < 32; ++i) idle.push_back(connected(dns.port()));
  auto extra = connected(dns.port());
  auto f = framed(aQuery());
  ::send(extra.get(), f.data(), f.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readToClose(extra.get(), 1500ms), "") << "closed at once, without an answer";
  // The slots were held by live connections: the first still answers.
  ::send(idle.front().get(), f.data(), f.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readToClose(idle.front().get()).size(), f.size() + 16);
  // Once the idle ones give up, their slots are free again.
  EXPECT_TRUE(testing::waitUntil([&] {
    auto fd = connected(dns.port());
    ::send(fd.get(), f.data(), f.size(), MSG_NOSIGNAL);
    return readToClose(fd.get()).size() == f.size() + 16;
  }));
}

TEST(Serve, ReturnsABindFailureAfterClosingWhatWasOpen) {
  int port = testing::freePort();
  auto sa = loopback(port);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "udp taken" : "tcp taken");
    // Closed at the end of each round, which frees the port for the next socket type.
    core::UniqueFd taken(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(::listen(taken.get(), 1), 0);
    }
    // Runs on the test's own thread: with a context nobody cancels, it is the bind failure that
    // makes serve return.
    auto r = serve(core::Context::background(), "127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EADDRINUSE)) << r.error().message;
    if (type == SOCK_STREAM) {
      // The UDP socket bound first is closed again.
      core::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << core::errnoText(errno);
    }
  }
}

TEST(Serve, EndsWithoutErrorOnlyAfterEveryTaskHasFinished) {
  Responder dns;
  auto pending = connected(dns.port());
  auto f = framed(aQuery());
  ::send(pending.get(), f.data(), 3, MSG_NOSIGNAL);  // a connection task waiting for the rest
  // Stopping before the pending connection is accepted would leave no waiting task to test.
  ASSERT_TRUE(testing::waitUntil([&] {
    // The connection is accepted once a later one is answered.
    auto fd = connected(dns.port());
    ::send(fd.get(), f.data(), f.size(), MSG_NOSIGNAL);
    return readToClose(fd.get()).size() == f.size() + 16;
  }));
  EXPECT_TRUE(dns.stop());
  // serve has returned, so the pending connection's task has ended: closed.
  pollfd p{pending.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  char b;
  // Zero is an orderly end of stream; a reset would give -1 instead.
  EXPECT_EQ(::recv(pending.get(), &b, 1, MSG_DONTWAIT), 0);
  // And nothing listens any more.
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto sa = loopback(dns.port());
  EXPECT_NE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
}

}  // namespace
}  // namespace vqx::localdns
