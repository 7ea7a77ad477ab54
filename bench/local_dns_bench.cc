// The .test responder's UDP round trip next to a bare UDP echo of the same
// 40-byte message on the same loopback address, measured in the same run
// (goal: within 1.2 times the echo at p50 and p99), and the checks a
// responder start makes (the helper hashed twice and both units, beside
// their trusted-path walks) next to one streaming SHA-256 of the helper
// (goal: within 2.3 times). The responder's rate with 32 queries in flight
// next to a plain echo's (one recvfrom and one sendto per datagram) on the
// same loopback, in alternating rounds (goal: at least 0.9); a batching echo
// (recvmmsg/sendmmsg) is shown beside it as the kernel's own ceiling. With dnsperf installed, a bounded 5-second run of
// it against the responder reports queries per second. Run by hand:
//   build/bench/local_dns_bench
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/localdns/responder.h"
#include "internal/localdns/route.h"
#include "internal/localdns/system.h"

namespace {

using Clock = std::chrono::steady_clock;
using vqx::core::UniqueFd;

// 12 + 24 + 4 bytes: an A query for abcdefghijklmnopq.test.
std::string query() {
  std::string m("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  m += "\x11" "abcdefghijklmnopq" "\x04" "test";
  m += std::string("\x00\x00\x01\x00\x01", 5);
  return m;
}

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A port free on TCP and UDP when asked.
int freePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  auto sa = loopback(0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

UniqueFd client(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto sa = loopback(port);
  ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

double roundTrip(int fd, const std::string& m) {
  char buf[600];
  auto start = Clock::now();
  ::send(fd, m.data(), m.size(), 0);
  ::recv(fd, buf, sizeof buf, 0);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_QueryAgainstEcho(benchmark::State& state) {
  auto c = vqx::core::Context::withCancel(vqx::core::Context::background());
  int dnsPort = freePort();
  auto served = std::async(std::launch::async, [&] { return vqx::localdns::serve(c.context, "127.0.0.1:" + std::to_string(dnsPort)); });
  int echoPort = freePort();
  UniqueFd echo(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto echoAddr = loopback(echoPort);
  ::bind(echo.get(), reinterpret_cast<sockaddr*>(&echoAddr), sizeof echoAddr);
  std::thread echoer([fd = echo.get()] {
    char buf[513];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  auto dns = client(dnsPort), plain = client(echoPort);
  auto m = query();
  while (roundTrip(dns.get(), m) <= 0) {
  }
  std::vector<double> dnsTimes, echoTimes;
  for (auto _ : state) {
    dnsTimes.push_back(roundTrip(dns.get(), m));
    echoTimes.push_back(roundTrip(plain.get(), m));
  }
  state.counters["dns_p50_us"] = percentile(dnsTimes, 0.5);
  state.counters["echo_p50_us"] = percentile(echoTimes, 0.5);
  state.counters["ratio_p50"] = percentile(dnsTimes, 0.5) / percentile(echoTimes, 0.5);
  state.counters["dns_p99_us"] = percentile(dnsTimes, 0.99);
  state.counters["echo_p99_us"] = percentile(echoTimes, 0.99);
  state.counters["ratio_p99"] = percentile(dnsTimes, 0.99) / percentile(echoTimes, 0.99);

  // dnsperf, when installed: 5 seconds against the same responder.
  std::string input = "/tmp/vqx-dnsperf-" + std::to_string(::getpid());
  std::ofstream(input) << "shop.test A\na.b.test A\nexample.com A\nshop.test AAAA\n";
  vqx::core::SpawnOptions o;
  o.argv = {"/usr/bin/dnsperf", "-s", "127.0.0.1", "-p", std::to_string(dnsPort), "-d", input, "-l", "5", "-c", "4"};
  vqx::core::RunOptions limits;
  limits.timeout = std::chrono::seconds(30);
  if (auto r = vqx::core::run(o, limits); r && r->status.success()) {
    auto at = r->out.find("Queries per second:");
    if (at != std::string::npos) state.counters["dnsperf_qps"] = std::stod(r->out.substr(at + 19));
  }
  ::unlink(input.c_str());
  c.cancel();
  (void)served.get();
  ::shutdown(echo.get(), SHUT_RDWR);
  echoer.join();
}
BENCHMARK(BM_QueryAgainstEcho)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// Replies per second to a client that keeps `window` queries in flight on
// one socket for `span`, sending a new query for each reply; lost datagrams
// are replaced after 50 ms without a reply.
// CPU time of the whole process (client, server and echo threads) in µs.
double processCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The CPU per reply of the last rate() call, client included: on a loaded
// machine the wall-clock rate follows the neighbours, the CPU much less.
double lastCpuPerReply = 0;

double rate(int port, const std::string& m, unsigned window, std::chrono::milliseconds span) {
  double cpuStart = processCpu();
  auto fd = client(port);
  timeval tv{0, 50000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  constexpr unsigned kMax = 64;
  std::vector<mmsghdr> out(kMax), in(kMax);
  std::vector<iovec> outVec(kMax), inVec(kMax);
  std::vector<std::array<char, 600>> bufs(kMax);
  for (unsigned i = 0; i < kMax; ++i) {
    outVec[i] = {const_cast<char*>(m.data()), m.size()};
    out[i].msg_hdr.msg_iov = &outVec[i];
    out[i].msg_hdr.msg_iovlen = 1;
    inVec[i] = {bufs[i].data(), bufs[i].size()};
  }
  auto send = [&](unsigned k) {
    for (unsigned sent = 0; sent < k;) {
      int r = ::sendmmsg(fd.get(), out.data(), k - sent, 0);
      if (r <= 0) return;
      sent += static_cast<unsigned>(r);
    }
  };
  send(window);
  long replies = 0;
  auto start = Clock::now(), end = start + span;
  while (Clock::now() < end) {
    for (unsigned i = 0; i < kMax; ++i) {
      in[i].msg_hdr = {};
      in[i].msg_hdr.msg_iov = &inVec[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd.get(), in.data(), window, MSG_WAITFORONE, nullptr);
    if (n <= 0) {
      send(window);  // timed out: the window is refilled rather than stalled
      continue;
    }
    replies += n;
    send(static_cast<unsigned>(n));
  }
  lastCpuPerReply = replies > 0 ? (processCpu() - cpuStart) / static_cast<double>(replies) : 0;
  return static_cast<double>(replies) / std::chrono::duration<double>(Clock::now() - start).count();
}

// A UDP echo on its own thread, one datagram per call or in batches.
class Echo {
 public:
  explicit Echo(bool batched) : port_(freePort()), fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto sa = loopback(port_);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    thread_ = std::thread([fd = fd_.get(), batched] { batched ? batchLoop(fd) : plainLoop(fd); });
  }
  ~Echo() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  static void plainLoop(int fd) {
    char buf[513];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  static void batchLoop(int fd) {
    constexpr unsigned kMax = 32;
    std::vector<std::array<char, 513>> bufs(kMax);
    std::vector<sockaddr_in> from(kMax);
    std::vector<iovec> vec(kMax);
    std::vector<mmsghdr> msgs(kMax);
    for (;;) {
      for (unsigned i = 0; i < kMax; ++i) {
        vec[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &vec[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd, msgs.data(), kMax, MSG_WAITFORONE, nullptr);
      if (n <= 0 || msgs[0].msg_len == 0) return;
      for (int i = 0; i < n; ++i) vec[static_cast<unsigned>(i)].iov_len = msgs[static_cast<unsigned>(i)].msg_len;
      ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
    }
  }
  int port_;
  UniqueFd fd_;
  std::thread thread_;
};

void BM_RateAt32InFlight(benchmark::State& state) {
  auto c = vqx::core::Context::withCancel(vqx::core::Context::background());
  int dnsPort = freePort();
  auto served = std::async(std::launch::async, [&] { return vqx::localdns::serve(c.context, "127.0.0.1:" + std::to_string(dnsPort)); });
  Echo plain(false), batched(true);
  auto m = query();
  {
    auto probe = client(dnsPort);
    while (roundTrip(probe.get(), m) <= 0) {
    }
  }
  constexpr auto kSpan = std::chrono::milliseconds(700);
  std::vector<double> dns, echo, fast, ratio, ratioFast, cpuRatio;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      echo.push_back(rate(plain.port(), m, 32, kSpan));
      double echoCpu = lastCpuPerReply;
      dns.push_back(rate(dnsPort, m, 32, kSpan));
      if (lastCpuPerReply > 0) cpuRatio.push_back(echoCpu / lastCpuPerReply);
      fast.push_back(rate(batched.port(), m, 32, kSpan));
      ratio.push_back(dns.back() / echo.back());
      ratioFast.push_back(dns.back() / fast.back());
    }
  }
  auto mmm = [&](const char* name, const std::vector<double>& v) {
    state.counters[std::string(name) + "_min"] = *std::min_element(v.begin(), v.end());
    state.counters[std::string(name) + "_med"] = percentile(v, 0.5);
    state.counters[std::string(name) + "_max"] = *std::max_element(v.begin(), v.end());
  };
  state.counters["dns_qps_med"] = percentile(dns, 0.5);
  state.counters["echo_qps_med"] = percentile(echo, 0.5);
  state.counters["mmsg_echo_qps_med"] = percentile(fast, 0.5);
  mmm("ratio", ratio);
  mmm("ratio_to_mmsg_echo", ratioFast);
  // The echo's CPU per reply over the responder's: the rate each would reach
  // on the same cores alone.
  if (!cpuRatio.empty()) mmm("cpu_ratio", cpuRatio);
  c.cancel();
  (void)served.get();
}
BENCHMARK(BM_RateAt32InFlight)->Iterations(1)->Unit(benchmark::kMillisecond);

// What a responder start checks, on the running benchmark's own executable
// standing in for the helper and two unit texts beside it.
std::string self() { return vqx::core::executablePath().value_or(""); }

void BM_StartChecks(benchmark::State& state) {
  std::string helper = self();
  std::string dir = "/tmp/vqx-dns-bench-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0755);
  std::vector<std::string> units = {dir + "/a.service", dir + "/b.service"};
  std::ofstream(units[0]) << vqx::localdns::responderUnitText(helper);
  std::ofstream(units[1]) << vqx::localdns::routeUnitText(helper);
  std::vector<double> checks, plain;
  for (auto _ : state) {
    auto start = Clock::now();
    // self: the walk and one hash; readReceipt: the record's walk, the helper
    // again, each unit's walk and hash.
    (void)vqx::localdns::trustedPathPolicy(helper, false, false);
    benchmark::DoNotOptimize(vqx::localdns::hashFile(helper));
    (void)vqx::localdns::trustedPathPolicy(helper, false, false);
    benchmark::DoNotOptimize(vqx::localdns::hashFile(helper));
    for (const auto& u : units) {
      (void)vqx::localdns::trustedPathPolicy(u, false, false);
      benchmark::DoNotOptimize(vqx::localdns::hashFile(u));
    }
    auto mid = Clock::now();
    benchmark::DoNotOptimize(vqx::localdns::hashFile(helper));
    auto end = Clock::now();
    checks.push_back(std::chrono::duration<double, std::milli>(mid - start).count());
    plain.push_back(std::chrono::duration<double, std::milli>(end - mid).count());
  }
  state.counters["checks_p50_ms"] = percentile(checks, 0.5);
  state.counters["sha256_p50_ms"] = percentile(plain, 0.5);
  state.counters["ratio_p50"] = percentile(checks, 0.5) / percentile(plain, 0.5);
  for (const auto& u : units) ::unlink(u.c_str());
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_StartChecks)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
