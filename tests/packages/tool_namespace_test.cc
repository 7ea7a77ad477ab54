// Tools of the built vqx that talk to the network, run as the test account
// inside a private network namespace with the kit's PHP installed: debug's
// Xdebug connects to this test's listener on 127.0.0.1 port 9003 there and
// sends its DBGp init packet. The namespace keeps that port of the machine
// out of it. Root only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/account.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs fn on a thread that joined the namespace: sockets it makes stay there.
void insideNamespace(const NetworkNamespace& ns, const std::function<void()>& fn) {
  std::thread([&] {
    int nsfd = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
    ::close(nsfd);
    fn();
  }).join();
}

// A TCP listener on 127.0.0.1:port inside the namespace.
int listenInside(const NetworkNamespace& ns, int port) {
  int listener = -1;
  insideNamespace(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) {
      listener = fd;
    } else {
      ::close(fd);
    }
  });
  return listener;
}

// What the first debugger connection sends before it waits for commands;
// empty when none comes within the limit.
std::string firstPacket(int listener, std::chrono::milliseconds limit) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return "";
  std::string got;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + vqx::testing::allowFor(limit);
  while (got.find("</init>") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd c{conn, POLLIN, 0};
    if (::poll(&c, 1, 1000) != 1) continue;
    ssize_t n = ::read(conn, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  // Closing the connection lets Xdebug run the script on without a debugger.
  ::close(conn);
  return got;
}

class ToolsInNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto account = testAccount();
    ASSERT_TRUE(account) << account.error().message;
    account_ = new core::Account(*account);
    dir_ = new AccountDir(*account_);
    fs::copy_file(vqxBinary(), vqx());
    ASSERT_EQ(::chmod(vqx().c_str(), 0755), 0);
    // Installed from the build's download origin, outside the namespace.
    auto install = runAsAccount(*account_, {.argv = {vqx(), "php", "install", "8.2"}, .env = env(), .timeout = 5min});
    ASSERT_TRUE(install) << install.error().message;
    ASSERT_EQ(install->status.code, 0) << install->err;
    ns_ = new NetworkNamespace("tools");
  }
  static void TearDownTestSuite() {
    delete ns_;
    delete dir_;
    delete account_;
  }
  static std::string vqx() { return dir_->sub("vqx"); }
  static std::vector<std::string> env() { return {"VQX_HOME=" + dir_->sub("data")}; }

  static inline core::Account* account_ = nullptr;
  static inline AccountDir* dir_ = nullptr;
  static inline NetworkNamespace* ns_ = nullptr;
};

TEST_F(ToolsInNamespace, DebugConnectsXdebugToTheDebuggerOnPort9003) {
  int listener = listenInside(*ns_, 9003);
  ASSERT_GE(listener, 0) << "no listener on 127.0.0.1:9003 in the namespace";
  std::string packet;
  std::thread debugger([&] { packet = firstPacket(listener, 60s); });
  auto run = runAsAccount(*account_, {.argv = {vqx(), "debug", "-r", "echo 'ran';"}, .env = env(),
                                      .netns = ns_->name(), .timeout = 90s});
  debugger.join();
  ::close(listener);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->status.code, 0) << run->err;
  EXPECT_EQ(run->out, "ran");
  EXPECT_NE(packet.find("<init "), std::string::npos) << packet;
  EXPECT_NE(packet.find("xdebug"), std::string::npos) << packet;
}

}  // namespace
}  // namespace vqx::testing
