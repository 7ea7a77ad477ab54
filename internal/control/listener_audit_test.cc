// Which TCP listeners an engine holds: real sockets of this test process
// and of a child, and a /proc tree built by hand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/control/listener_audit.h"
#include "internal/core/files.h"
#include "tests/support/service_record.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

using testing::TempDir;

workspace::Service auditedService(const std::string& kind, int port, int secondary = 0) {
  return testing::serviceRecord("0123456789abcdef0123456789abcdef", "svc", kind, port, secondary);
}

// A listening TCP socket of this process on the address ("127.0.0.1",
// "0.0.0.0", "::", "::1") and port (0: any free one).
core::UniqueFd listenOn(const std::string& address, int port) {
  bool v6 = address.find(':') != std::string::npos;
  core::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address << " " << port;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address << " " << port;
  }
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

int portOf(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

std::string violation(const std::string& address, const std::string& ports) {
  return "service opened unexpected TCP listener " + address + " outside its configured ports " + ports +
         "; it was stopped";
}

TEST(ListenerAudit, ReadableAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0100007F:1F90", "127.0.0.1:8080"},
      {"00000000:0050", "0.0.0.0:80"},
      {"0200007F:2328", "127.0.0.2:9000"},
      {"00000000000000000000000001000000:1F90", "[::1]:8080"},
      {"00000000000000000000000000000000:0016", "[::]:22"},
      {"0000000000000000FFFF00000100007F:1F90", "[::ffff:127.0.0.1]:8080"},
      {"0100007f:1f90", "127.0.0.1:8080"},
      {"0100007F", "unknown"},
      {"0100007F:1F90:1", "unknown"},
      {"01000:1F90", "unknown"},
      {"0100007G:1F90", "unknown"},
      {"0100007F:12345", "unknown"},
      {"0100007F:", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [table, want] : cases) EXPECT_EQ(serviceSocketAddress(table), want) << table;
}

TEST(ListenerAudit, AllowedSetsOfOneAndTwoPortsAndMinIOsLoopbackAddresses) {
  EXPECT_EQ(serviceAllowedListeners({}, auditedService("redis", 6379)),
            (std::set<std::string>{"0100007F:18EB", "00000000000000000000000001000000:18EB"}));
  std::string second("\x7f\x00\x00\x02", 4);
  std::string v6one(15, '\0');
  v6one += '\x01';
  auto minio = serviceAllowedListeners({second, v6one}, auditedService("minio", 9000, 9001));
  EXPECT_EQ(minio, (std::set<std::string>{"0100007F:2328", "00000000000000000000000001000000:2328", "0100007F:2329",
                                          "00000000000000000000000001000000:2329", "0200007F:2328"}));
}

TEST(ListenerAudit, RealListenersOfThisProcess) {
  const pid_t self = ::getpid();
  auto main = listenOn("127.0.0.1", 0);
  const int P = portOf(main.get());
  auto s = auditedService("redis", P);
  EXPECT_TRUE(ownsListener(self, P));
  EXPECT_TRUE(ownsAllListeners(self, s));
  EXPECT_TRUE(unexpectedServiceListener(self, s));

  {
    // ::1 on the service's own port is allowed.
    auto v6 = listenOn("::1", P);
    EXPECT_TRUE(unexpectedServiceListener(self, s));
  }
  {
    // Established connections in both directions are not listeners.
    core::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(P));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    core::UniqueFd accepted(::accept4(main.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    EXPECT_TRUE(unexpectedServiceListener(self, s));
  }
  {
    auto any = listenOn("0.0.0.0", 0);
    auto audit = unexpectedServiceListener(self, s);
    ASSERT_FALSE(audit);
    EXPECT_EQ(audit.error().message, violation("0.0.0.0:" + std::to_string(portOf(any.get())), "[" + std::to_string(P) + "]"));
  }
  {
    auto any6 = listenOn("::", P);
    auto audit = unexpectedServiceListener(self, s);
    ASSERT_FALSE(audit);
    EXPECT_EQ(audit.error().message, violation("[::]:" + std::to_string(P), "[" + std::to_string(P) + "]"));
  }
  {
    // The secondary port is allowed only when configured, and named in the message.
    auto second = listenOn("127.0.0.1", 0);
    const int Q = portOf(second.get());
    EXPECT_TRUE(unexpectedServiceListener(self, auditedService("mailpit", P, Q)));
    EXPECT_TRUE(ownsAllListeners(self, auditedService("mailpit", P, Q)));
    auto audit = unexpectedServiceListener(self, s);
    ASSERT_FALSE(audit);
    EXPECT_EQ(audit.error().message, violation("127.0.0.1:" + std::to_string(Q), "[" + std::to_string(P) + "]"));
    auto extra = listenOn("0.0.0.0", 0);
    EXPECT_EQ(unexpectedServiceListener(self, auditedService("mailpit", P, Q)).error().message,
              violation("0.0.0.0:" + std::to_string(portOf(extra.get())),
                        "[" + std::to_string(P) + " " + std::to_string(Q) + "]"));
  }
  main.reset();
  // Only 0.0.0.0 at the port is not a loopback listener of the port.
  auto wide = listenOn("0.0.0.0", P);
  EXPECT_FALSE(ownsListener(self, P));
}

TEST(ListenerAudit, AnotherProcesssListenersAreNotAudited) {
  auto main = listenOn("127.0.0.1", 0);
  const int P = portOf(main.get());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(main.get());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_TRUE(unexpectedServiceListener(::getpid(), auditedService("redis", P)));
  // The child's own audit sees its listener; the port's listener is ours, not the child's.
  EXPECT_FALSE(unexpectedServiceListener(child, auditedService("redis", P)));
  EXPECT_FALSE(ownsListener(child, P));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A /proc tree with one process (pid 4242) holding socket inode 777, and
// its TCP table; no tcp6 table, as on a machine without IPv6.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {"/4242", "/4242/fd", "/4242/net", "/net"}) ASSERT_EQ(::mkdir((root() + d).c_str(), 0700), 0);
    ASSERT_EQ(::symlink("socket:[777]", (root() + "/4242/fd/3").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (root() + "/4242/fd/0").c_str()), 0);
    ASSERT_EQ(::symlink("socket:[999]", (root() + "/4242/fd/4").c_str()), 0);
  }
  void table(const std::vector<std::string>& rows) {
    std::string text = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    int i = 0;
    for (const auto& r : rows) text += "   " + std::to_string(i++) + ": " + r + "\n";
    testing::writeFile(root() + "/4242/net/tcp", text);
    testing::writeFile(root() + "/net/tcp", text);
  }
  static std::string row(const std::string& local, const std::string& state, const std::string& inode) {
    return local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
           " 1 0000000000000000 100 0 0 10 0";
  }
  std::string root() const { return dir.path(); }
  ProcessView view() const { return ProcessView{root(), 1, ::geteuid()}; }
  TempDir dir;
};

TEST_F(FakeProc, WithoutIPv6OnlyTheIPv4TableIsAudited) {
  table({row("0100007F:18EB", "0A", "777"), row("00000000:0016", "0A", "555"), row("0100007F:18EB", "01", "999")});
  auto s = auditedService("redis", 6379);
  EXPECT_TRUE(inspectServiceListeners(4242, serviceAllowedListeners({}, s), s, view()));
  EXPECT_TRUE(ownsListener(4242, 6379, view()));
  EXPECT_FALSE(ownsListener(4242, 6380, view()));

  // A listener of the process outside its ports; the socket in another
  // state on another address is ignored.
  table({row("0100007F:18EB", "0A", "777"), row("00000000:18EC", "0A", "999"), row("0A000001:18EB", "01", "777")});
  auto audit = inspectServiceListeners(4242, serviceAllowedListeners({}, s), s, view());
  ASSERT_FALSE(audit);
  EXPECT_EQ(audit.error().message, violation("0.0.0.0:6380", "[6379]"));

  // A listener whose own address does not decode is still refused.
  table({row("0100007F:18EB", "0A", "777"), row("ZZ:18EC", "0A", "999")});
  EXPECT_EQ(inspectServiceListeners(4242, serviceAllowedListeners({}, s), s, view()).error().message,
            violation("unknown", "[6379]"));

  // No table at all, or no descriptor directory, is an error.
  ASSERT_EQ(::unlink((root() + "/4242/net/tcp").c_str()), 0);
  EXPECT_FALSE(inspectServiceListeners(4242, serviceAllowedListeners({}, s), s, view()));
  EXPECT_FALSE(inspectServiceListeners(4343, serviceAllowedListeners({}, s), s, view()));
}

// The engine's own listener, opened while the TCP tables are read, is never
// taken for another process's: the refusal beside a foreign listener names
// the foreign one, whichever table and row either comes in, and an engine
// alone on its port is the engine. The IPv4 table is served through a pipe,
// and the engine's new socket (inode 888) joins its descriptors only once
// that table is being read.
TEST_F(FakeProc, TheListenerARefusalNamesIsAnotherProcesssOne) {
  const std::string fresh = "888", foreign = "555", settled = "777";
  struct Case {
    std::string name;
    std::vector<std::string> tcp, tcp6;
    PortListener want;
    std::string foreignAt;
  } cases[] = {
      {"engine in tcp, other on [::] in tcp6", {row("0100007F:18EB", "0A", fresh)},
       {row("00000000000000000000000000000000:18EB", "0A", foreign)}, PortListener::other, "[::]:6379"},
      {"engine first, other second in tcp",
       {row("0100007F:18EB", "0A", fresh), row("00000000:18EB", "0A", foreign)}, {}, PortListener::other,
       "0.0.0.0:6379"},
      {"other first, engine second in tcp",
       {row("00000000:18EB", "0A", foreign), row("0100007F:18EB", "0A", fresh)}, {}, PortListener::other,
       "0.0.0.0:6379"},
      {"other in tcp, engine on [::] in tcp6", {row("0100007F:18EB", "0A", foreign)},
       {row("00000000000000000000000000000000:18EB", "0A", fresh)}, PortListener::other, "127.0.0.1:6379"},
      {"both engine's, one of them new", {row("0100007F:18EB", "0A", fresh)},
       {row("0000000000000000FFFF00000100007F:18EB", "0A", settled)}, PortListener::engine, ""},
      {"engine alone", {row("0100007F:18EB", "0A", fresh)}, {}, PortListener::engine, ""},
      {"other on another port only", {row("00000000:18EC", "0A", foreign)}, {}, PortListener::nobody, ""},
  };
  const std::string tcp = root() + "/net/tcp", tcp6 = root() + "/net/tcp6", made = root() + "/4242/fd/5";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table(c.tcp6);
    ASSERT_EQ(::rename(tcp.c_str(), tcp6.c_str()), 0);
    table(c.tcp);
    const std::string text = testing::readFile(tcp);
    ASSERT_EQ(::unlink(tcp.c_str()), 0);
    ASSERT_EQ(::mkfifo(tcp.c_str(), 0600), 0);
    std::thread writer([&] {
      int fd = -1;
      // Opens once the audit has opened the table to read it.
      if (!testing::waitUntil([&] { return (fd = ::open(tcp.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
        return;
      EXPECT_EQ(::symlink(("socket:[" + fresh + "]").c_str(), made.c_str()), 0);
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    });
    std::string foreignAt;
    EXPECT_EQ(loopbackListener(4242, 6379, view(), &foreignAt), c.want);
    writer.join();
    EXPECT_EQ(foreignAt, c.foreignAt);
    ::unlink(made.c_str());
    ::unlink(tcp.c_str());
  }
}

// Who would take a connection to 127.0.0.1:port: this test process's
// listeners belong to its own tree and to its parent's, never to a child
// that holds no socket of its own.
TEST(ListenerAudit, LoopbackListenerIsJudgedAgainstTheProcessTree) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  // The child runs sleep once its descriptors are closed.
  ASSERT_TRUE(testing::waitUntil([&] { return processSockets(child) && processSockets(child)->empty(); }));

  auto loopback = listenOn("127.0.0.1", 0);
  const int own = portOf(loopback.get());
  auto wildcard = listenOn("0.0.0.0", 0);
  const int any = portOf(wildcard.get());
  auto v6 = listenOn("::1", 0);
  const int sixOnly = portOf(v6.get());
  // Every IPv6 address: the table does not say whether it also takes IPv4
  // connections, so it counts as taking 127.0.0.1 ones.
  auto everywhere = listenOn("::", 0);
  const int dual = portOf(everywhere.get());
  auto unused = listenOn("127.0.0.1", 0);
  const int nobody = portOf(unused.get());
  unused.reset();

  struct Case {
    pid_t pid;
    int port;
    PortListener want;
    std::string foreignAt;  // the address the refusal names
  } cases[] = {
      {::getpid(), own, PortListener::engine, ""},
      {::getppid(), own, PortListener::engine, ""},
      {child, own, PortListener::other, "127.0.0.1:" + std::to_string(own)},
      {child, any, PortListener::other, "0.0.0.0:" + std::to_string(any)},
      {child, dual, PortListener::other, "[::]:" + std::to_string(dual)},
      {::getpid(), any, PortListener::engine, ""},
      {::getpid(), dual, PortListener::engine, ""},
      {child, sixOnly, PortListener::nobody, ""},
      {::getpid(), nobody, PortListener::nobody, ""},
  };
  for (const auto& c : cases) {
    std::string foreignAt;
    EXPECT_EQ(loopbackListener(c.pid, c.port, {}, &foreignAt), c.want) << "pid " << c.pid << " port " << c.port;
    EXPECT_EQ(foreignAt, c.foreignAt) << "pid " << c.pid << " port " << c.port;
    if (!c.foreignAt.empty()) {
      EXPECT_EQ(foreignListenerMessage(c.port, foreignAt),
                "another process listens on service port " + c.foreignAt +
                    "; no credential was sent to it, and the service was stopped");
    }
  }
  EXPECT_EQ(foreignListenerMessage(own), "another process listens on service port 127.0.0.1:" + std::to_string(own) +
                                             "; no credential was sent to it, and the service was stopped");
}

}  // namespace
}  // namespace vqx::control
