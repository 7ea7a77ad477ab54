#include "internal/localdns/responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/files.h"
#include "internal/core/task_group.h"

namespace vqx::localdns {
namespace {

constexpr std::size_t kShortestMessage = 12;
constexpr std::size_t kLongestMessage = 512;
constexpr int kTcpSlots = 32;
constexpr auto kConnectionDeadline = std::chrono::seconds(2);

unsigned prefixLength(const char* p) {
  return (static_cast<unsigned>(static_cast<std::uint8_t>(p[0])) << 8) | static_cast<std::uint8_t>(p[1]);
}

}  // namespace

namespace {

using Steady = std::chrono::steady_clock;

Result<sockaddr_in> parseAddress(const std::string& address) {
  auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (colon == std::string::npos || colon + 1 >= address.size() || address.size() - colon > 6) {
    return core::fail("invalid listening address " + address);
  }
  unsigned port = 0;
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9') return core::fail("invalid listening address " + address);
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535 || ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return core::fail("invalid listening address " + address);
  }
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return sa;
}

Result<core::UniqueFd> bound(int type, const sockaddr_in& sa, const std::string& what) {
  core::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(core::sysError("listen " + what + ": socket", errno));
  if (type == SOCK_STREAM) {
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(core::sysError("listen " + what + ": bind", errno));
  }
  if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(core::sysError("listen " + what, errno));
  }
  return fd;
}

// Waits until fd is ready for events or the deadline passes; false on time-out.
bool readyBy(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool readExactly(int fd, char* buf, std::size_t n, Steady::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    auto r = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!readyBy(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void writeBy(int fd, std::string_view data, Steady::time_point deadline) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!readyBy(fd, POLLOUT, deadline)) return;
    } else {
      return;
    }
  }
}

// One query per connection, all of it within one deadline.
void answerConnection(core::UniqueFd conn) {
  auto deadline = Steady::now() + kConnectionDeadline;
  char prefix[2];
  if (!readExactly(conn.get(), prefix, 2, deadline)) return;
  std::size_t len = prefixLength(prefix);
  if (len < kShortestMessage || len > kLongestMessage) return;
  char body[kLongestMessage];
  if (!readExactly(conn.get(), body, len, deadline)) return;
  auto reply = response(std::string_view(body, len));
  if (reply.empty()) return;
  std::string out;
  out.reserve(2 + reply.size());
  out.push_back(static_cast<char>(reply.size() >> 8));
  out.push_back(static_cast<char>(reply.size() & 0xff));
  out += reply;
  writeBy(conn.get(), out, deadline);  // length and body in one write
}

// Datagrams are taken and answered in batches: one system call brings in
// whatever has queued (up to kBatch) and one sends every reply, so under load
// the cost per query is the kernel's, not a system call's. The first receive
// blocks; the rest of a batch is only what is already there.
constexpr unsigned kBatch = 32;

void answerDatagrams(int fd, const std::atomic<bool>& closing) {
  // One byte more than the longest message, so an oversized datagram is seen as such.
  static_assert(kLongestMessage + 1 <= 1024);
  struct Slot {
    char in[kLongestMessage + 1];
    sockaddr_in from;
    iovec inVec;
    std::string reply;
    iovec outVec;
  };
  std::vector<Slot> slots(kBatch);
  std::vector<mmsghdr> received(kBatch), replies(kBatch);
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) {
      auto& s = slots[i];
      s.inVec = {s.in, sizeof s.in};
      received[i] = {};
      received[i].msg_hdr.msg_name = &s.from;
      received[i].msg_hdr.msg_namelen = sizeof s.from;
      received[i].msg_hdr.msg_iov = &s.inVec;
      received[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd, received.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (closing.load()) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned out = 0;
    for (int i = 0; i < n; ++i) {
      auto& s = slots[static_cast<unsigned>(i)];
      s.reply = response(std::string_view(s.in, received[static_cast<unsigned>(i)].msg_len));
      if (s.reply.empty()) continue;
      s.outVec = {s.reply.data(), s.reply.size()};
      replies[out] = {};
      replies[out].msg_hdr.msg_name = &s.from;
      replies[out].msg_hdr.msg_namelen = received[static_cast<unsigned>(i)].msg_hdr.msg_namelen;
      replies[out].msg_hdr.msg_iov = &s.outVec;
      replies[out].msg_hdr.msg_iovlen = 1;
      ++out;
    }
    // A reply the kernel refuses (its sender unreachable, say) is dropped as a
    // single sendto's would be; the ones after it still go.
    for (unsigned sent = 0; sent < out;) {
      int r = ::sendmmsg(fd, replies.data() + sent, out - sent, MSG_NOSIGNAL);
      if (r > 0) {
        sent += static_cast<unsigned>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        ++sent;
      }
    }
  }
}

}  // namespace

Status serve(const core::Context& context, const std::string& address) {
  auto sa = parseAddress(address);
  if (!sa) return std::unexpected(sa.error());
  auto udp = bound(SOCK_DGRAM, *sa, "udp4 " + address);
  if (!udp) return std::unexpected(udp.error());
  auto tcp = bound(SOCK_STREAM, *sa, "tcp4 " + address);
  if (!tcp) return std::unexpected(tcp.error());  // the UDP socket closes with udp

  std::atomic<bool> closing{false};
  int udpFd = udp->get(), tcpFd = tcp->get();
  auto stopListening = [&closing, udpFd, tcpFd] {
    closing.store(true);
    // Shutting a socket down wakes the thread blocked on it; the descriptors
    // stay open until every task is done with them.
    ::shutdown(udpFd, SHUT_RDWR);
    ::shutdown(tcpFd, SHUT_RDWR);
  };
  auto watcher = context.onCancel(stopListening);

  core::TaskGroup tasks;
  Status result;
  if (auto started = tasks.start([udpFd, &closing] { answerDatagrams(udpFd, closing); }); !started) {
    result = std::unexpected(started.error());
  }
  std::atomic<int> busy{0};
  while (result) {
    int conn = ::accept4(tcpFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (!closing.load()) result = std::unexpected(core::sysError("accept tcp4 " + address, errno));
      break;
    }
    core::UniqueFd owned(conn);
    if (busy.load() >= kTcpSlots) continue;  // every slot taken: closed unread
    busy.fetch_add(1);
    auto fd = owned.release();
    auto started = tasks.start([fd, &busy] {
      answerConnection(core::UniqueFd(fd));
      busy.fetch_sub(1);
    });
    if (!started) {
      ::close(fd);
      busy.fetch_sub(1);
    }
  }
  watcher = core::CancelRegistration();
  stopListening();
  tasks.wait();
  if (context.done()) return core::ok();
  return result;
}

}  // namespace vqx::localdns
