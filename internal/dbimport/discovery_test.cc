/*
 * Exercises discovery with real loopback sockets, a made-up /proc tree and a fake systemctl, so
 * that no database or database service has to be installed. The probe and scan tests start a
 * ScriptedListener, whose threads play the server's side with bytes built by the packet helpers,
 * and compare what is reported with the connections the listener counted. The unit tests feed text
 * listings through FakeSystemctl and check the recorded calls as well as the result. The last test
 * runs real programs from /usr/bin through readSystemctl. Many error messages are compared
 * literally, so rewording one in discovery means changing it here too.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/dbimport/discovery.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"

namespace vqx::dbimport {
namespace {

using namespace std::chrono_literals;

// A TCP listener of the test on a loopback address that serves each
// connection with the script, counting connections and keeping what each
// sent before the script returned.
// The probe tests listen on a loopback address of their own: other test
// programs running beside them dial 127.0.0.1, and one that reaches a port
// the kernel has just handed to these listeners would be counted as a probe.
constexpr const char* kProbeHost = "127.0.91.7";

// One thread accepts and one more per connection runs the script, so a silent connection does not
// hold up the next. Scripts can therefore run at the same time: what they share needs a lock, and
// what they capture must be declared before the listener, because the destructor waits for scripts
// still running.
class ScriptedListener {
 public:
  // Gets the connection and its number (0, 1, …); the connection is closed
  // when it returns.
  using Script = std::function<void(int fd, int index)>;

  // A failed setup is not thrown but kept for ok(), which a test asserts before it uses port().
  // The accept thread starts last, once the socket and the stop pipe it polls are set.
  ScriptedListener(Script script, const std::string& host = "127.0.0.1") : script_(std::move(script)) {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
      len = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, host.c_str(), &in->sin_addr);
      len = sizeof *in;
    }
    // The address still holds port 0 at the bind, so the kernel picks a free port; getsockname
    // then overwrites the same buffer with the chosen one, which the next line reads back in host
    // byte order.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    // The accept thread sleeps in poll without a time limit; a byte in this pipe is what wakes it
    // at destruction.
    if (::pipe2(stop_, O_CLOEXEC) != 0) ok_ = false;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedListener() {
    if (::write(stop_[1], "x", 1) < 0) ADD_FAILURE() << "cannot stop the listener";
    // The accept thread has to end first: it appends to connections_ without a lock, so the vector
    // may be walked only once nothing can be added. The loop below then blocks until each script
    // has returned.
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // The stop pipe is looked at before the socket, so a connection arriving during destruction
      // is not taken up.
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the script starts, so accepted() includes connections still being served; a
      // test can wait on it to learn that a probe has connected.
      int index = accepted_++;
      connections_.emplace_back([this, c, index] {
        script_(c, index);
        ::close(c);
      });
    }
  }
  Script script_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;
};

// MSG_NOSIGNAL matters because a probe may have hung up already: without it the send could raise
// SIGPIPE and end the test program. The result is dropped for the same reason.
void sendAll(int fd, const std::string& bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Reads and drops whatever arrives until the peer closes, at most the
// limit: a server that never answers.
void holdUntilClosed(int fd, std::chrono::milliseconds limit = 30s) {
  // One deadline for the whole call; bytes that arrive do not extend it, since the time left is
  // worked out anew before each poll.
  auto end = std::chrono::steady_clock::now() + vqx::testing::allowFor(limit);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char buf[256];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// Returns fewer than n bytes when the peer closes or sends nothing for five seconds, so a caller
// that cares has to compare the result. It does not read beyond n.
std::string readN(int fd, std::size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    auto r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Puts the four-byte MySQL header before the payload: the length in three bytes, lowest first,
// then the sequence number. The length leaves out the header itself, so a 15-byte payload gives 0f
// 00 00 and the sequence.
std::string mysqlPacket(unsigned char sequence, const std::string& payload) {
  std::string p;
  p += static_cast<char>(payload.size() & 0xff);
  p += static_cast<char>((payload.size() >> 8) & 0xff);
  p += static_cast<char>((payload.size() >> 16) & 0xff);
  p += static_cast<char>(sequence);
  return p + payload;
}

// The version ends at the first zero byte of the nine bytes after it; the explicit 9 keeps that
// zero, which would otherwise end the literal at once. For "8.4.3" the payload is 1 + 5 + 9 = 15
// bytes.
std::string greeting(const std::string& version, unsigned char protocol = 10, unsigned char sequence = 0) {
  return mysqlPacket(sequence, std::string(1, static_cast<char>(protocol)) + version + std::string("\0abcdefgh", 9));
}

// The length goes highest byte first and counts itself and the body but not the type byte, so a
// four-byte body gives 8. A negative override means this computed length is used.
std::string postgresMessage(char type, const std::string& body, int lengthOverride = -1) {
  std::uint32_t length = lengthOverride >= 0 ? static_cast<std::uint32_t>(lengthOverride) : body.size() + 4;
  std::string m(1, type);
  for (int shift : {24, 16, 8, 0}) m += static_cast<char>((length >> shift) & 0xff);
  return m + body;
}

// The exact startup message the probe must send. Its first four bytes are its own length, 0x53 =
// 83, followed by protocol version 3.0 and zero-terminated name and value pairs, with one more
// zero as the end. The size is passed explicitly because the text contains zeros.
const std::string kStartup("\0\0\0\x53\0\x03\0\0user\0vqx_discovery_probe\0database\0postgres\0application_name\0VQX discovery\0\0", 83);

DiscoveryLimits shortLimits() {
  DiscoveryLimits l;
  l.firstAttempt = 100ms;
  l.retryAttempt = 300ms;
  return l;
}

// Pins down which answers count. A MySQL version needs 1 to 127 bytes, without control characters
// or delete, though bytes above 0x7f pass. A PostgreSQL server is known by an authentication
// request of an accepted kind or by a fatal error that carries a code; asking for a password is
// proof enough, so no login is needed.
TEST(DatabaseProbe, GreetingsDecideTheKind) {
  struct Case {
    std::string name;
    std::string mysqlReply;   // what the first connection sends
    std::string postgresReply;  // what a second connection answers to the startup message
    // An empty kind means that nothing may be found. The PostgreSQL cases expect an empty version,
    // as the startup answer yields none.
    std::string kind, version;
  } cases[] = {
      {"mysql", greeting("8.4.3-log"), "", "mysql", "8.4.3-log"},
      {"mysql, 127-byte version", greeting(std::string(127, 'v')), "", "mysql", std::string(127, 'v')},
      {"mysql, non-ASCII version", greeting("8.4 \xc3\xa9t\xff"), "", "mysql", "8.4 \xc3\xa9t\xff"},
      {"protocol 9", greeting("8.4.3", 9), "", "", ""},
      {"sequence 1", greeting("8.4.3", 10, 1), "", "", ""},
      {"128-byte version", greeting(std::string(128, 'v')), "", "", ""},
      {"empty version", greeting(""), "", "", ""},
      {"control character", greeting("8.4\x01"), "", "", ""},
      {"delete character", greeting("8.4\x7f"), "", "", ""},
      {"payload too long", mysqlPacket(0, std::string(1, '\x0a') + std::string(4095, 'v')), "", "", ""},
      {"scram", "", postgresMessage('R', std::string("\0\0\0\x0a", 4) + "SCRAM-SHA-256" + std::string(2, '\0')),
       "postgresql", ""},
      {"trust", "", postgresMessage('R', std::string("\0\0\0\0", 4)), "postgresql", ""},
      {"md5", "", postgresMessage('R', std::string("\0\0\0\x05", 4) + "salt"), "postgresql", ""},
      {"fatal", "", postgresMessage('E', std::string("SFATAL\0VFATAL\0C28000\0Mno such role\0\0", 37)),
       "postgresql", ""},
      {"error not fatal", "", postgresMessage('E', std::string("SERROR\0C28000\0\0", 15)), "", ""},
      {"fatal without code", "", postgresMessage('E', std::string("SFATAL\0Mno\0\0", 12)), "", ""},
      {"kerberos", "", postgresMessage('R', std::string("\0\0\0\x02", 4)), "", ""},
      {"length 7", "", postgresMessage('R', std::string("\0\0\0", 3), 7), "", ""},
      {"length 8193", "", postgresMessage('R', std::string(8189, '\0'), 8193), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    // Written on a connection's thread and read by the test's, hence the lock. Both variables
    // stand before the server so that they outlive its threads.
    std::string startup;  // guarded by mu
    ScriptedListener server([&](int fd, int index) {
      if (index == 0) {
        // Servers that wait for the client first get no quicker answer
        // than the read limit; a wrong greeting keeps the table fast.
        sendAll(fd, c.mysqlReply.empty() ? std::string(5, '\0') : c.mysqlReply);
        // Returning closes the first connection, so the probe has to open a second one for the
        // PostgreSQL test.
        return;
      }
      auto got = readN(fd, 83);
      {
        std::lock_guard lock(mu);
        startup = got;
      }
      // An empty reply sends nothing and the connection stays open, so the cases with a bad MySQL
      // greeting make the probe's second test wait out its read limit. By then the startup message
      // has been stored.
      sendAll(fd, c.postgresReply);
      holdUntilClosed(fd, 2s);
    }, kProbeHost);
    ASSERT_TRUE(server.ok());
    auto outcome = probeImportDatabaseAttempt(core::Context::background(), kProbeHost, server.port(), testing::allowFor(500ms));
    EXPECT_EQ(outcome.found, !c.kind.empty());
    EXPECT_EQ(outcome.database.kind, c.kind);
    EXPECT_EQ(outcome.database.version, c.version);
    // Host and port are filled in even when nothing was found.
    EXPECT_EQ(outcome.database.host, kProbeHost);
    EXPECT_EQ(outcome.database.port, server.port());
    if (c.kind != "mysql") {
      // Anything that is not MySQL gets the PostgreSQL test on a new connection.
      EXPECT_EQ(server.accepted(), 2);
      std::lock_guard lock(mu);
      EXPECT_EQ(startup, kStartup);
    }
  }
}

TEST(DatabaseProbe, ASilentServerGetsOneRetryWithTheLongerLimit) {
  ScriptedListener silent([](int fd, int) { holdUntilClosed(fd); }, kProbeHost);
  ASSERT_TRUE(silent.ok());
  auto limits = shortLimits();
  auto started = core::Clock::now();
  auto outcome = probeImportDatabase(core::Context::background(), kProbeHost, silent.port(), limits);
  auto took = core::Clock::now() - started;
  EXPECT_FALSE(outcome.found);
  EXPECT_TRUE(outcome.timedOut);
  // Two tests per attempt, each waiting for its whole read limit.
  EXPECT_EQ(silent.accepted(), 4);
  // With the short limits that is 2 × 100 ms + 2 × 300 ms = 800 ms; a probe that gave up early
  // would come in below it.
  EXPECT_GE(took, 2 * limits.firstAttempt + 2 * limits.retryAttempt);

  // A wrong greeting is no time-out: no retry.
  ScriptedListener wrong([](int fd, int) { sendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n"); }, kProbeHost);
  ASSERT_TRUE(wrong.ok());
  // The reply fits neither protocol: read as a MySQL header its sequence number is 'P', and read
  // as a PostgreSQL message its type is 'H'. Two connections are therefore one attempt with both
  // tests.
  outcome = probeImportDatabase(core::Context::background(), kProbeHost, wrong.port(), limits);
  EXPECT_FALSE(outcome.found);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(wrong.accepted(), 2);
}

// Binds instead of only opening a socket, because a system can support IPv6 sockets and still have
// no ::1 address. Port 0 avoids a clash with a running server.
bool hasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(DatabaseScan, ReportsEachPortOnceInPortOrder) {
  ScriptedListener mysql([](int fd, int) { sendAll(fd, greeting("10.11.19-MariaDB")); });
  // The MySQL test sends nothing, so on the first connection readN waits until the probe gives up
  // and closes, and the reply goes nowhere. The second connection brings the 83 bytes and gets the
  // answer.
  ScriptedListener postgres([](int fd, int) {
    readN(fd, 83);
    sendAll(fd, postgresMessage('R', std::string("\0\0\0\x0a", 4)));
  });
  ASSERT_TRUE(mysql.ok() && postgres.ok());
  // The free port has no listener of this test and must leave no entry in the result.
  std::vector<int> ports = {mysql.port(), postgres.port(), testing::freePort()};
  std::optional<ScriptedListener> onlyV6;
  if (hasIPv6Loopback()) {
    onlyV6.emplace([](int fd, int) { sendAll(fd, greeting("8.4.3")); }, "::1");
    ASSERT_TRUE(onlyV6->ok());
    ports.push_back(onlyV6->port());
  }
  std::sort(ports.begin(), ports.end());
  auto found = scanImportDatabasePorts(core::Context::background(), ports, shortLimits());
  ASSERT_TRUE(found) << found.error().message;
  std::vector<std::string> got, want;
  for (const auto& d : *found) got.push_back(fmt::format("{} {} {} {}", d.kind, d.host, d.port, d.version));
  // The kernel hands out ports in no fixed order, so the expected list is built by walking the
  // sorted ports.
  for (int port : ports) {
    if (port == mysql.port()) want.push_back(fmt::format("mysql 127.0.0.1 {} 10.11.19-MariaDB", port));
    if (port == postgres.port()) want.push_back(fmt::format("postgresql 127.0.0.1 {} ", port));
    if (onlyV6 && port == onlyV6->port()) want.push_back(fmt::format("mysql ::1 {} 8.4.3", port));
  }
  EXPECT_EQ(got, want);
  // One connection shows that an answered greeting ends the work on that port: no PostgreSQL test,
  // no retry and no second address.
  EXPECT_EQ(mysql.accepted(), 1);
}

TEST(DatabaseScan, ABudgetThatRunsOutFailsEvenWithAnswers) {
  ScriptedListener mysql([](int fd, int) { sendAll(fd, greeting("8.4.3")); });
  ScriptedListener silent([](int fd, int) { holdUntilClosed(fd); });
  ASSERT_TRUE(mysql.ok() && silent.ok());
  auto limits = shortLimits();
  // The first attempt on the silent port takes 2 × 100 ms; the retry could then wait 60 s, so the
  // 400 ms budget ends in the middle of it, long after the MySQL server has answered.
  limits.retryAttempt = 60s;
  limits.scanBudget = 400ms;
  auto found = scanImportDatabasePorts(core::Context::background(), {mysql.port(), silent.port()}, limits);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message,
            "database discovery was incomplete; try again or import with an explicit --source-host and "
            "--source-port: context deadline exceeded");

  // The request's end releases a worker blocked in a read at once.
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  std::thread canceller([&, cancel = cancel] {
    // The count goes on from the scan above, which normally leaves three connections: two of the
    // first attempt and one of the retry. The fifth is then the second scan's PostgreSQL test, so
    // the worker is in the middle of a probe when the cancel comes.
    EXPECT_TRUE(testing::waitUntil([&] { return silent.accepted() >= 5; }));
    cancel();
  });
  // Long enough that the budget cannot be what ends this scan; the message must name the cancel
  // instead.
  limits.scanBudget = 60s;
  found = scanImportDatabasePorts(ctx, {silent.port()}, limits);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // thread not yet joined would terminate the program.
  canceller.join();
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message.ends_with(": context canceled")) << found.error().message;
}

// One row as the kernel prints it: the local address and port in hexadecimal, and the state, where
// 0A means listening. Port 20000 is written 4E20.
std::string tcpLine(int slot, const std::string& local, const std::string& state) {
  return fmt::format("  {:3}: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000  1000        0 {} 1 "
                     "0000000000000000 100 0 0 10 0\n",
                     slot, local, state, 10000 + slot);
}

TEST(DatabaseCandidates, ListeningPortsOfBothTablesLowestFirst) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.sub("proc/net"));
  std::string tcp = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // 200 listeners on 20000…20199, listed from the highest.
  for (int i = 199; i >= 0; --i) tcp += tcpLine(i, fmt::format("0100007F:{:04X}", 20000 + i), "0A");
  // The rows from here to port 21 must each be refused. Those with a readable port use numbers
  // below 3306, so one taken by mistake would show up in the first six ports checked below.
  tcp += tcpLine(300, "0100007F:0050", "01");          // established, not listening
  tcp += tcpLine(301, "0100007F:0051:00", "0A");       // three parts
  tcp += tcpLine(302, "0100007F:0000", "0A");          // port 0
  tcp += tcpLine(303, "0100007F:ZZ", "0A");            // not hexadecimal
  tcp += "   9: 0100007F:0016 00000000:0000 0A 1 2 3 4 5\n";  // nine fields only
  tcp += tcpLine(304, "0100007F:0015", "0a");          // lower-case state
  tcp += tcpLine(305, "0100007F:0017", "0A");          // port 23
  testing::writeFile(dir.sub("proc/net/tcp"), tcp);
  std::string tcp6 = tcpLine(0, "00000000000000000000000001000000:0019", "0A");  // 25
  // An overlong line ends the reading of this table, but port 25, read before it, is kept.
  tcp6 += std::string(70000, 'x') + "\n";
  tcp6 += tcpLine(1, "00000000000000000000000001000000:001A", "0A");  // after the long line: not read
  testing::writeFile(dir.sub("proc/net/tcp6"), tcp6);
  auto ports = importCandidatePorts(dir.sub("proc"));
  ASSERT_EQ(ports.size(), 128u);
  std::vector<int> head(ports.begin(), ports.begin() + 6);
  EXPECT_EQ(head, (std::vector<int>{23, 25, 3306, 3307, 5432, 5433}));
  EXPECT_EQ(ports[6], 20000);
  // Six ports come before the 20000s, which leaves 128 − 6 = 122 of them: 20000 to 20121. The rows
  // were listed from the highest, so cutting before sorting would have kept the wrong ones.
  EXPECT_EQ(ports.back(), 20000 + 121);

  // Unreadable tables leave the four defaults.
  EXPECT_EQ(importCandidatePorts(dir.sub("missing")), (std::vector<int>{3306, 3307, 5432, 5433}));
}

// A runner that answers the two listings and one show per unit from a table.
struct FakeSystemctl {
  std::string unitFiles, units;
  std::map<std::string, std::string> shows;
  std::vector<std::vector<std::string>> calls;
  // The runner keeps a pointer to this object, which must outlive it and stay in place.
  CommandRunner runner() {
    return [this](const core::Context&, const std::vector<std::string>& args) -> Result<std::string> {
      calls.push_back(args);
      // The listings carry five flags before their command and show carries two, hence the
      // different positions. A call of another shape fails, so a changed command line is noticed.
      if (args.size() > 5 && args[5] == "list-unit-files") return unitFiles;
      if (args.size() > 5 && args[5] == "list-units") return units;
      if (args.size() == 5 && args[2] == "show") {
        if (auto it = shows.find(args[3]); it != shows.end()) return it->second;
        // A unit without an entry in shows counts as not loaded, so a test has to add each unit it
        // expects to see reported.
        return std::string("Id=" + args[3] + "\nLoadState=not-found\nActiveState=inactive\nSubState=dead\n");
      }
      return core::fail("unexpected systemctl call");
    };
  }
};

// The Id can differ from the name asked for; that is how a test makes an alias.
std::string show(const std::string& id, const std::string& active = "inactive", const std::string& sub = "dead",
                 const std::string& load = "loaded") {
  return "Id=" + id + "\nLoadState=" + load + "\nActiveState=" + active + "\nSubState=" + sub + "\n";
}

TEST(DatabaseUnits, InstalledUnitsByNameWithTheirKindAndGuidance) {
  FakeSystemctl s;
  s.unitFiles = "mysqld.service disabled enabled\nmariadb.service enabled enabled\npostgresql@.service static -\n"
                "postgresql@15-main.service enabled enabled\nmysql.service alias -\nredis.service enabled enabled\n"
                "mariadb-extra.service enabled enabled\n";
  s.units = "postgresql.service loaded active exited PostgreSQL RDBMS\nmysql-ghost.service not-found inactive dead x\n";
  s.shows["mysqld.service"] = show("mysqld.service", "active", "running");
  s.shows["mariadb.service"] = show("mariadb.service", "failed", "failed");
  // Asked for mysql.service, systemctl answers with the Id mariadb.service, so this name must not
  // add a second entry for the same unit.
  s.shows["mysql.service"] = show("mariadb.service");  // an alias
  s.shows["postgresql.service"] = show("postgresql.service", "active", "exited");
  s.shows["postgresql@15-main.service"] = show("postgresql@15-main.service", "activating", "start-pre");
  auto units = installedDatabaseUnits(core::Context::background(), s.runner());
  ASSERT_TRUE(units) << units.error().message;
  std::vector<std::string> got;
  for (const auto& u : *units) got.push_back(u.unit + " " + u.kind + " " + u.activeState + "/" + u.subState);
  EXPECT_EQ(got, (std::vector<std::string>{"mariadb.service mariadb failed/failed",
                                           "mysqld.service mysql active/running",
                                           "postgresql.service postgresql active/exited",
                                           "postgresql@15-main.service postgresql activating/start-pre"}));
  ASSERT_GE(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[0], (std::vector<std::string>{"--system", "--no-pager", "--no-legend", "--plain", "--all",
                                                   "list-unit-files", "mysql*.service", "mysqld*.service",
                                                   "mariadb*.service", "postgresql*.service"}));
  // The first two calls are the listings. This first show asks for mariadb.service though the
  // listing starts with mysqld.service, so the names are sorted. It is also not
  // mariadb-extra.service, which would sort earlier because '-' comes before '.'.
  EXPECT_EQ(s.calls[2], (std::vector<std::string>{"--system", "--no-pager", "show", "mariadb.service",
                                                   "--property=Id,LoadState,ActiveState,SubState"}));
  auto json = toJson((*units)[0]);
  EXPECT_EQ(json["logicalImportSupported"], false);
  EXPECT_TRUE(json["guidance"].get<std::string>().starts_with("MariaDB logical migration is not yet qualified."));
  EXPECT_EQ(toJson((*units)[1])["logicalImportSupported"], true);
  EXPECT_TRUE(toJson((*units)[1])["guidance"].get<std::string>().starts_with("This installed service is not proof"));
}

TEST(DatabaseUnits, BoundsAndMetadataRules) {
  auto many = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += fmt::format("mysql@i{:03}.service enabled enabled\n", i);
    return out;
  };
  FakeSystemctl at64;
  at64.unitFiles = many(64);
  auto units = installedDatabaseUnits(core::Context::background(), at64.runner());
  ASSERT_TRUE(units) << units.error().message;
  EXPECT_TRUE(units->empty());  // none loaded
  // Two listings and one show for each of the 64 units.
  EXPECT_EQ(at64.calls.size(), 66u);

  FakeSystemctl at65;
  at65.unitFiles = many(64);
  // The 65th name comes from the other listing, so the limit holds for both together. Going over
  // it is an error rather than a shortened list.
  at65.units = "mysql@x.service loaded active running x\n";
  units = installedDatabaseUnits(core::Context::background(), at65.runner());
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().message, "too many database service units to complete the bounded installation scan");

  static const std::string kLong(64, 'a');
  // A capital letter, an underscore, an empty state and one of 64 characters. A single bad state
  // fails the whole scan instead of dropping the unit.
  for (auto [active, sub] : {std::pair<std::string, std::string>{"Active", "running"}, {"active", "run_ning"},
                             {"", "dead"}, {"active", kLong}}) {
    FakeSystemctl bad;
    bad.unitFiles = "mysql.service enabled enabled\n";
    bad.shows["mysql.service"] = show("mysql.service", active, sub);
    units = installedDatabaseUnits(core::Context::background(), bad.runner());
    ASSERT_FALSE(units) << active << "/" << sub;
    EXPECT_EQ(units.error().message, "invalid systemd database service metadata");
  }

  FakeSystemctl failing;
  failing.unitFiles = "mysql.service enabled enabled\n";
  auto runner = [](const core::Context&, const std::vector<std::string>&) -> Result<std::string> {
    return core::fail("systemd service metadata could not be read; no services were changed");
  };
  units = installedDatabaseUnits(core::Context::background(), runner);
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().message, "systemd service metadata could not be read; no services were changed");

  // The budget is checked before each show.
  FakeSystemctl slow;
  slow.unitFiles = "mysql.service x\nmysqld.service x\n";
  auto inner = slow.runner();
  units = installedDatabaseUnits(
      core::Context::background(),
      [&](const core::Context& ctx, const std::vector<std::string>& args) {
        // Blocks until the context handed to the runner ends, which here is the 50 ms budget, as
        // the background context given to the scan has no end of its own. In the listings this
        // argument is a flag, so they answer at once.
        if (args[2] == "show") ctx.wait();
        return inner(ctx, args);
      },
      50ms);
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().message, "installation discovery was incomplete; no services were changed");
}

TEST(SystemctlReader, RunsOnlyARootOwnedProgramWithAFixedEnvironment) {
  auto env = readSystemctl(core::systemProcesses(), core::Context::background(), {}, "/usr/bin/env");
  ASSERT_TRUE(env) << env.error().message;
  // Without arguments env prints the environment it was given, so a variable inherited from the
  // test program would appear here.
  EXPECT_EQ(*env, "PATH=/usr/bin:/bin\nLANG=C\nLC_ALL=C\nSYSTEMD_COLORS=0\nSYSTEMD_PAGER=cat\n");

  // Standard input is empty and standard error is not kept.
  auto cat = readSystemctl(core::systemProcesses(), core::Context::background(),
                           {"-c", "cat; echo done; echo noise >&2"}, "/usr/bin/dash");
  ASSERT_TRUE(cat) << cat.error().message;
  EXPECT_EQ(*cat, "done\n");

  auto exact = readSystemctl(core::systemProcesses(), core::Context::background(), {"-c", "head -c 131072 /dev/zero"},
                             "/usr/bin/dash");
  ASSERT_TRUE(exact) << exact.error().message;
  // 131072 is 128 × 1024: output of exactly the limit is accepted, and the first case below fails
  // with one byte more.
  EXPECT_EQ(exact->size(), 131072u);

  testing::TempDir dir;
  // Executable, but owned by the user who runs the test.
  testing::writeFile(dir.sub("systemctl"), "#!/bin/sh\n", 0755);
  // The same env ran above under its own path, yet it must be refused when reached through this
  // link.
  ASSERT_EQ(::symlink("/usr/bin/env", dir.sub("link").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string path, want;
  } cases[] = {
      {{"-c", "head -c 131073 /dev/zero"}, "/usr/bin/dash", "systemd service metadata exceeded its bounded discovery limit"},
      {{}, "/usr/bin/false", "systemd service metadata could not be read; no services were changed"},
      {{}, dir.sub("missing"), "systemd service metadata is unavailable"},
      {{}, dir.sub("systemctl"), "cannot verify the system service manager"},
      {{}, dir.sub("link"), "cannot verify the system service manager"},
      {{}, "/usr/bin", "cannot verify the system service manager"},
  };
  for (const auto& c : cases) {
    auto r = readSystemctl(core::systemProcesses(), core::Context::background(), c.args, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.want) << c.path;
  }
}

}  // namespace
}  // namespace vqx::dbimport
