// The share worker's local proxy against the direct path to the same site,
// side by side in one run (a loopback site serving files; the proxy in
// front of it as the worker runs it):
//
//   1. p50 and p99 of small GETs sent to the proxy's listener with the
//      private Host, against the same GETs sent straight through the site
//      transport. Goal: p50 at most 1.5x.
//   2. The rate of a 256 MiB body through the proxy against the direct
//      path. Goal: at least 0.7x.
//   3. This process's resident memory with 100 idle connections held open
//      at the proxy, and its peak while a 1 GiB body passes through: it must
//      not grow with the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/pool.h"
#include "internal/sharing/domains.h"
#include "internal/sharing/worker.h"
#include "tests/support/context.h"
#include "tests/support/download_server.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vqx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPrivate = std::string(32, '7') + ".invalid";
const std::string kPublic = "brave-otter-12." + std::string(sharing::kQuickTunnelDomain);

long residentKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

http::Client clientTo(int port) {
  http::Options o;
  o.connectAddress = "127.0.0.1";
  o.connectPort = static_cast<std::uint16_t>(port);
  o.timeout = 10min;
  // Kept connections on every side, as the worker's site transport keeps
  // them and as the connector keeps its own to the proxy.
  o.pool = std::make_shared<http::ConnectionPool>();
  return http::Client(o);
}

// Reads the whole body of one GET, discarding it; its byte count.
long long fetch(const http::Client& client, const std::string& url) {
  auto stream = client.open(testing::background(), {.url = url});
  if (!stream) {
    std::fprintf(stderr, "GET %s: %s\n", url.c_str(), stream.error().message.c_str());
    std::exit(1);
  }
  std::vector<char> buf(1 << 16);
  long long total = 0;
  for (;;) {
    auto n = stream->read(buf.data(), buf.size());
    if (!n) {
      std::fprintf(stderr, "read %s: %s\n", url.c_str(), n.error().message.c_str());
      std::exit(1);
    }
    if (*n == 0) break;
    total += static_cast<long long>(*n);
  }
  return total;
}

}  // namespace

int main() {
  testing::TempDir dir;
  testing::writeFile(dir.sub("small"), "ok\n", 0644);
  for (auto [name, size] : {std::pair<const char*, off_t>{"big", 256LL << 20}, {"huge", 1LL << 30}}) {
    std::ofstream(dir.sub(name)).close();
    if (::truncate(dir.sub(name).c_str(), size) != 0) return std::perror("truncate"), 1;
  }
  testing::DownloadServer site({.root = dir.path(), .keepAlive = true});

  web::Site record{.id = std::string(32, 'a'), .domain = "app.test", .kind = "static", .tls = "off", .enabled = true};
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 256) != 0) return 1;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int proxyPort = ntohs(a.sin_port);
  sharing::ShareProxyServer server;
  std::thread serving([&] {
    (void)server.serve(listener, sharing::shareProxy(kPrivate, [] { return kPublic; }, clientTo(site.port()), record,
                                                 testing::background()));
  });

  const http::Client direct = clientTo(site.port());
  const http::Client proxied = clientTo(proxyPort);
  const std::string directUrl = "http://app.test";
  const std::string proxiedUrl = "http://" + kPrivate;

  // 1. Small GETs, alternating, after a warm-up of each.
  fetch(direct, directUrl + "/small");
  fetch(proxied, proxiedUrl + "/small");
  std::vector<double> viaProxy, straight;
  for (int i = 0; i < 400; ++i) {
    auto t = Clock::now();
    fetch(proxied, proxiedUrl + "/small");
    viaProxy.push_back(ms(Clock::now() - t));
    t = Clock::now();
    fetch(direct, directUrl + "/small");
    straight.push_back(ms(Clock::now() - t));
  }
  std::printf("small GET p50: proxy %.3f ms, direct %.3f ms, ratio %.2f (goal <= 1.5); p99: proxy %.3f ms, direct "
              "%.3f ms\n",
              percentile(viaProxy, 0.5), percentile(straight, 0.5),
              percentile(viaProxy, 0.5) / percentile(straight, 0.5), percentile(viaProxy, 0.99),
              percentile(straight, 0.99));

  // 2. 256 MiB each way, best of two.
  double bestProxy = 1e18, bestDirect = 1e18;
  for (int i = 0; i < 2; ++i) {
    auto t = Clock::now();
    if (fetch(proxied, proxiedUrl + "/big") != (256LL << 20)) return 1;
    bestProxy = std::min(bestProxy, ms(Clock::now() - t));
    t = Clock::now();
    if (fetch(direct, directUrl + "/big") != (256LL << 20)) return 1;
    bestDirect = std::min(bestDirect, ms(Clock::now() - t));
  }
  double proxyRate = 256.0 / (bestProxy / 1000), directRate = 256.0 / (bestDirect / 1000);
  std::printf("256 MiB body: proxy %.0f MiB/s, direct %.0f MiB/s, ratio %.2f (goal >= 0.7)\n", proxyRate, directRate,
              proxyRate / directRate);

  // 3. Memory: 100 idle connections, then a 1 GiB body.
  long before = residentKiB("VmRSS:");
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in p{};
    p.sin_family = AF_INET;
    p.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.sin_port = htons(static_cast<std::uint16_t>(proxyPort));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&p), sizeof p) == 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // let the proxy take each one up
  long withIdle = residentKiB("VmRSS:");
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), residentKiB("VmRSS:"));
      std::this_thread::sleep_for(20ms);
    }
  });
  if (fetch(proxied, proxiedUrl + "/huge") != (1LL << 30)) return 1;
  done = true;
  sampler.join();
  std::printf("resident memory: %ld KiB before, %ld KiB with %zu idle proxy connections (+%ld KiB), peak %ld KiB "
              "while 1 GiB passed (+%ld KiB over the idle state)\n",
              before, withIdle, idle.size(), withIdle - before, peak.load(), peak.load() - withIdle);
  for (int fd : idle) ::close(fd);
  server.stop();
  serving.join();
  ::close(listener);
  return 0;
}
