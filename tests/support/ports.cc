#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vqx::testing {
namespace {

// Below the kernel's ephemeral range (32768 and up here), so no outgoing
// connection of another test can take a port between its choice and its use.
constexpr int kFirst = 20000;
constexpr int kLast = 32767;

// Every test program of a run shares the loopback. A port is claimed for the
// life of the process by binding an abstract socket named after it, which no
// other test program can bind while this one lives, whatever its account.
bool claim(int port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "vqx-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open until the process ends
}

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int freePort() {
  static std::mutex mu;
  static std::minstd_rand next(std::random_device{}());
  std::lock_guard lock(mu);
  constexpr int span = kLast - kFirst + 1;
  const int start = static_cast<int>(next() % span);
  for (int i = 0; i < span; ++i) {
    int port = kFirst + (start + i) % span;
    // A port in use stays claimed, so that no later choice tries it again.
    if (claim(port) && bindable(port)) return port;
  }
  ADD_FAILURE() << "no free loopback port";
  return 0;
}

int listenIPv6Only(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(static_cast<std::uint16_t>(port));
  any.sin6_addr = in6addr_any;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vqx::testing
