// Round trips of the daemon's `status` request next to a bare Unix-socket
// echo that carries the same request line, measured in the same run (goal:
// status within 3 times the echo at p99, with up to twelve services). Each
// request is a fresh connection, as the command line makes it. The idle case
// holds thousands of connections open that never send a line and reports
// the process's resident memory and threads beside the status latency (the
// daemon runs in this process). Run as the unprivileged account that owns
// the data root (the daemon refuses root), e.g.
//   tests/launch account build/bench/control_status_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/core/files.h"
#include "internal/workspace/state.h"

namespace {

using namespace std::chrono;
using vqx::core::UniqueFd;

const std::string kLine =
    R"({"id":"0123456789abcdef0123456789abcdef","command":"status","arguments":null})"
    "\n";

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

std::string benchRoot(const std::string& name) {
  const char* home = std::getenv("HOME");
  std::string root = std::string(home ? home : "/nonexistent") + "/vqx-bench-" + name + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  std::filesystem::create_directory(root);
  std::filesystem::permissions(root, std::filesystem::perms::owner_all);
  return root;
}

// The floor: accept, read one line, write it back, close. One thread, no
// parsing, no peer check. Given a reply, it writes that instead of the line
// it read, so that the floor can carry as many bytes as a status reply.
class EchoServer {
 public:
  explicit EchoServer(std::string path, std::string reply = "") : path_(std::move(path)), reply_(std::move(reply)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = address(path_);
    ::unlink(path_.c_str());
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), SOMAXCONN) != 0) {
      std::perror("echo server");
      std::exit(1);
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~EchoServer() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void loop() {
    std::string buf(4096, '\0');
    while (!stop_) {
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) continue;
      std::size_t used = 0;
      for (;;) {
        auto n = ::read(c.get(), buf.data() + used, buf.size() - used);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
        if (std::memchr(buf.data(), '\n', used) != nullptr) {
          (void)vqx::core::writeAll(c.get(), reply_.empty() ? std::string_view(buf.data(), used) : reply_);
          break;
        }
      }
    }
  }

  std::string path_;
  std::string reply_;
  UniqueFd listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// One request on a fresh connection, the way a client makes it; the reply
// line, or "" when there was none.
std::string rawRoundTrip(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = address(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  if (!vqx::core::writeAll(fd.get(), kLine)) return "";
  std::string got;
  char buf[8192];
  while (got.find('\n') == std::string::npos) {
    auto n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool echoRoundTrip(const std::string& path) { return !rawRoundTrip(path).empty(); }

// The whole of what the command line does before printing: the reply is
// read and decoded into its records.
bool statusRoundTrip(const std::string& root) {
  auto r = vqx::control::sendContext(vqx::core::Context::background(), root, "0123456789abcdef0123456789abcdef",
                                     "status", std::nullopt);
  return r && r->ok && r->data && r->data->is_array();
}

class Daemon {
 public:
  Daemon(const std::string& root, int services) : manager_(vqx::control::Manager::create(root)) {
    vqx::workspace::State state;
    for (int i = 0; i < services; i++) {
      vqx::workspace::Service s;
      s.id = std::string(30, 'a') + static_cast<char>('a' + i / 10) + static_cast<char>('0' + i % 10);
      s.name = "db" + std::to_string(i);
      s.kind = "redis";
      s.packageID = "redis-7";
      s.version = "7.0.0";
      s.compatibilityLine = "7";
      s.port = 6400 + i;
      state.services.push_back(s);
    }
    if (services > 0 && !vqx::workspace::save(root, state)) std::exit(1);
    auto wc = vqx::core::Context::withCancel(vqx::core::Context::background());
    cancel_ = wc.cancel;
    thread_ = std::thread([this, ctx = wc.context] { (void)manager_->run(ctx); });
    for (int i = 0; i < 500 && !statusRoundTrip(root); i++) std::this_thread::sleep_for(milliseconds(10));
  }
  ~Daemon() {
    cancel_();
    thread_.join();
  }

 private:
  std::unique_ptr<vqx::control::Manager> manager_;
  vqx::core::CancelFunc cancel_;
  std::thread thread_;
};

void measure(benchmark::State& state, const std::function<bool()>& roundTrip) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = steady_clock::now();
    if (!roundTrip()) {
      state.SkipWithError("request failed");
      return;
    }
    micros.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

// A field of /proc/self/status in its own unit (kB for memory).
double procStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::strtod(line.c_str() + field.size() + 1, nullptr);
  return 0;
}

// Connections that are accepted and then never send anything.
std::vector<UniqueFd> openIdle(const std::string& root, int count) {
  std::vector<UniqueFd> out;
  auto addr = address(vqx::control::socketPath(root));
  for (int i = 0; i < count; i++) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("idle connection");
      break;
    }
    out.push_back(std::move(fd));
  }
  return out;
}

std::unique_ptr<EchoServer> gEcho, gSizedEcho;
std::unique_ptr<Daemon> gEmpty, gThree, gTwelve;
std::string gEchoPath, gSizedEchoPath, gEmptyRoot, gThreeRoot, gTwelveRoot, gTwelveReply;

void BM_Echo(benchmark::State& state) { measure(state, [] { return echoRoundTrip(gEchoPath); }); }
// Where the twelve-service status stands against the bare echo: the same
// exchange carrying the status reply's bytes, the client's decoding of that
// reply alone, and the JSON library's scan of it.
void BM_EchoTwelveServicesReply(benchmark::State& state) {
  measure(state, [] { return echoRoundTrip(gSizedEchoPath); });
  state.counters["reply_bytes"] = static_cast<double>(gTwelveReply.size());
}
void BM_DecodeTwelveServicesReply(benchmark::State& state) {
  measure(state, [] {
    auto r = vqx::control::decodeResponse(gTwelveReply);
    return r && r->ok && r->data && r->data->size() == 12;
  });
}
// The JSON library's own scan of that reply, building nothing: the least
// any decoding of it costs.
void BM_ScanTwelveServicesReply(benchmark::State& state) {
  measure(state, [] { return nlohmann::ordered_json::accept(gTwelveReply); });
}
void BM_StatusNoServices(benchmark::State& state) { measure(state, [] { return statusRoundTrip(gEmptyRoot); }); }
void BM_StatusThreeServices(benchmark::State& state) { measure(state, [] { return statusRoundTrip(gThreeRoot); }); }
void BM_StatusTwelveServices(benchmark::State& state) { measure(state, [] { return statusRoundTrip(gTwelveRoot); }); }

// status while range(0) idle connections are open (they stay within the
// daemon's read limit for the length of the run).
void BM_StatusWithIdleConnections(benchmark::State& state) {
  auto idle = openIdle(gEmptyRoot, static_cast<int>(state.range(0)));
  std::this_thread::sleep_for(milliseconds(200));  // let the daemon accept them all
  double rss = procStatus("VmRSS"), threads = procStatus("Threads");
  measure(state, [] { return statusRoundTrip(gEmptyRoot); });
  state.counters["idle"] = static_cast<double>(idle.size());
  state.counters["rss_MB"] = rss / 1024;
  state.counters["threads"] = threads;
}

BENCHMARK(BM_Echo)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_EchoTwelveServicesReply)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime()->Threads(1);
BENCHMARK(BM_DecodeTwelveServicesReply)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime()->Threads(1);
BENCHMARK(BM_ScanTwelveServicesReply)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime()->Threads(1);
BENCHMARK(BM_StatusNoServices)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_StatusThreeServices)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_StatusTwelveServices)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_StatusWithIdleConnections)->Arg(0)->Arg(5000)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0) {
    std::fprintf(stderr, "run this benchmark as the account that owns the data root, not root\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  // Each idle connection takes two descriptors here: the client's and the
  // daemon's.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
  ::setrlimit(RLIMIT_NOFILE, &files);
  auto echoDir = benchRoot("echo");
  gEchoPath = echoDir + "/echo.sock";
  gEmptyRoot = benchRoot("empty");
  gThreeRoot = benchRoot("three");
  gTwelveRoot = benchRoot("twelve");
  gEcho = std::make_unique<EchoServer>(gEchoPath);
  gEmpty = std::make_unique<Daemon>(gEmptyRoot, 0);
  gThree = std::make_unique<Daemon>(gThreeRoot, 3);
  gTwelve = std::make_unique<Daemon>(gTwelveRoot, 12);
  gTwelveReply = rawRoundTrip(vqx::control::socketPath(gTwelveRoot));
  gSizedEchoPath = echoDir + "/sized.sock";
  gSizedEcho = std::make_unique<EchoServer>(gSizedEchoPath, gTwelveReply);
  benchmark::RunSpecifiedBenchmarks();
  gEcho.reset();
  gSizedEcho.reset();
  gEmpty.reset();
  gThree.reset();
  gTwelve.reset();
  for (const auto& dir : {echoDir, gEmptyRoot, gThreeRoot, gTwelveRoot}) std::filesystem::remove_all(dir);
  return 0;
}
