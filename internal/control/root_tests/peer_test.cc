// Both ends refuse a peer of another account. Runs as root so that one end can
// be the unprivileged test account (a forked child that drops to it).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "internal/control/protocol.h"
#include "internal/core/files.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::control {
namespace {

using core::UniqueFd;

// The socket is bound under a temporary name and gets its own once it
// listens: a client that sees the path never finds it refusing connections.
UniqueFd listenAt(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::string bound = path + ".new";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, bound.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::rename(bound.c_str(), path.c_str()) != 0) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd acceptWithin(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return UniqueFd();
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Runs fn in a child switched to the account and returns what it reported.
class AccountChild {
 public:
  AccountChild(const core::Account& account, const std::function<std::string()>& fn) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      uid_t uid = static_cast<uid_t>(std::stoul(account.uid));
      gid_t gid = static_cast<gid_t>(std::stoul(account.gid));
      std::string out;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        out = "cannot switch account";
      } else {
        out = fn();
      }
      [[maybe_unused]] auto n = ::write(p[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(p[1]);
    out_ = UniqueFd(p[0]);
  }
  std::string result() {
    auto text = core::readAll(out_.get(), 1 << 16);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return text ? *text : "<unreadable>";
  }

 private:
  pid_t pid_;
  UniqueFd out_;
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const char* name = std::getenv("VQX_TEST_ACCOUNT");
    auto acct = core::lookupAccountByName(name ? name : "vqxtest");
    ASSERT_TRUE(acct) << acct.error().message;
    account = *acct;
    uid = static_cast<uid_t>(std::stoul(account.uid));
    std::string tmpl = account.home + "/vqx-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  core::Account account;
  uid_t uid = 0;
  std::string dir;
};

// The daemon end runs as the account; a root client refuses it, and the
// daemon end refuses the root client.
TEST_F(PeerTest, RootClientAndAccountDaemonRefuseEachOther) {
  std::string root = dir + "/account";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::chown(root.c_str(), uid, static_cast<gid_t>(std::stoul(account.gid))), 0);
  // The child creates and serves the socket; the parent waits for it to appear.
  AccountChild daemon(account, [&root] {
    auto listener = listenAt(socketPath(root));
    if (!listener.valid()) return std::string("cannot listen");
    auto conn = acceptWithin(listener.get(), 15000);
    if (!conn.valid()) return std::string("no connection");
    auto peer = checkPeer(conn.get(), ::geteuid());
    return peer ? std::string("accepted") : peer.error().message;
  });
  EXPECT_TRUE(testing::waitUntil([&] { return core::pathExists(socketPath(root)); }));
  auto r = sendContext(core::Context::background(), root, std::string(32, 'a'), "services.stop",
                       Arguments{{"service", "db"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kOtherUser);
  EXPECT_EQ(daemon.result(), kOtherUser);
}

// The daemon end is root with a socket anyone may connect to, so the account's
// client reaches the peer check: both ends refuse each other.
TEST_F(PeerTest, AccountClientAndRootDaemonRefuseEachOther) {
  std::string root = dir + "/root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  auto listener = listenAt(socketPath(root));
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(::chmod(socketPath(root).c_str(), 0666), 0);
  AccountChild client(account, [&root] {
    auto r = sendContext(core::Context::background(), root, std::string(32, 'a'), "status", std::nullopt);
    return r ? std::string("answered") : r.error().message;
  });
  auto conn = acceptWithin(listener.get(), 15000);
  ASSERT_TRUE(conn.valid());
  auto peer = checkPeer(conn.get(), ::geteuid());
  conn.reset();
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().message, kOtherUser);
  EXPECT_EQ(client.result(), kOtherUser);
}

// The same account on both ends passes, so the refusals above come from the
// uid comparison and not from the setup.
TEST_F(PeerTest, SameAccountPasses) {
  std::string root = dir + "/same";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  auto listener = listenAt(socketPath(root));
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(::chmod(socketPath(root).c_str(), 0666), 0);
  AccountChild client(account, [&root] {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath(root).c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::string("no connect");
    char c;
    [[maybe_unused]] auto n = ::read(fd.get(), &c, 1);  // held open until the parent has checked
    return std::string("done");
  });
  auto conn = acceptWithin(listener.get(), 15000);
  ASSERT_TRUE(conn.valid());
  EXPECT_TRUE(checkPeer(conn.get(), uid));
  auto other = checkPeer(conn.get(), 0);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kOtherUser);
  conn.reset();
  EXPECT_EQ(client.result(), "done");
}

}  // namespace
}  // namespace vqx::control
