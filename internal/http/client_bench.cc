// Download throughput over loopback: one 64 MiB body streamed through a
// 128 KiB buffer, plain and over TLS. And small requests over TLS, each on a
// new connection or on one kept in a pool: what reuse saves per request.
#include <benchmark/benchmark.h>

#include "internal/http/client.h"
#include "internal/http/pool.h"
#include "tests/support/download_server.h"
#include "tests/support/tempdir.h"

namespace vqx::http {
namespace {

// Everything before the loop is set up once and not timed. The loop opens one stream per iteration
// through a client without a pool, so connecting, and with TLS the handshake, is part of each
// measured download.
void download(benchmark::State& state, bool tls) {
  vqx::testing::TempDir dir;
  std::string body(64 << 20, 'x');
  vqx::testing::writeFile(dir.sub("big.bin"), body);
  vqx::testing::DownloadServer server({.root = dir.path(), .https = tls});
  Options opt;
  if (tls) opt.trustRoots = server.certificatePem();
  Client client(opt);
  std::vector<char> buf(128 * 1024);
  auto ctx = core::Context::background();
  for (auto _ : state) {
    auto stream = client.open(ctx, Request{"GET", server.url("big.bin"), {}, {}});
    if (!stream) {
      state.SkipWithError(stream.error().message.c_str());
      return;
    }
    std::size_t total = 0;
    for (;;) {
      auto n = stream->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
    }
    // Keeps the compiler from treating the byte count as unused.
    benchmark::DoNotOptimize(total);
  }
  // Iterations times 67108864 bytes; the library divides this by the measured time to get bytes
  // per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

// The server keeps connections open in both variants, so the pool in the options is the one thing
// that differs between them.
void smallRequests(benchmark::State& state, bool pooled) {
  vqx::testing::TempDir dir;
  vqx::testing::writeFile(dir.sub("small.txt"), "hello world");
  vqx::testing::DownloadServer server({.root = dir.path(), .https = true, .keepAlive = true});
  Options opt;
  opt.trustRoots = server.certificatePem();
  if (pooled) opt.pool = std::make_shared<ConnectionPool>();
  Client client(opt);
  auto ctx = core::Context::background();
  for (auto _ : state) {
    auto res = client.send(ctx, Request{"GET", server.url("small.txt"), {}, {}});
    if (!res) {
      state.SkipWithError(res.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(res->body);
  }
  // A plain count, not a rate: set against the number of iterations it shows whether connections
  // were reused.
  state.counters["connections"] = server.accepted();
}

void BM_SmallRequestNewConnection(benchmark::State& state) { smallRequests(state, false); }
void BM_SmallRequestKeptConnection(benchmark::State& state) { smallRequests(state, true); }
// Wall time is measured, because a request spends part of its time waiting on the socket, which
// this thread's CPU time leaves out.
BENCHMARK(BM_SmallRequestNewConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallRequestKeptConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DownloadPlain(benchmark::State& state) { download(state, false); }
void BM_DownloadTls(benchmark::State& state) { download(state, true); }
BENCHMARK(BM_DownloadPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadTls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vqx::http

BENCHMARK_MAIN();
