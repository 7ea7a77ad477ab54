// Diagnostics capture, side by side:
//  1. one event's round trip through the collector (connect, POST of a 1 KiB
//     event, 202) with a full history of 200 events, against
//     workspace::atomicBytes of the same event file, the store's unavoidable
//     cost; p50 and p99 (goal: at most 2x);
//  2. the SDK with capture disabled: PHP running a one-line script that calls
//     vqx_dump(1) with the SDK prepended, against the same script with a
//     no-op vqx_dump prepended; medians (goal: at most 1.05x);
//  3. the SDK with capture enabled but the collector stopped (no socket):
//     the time it adds per event (the SDK's bound is about 100 ms).
//
// Run by hand as an unprivileged account (the data root goes under its
// home): capture_bench [PHP] (default /usr/bin/php).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/capture/collector.h"
#include "internal/capture/store.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace {

using namespace vqx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 400;
constexpr int kPHPRounds = 41;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "capture_bench: %s\n", text.c_str());
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string roundTrip(const std::string& socket, const std::string& request) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
  if (!core::writeAll(fd.get(), request)) die("write failed");
  auto answer = core::readAll(fd.get(), 1 << 16);
  return answer.value_or("");
}

double phpMedian(const std::string& php, const std::string& prepend, const std::string& script) {
  std::vector<double> times;
  for (int i = 0; i < kPHPRounds; i++) {
    core::SpawnOptions options;
    options.argv = {php, "-n", "-d", "auto_prepend_file=" + prepend, script};
    auto start = Clock::now();
    auto r = core::run(options, {.timeout = 10s});
    if (!r || !r->status.success()) die("php failed");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return percentile(times, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string php = argc > 1 ? argv[1] : "/usr/bin/php";
  testing::TempDir dir;
  const std::string root = dir.sub("root");
  if (!capture::configure(root, true)) die("configure failed");
  auto config = capture::read(root);
  if (!config) die(config.error().message);

  auto serving = core::Context::withCancel(core::Context::background());
  std::thread collector([&] { capture::run(serving.context, root); });
  auto listening = [&] {
    auto s = capture::status(root);
    return s && (*s)["listening"] == true;
  };
  if (!testing::waitUntil(listening)) die("the collector did not listen");

  // A 1 KiB event.
  const std::string body = R"({"kind":"dump","file":"/srv/app/index.php","line":12,"value":")" +
                           std::string(1024 - 68, 'x') + "\"}";
  const std::string request = "POST /events HTTP/1.1\r\nHost: vqx\r\nX-VQX-Token: " + config->token +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int i = 0; i < 200; i++) {
    if (roundTrip(config->socket, request).rfind("HTTP/1.1 202", 0) != 0) die("an event was refused");
  }
  std::vector<double> posts, writes;
  auto events = capture::events(root);
  if (!events || events->empty()) die("no stored event");
  auto encoded = capture::encodeEvent(events->front());
  if (!encoded) die(encoded.error().message);
  const std::string scratch = dir.sub("event.json");
  for (int i = 0; i < kRounds; i++) {
    auto start = Clock::now();
    if (roundTrip(config->socket, request).rfind("HTTP/1.1 202", 0) != 0) die("an event was refused");
    posts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    if (!workspace::atomicBytes(scratch, *encoded, 0600)) die("atomic write failed");
    writes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("event round trip (200 stored):  p50 %.3f ms  p99 %.3f ms\n", percentile(posts, 0.5),
              percentile(posts, 0.99));
  std::printf("AtomicBytes of the event file:  p50 %.3f ms  p99 %.3f ms\n", percentile(writes, 0.5),
              percentile(writes, 0.99));
  std::printf("ratio: p50 %.2f  p99 %.2f (goal: at most 2)\n", percentile(posts, 0.5) / percentile(writes, 0.5),
              percentile(posts, 0.99) / percentile(writes, 0.99));
  serving.cancel();
  collector.join();

  const std::string script = dir.sub("dump.php");
  const std::string noop = dir.sub("noop.php");
  testing::writeFile(script, "<?php vqx_dump(1);\n");
  testing::writeFile(noop, "<?php function vqx_dump(...$values) {}\n");
  const std::string sdk = root + "/capture/sdk.php";
  if (!capture::configure(root, false)) die("configure failed");
  double disabled = phpMedian(php, sdk, script);
  double baseline = phpMedian(php, noop, script);
  std::printf("PHP, capture disabled:  SDK %.2f ms  no-op %.2f ms  ratio %.3f (goal: at most 1.05)\n", disabled,
              baseline, disabled / baseline);
  if (!capture::configure(root, true)) die("configure failed");
  double stopped = phpMedian(php, sdk, script);
  std::printf("PHP, collector stopped: SDK %.2f ms  no-op %.2f ms  added per event %.2f ms (bound: about 100 ms)\n",
              stopped, baseline, stopped - baseline);
  return 0;
}
