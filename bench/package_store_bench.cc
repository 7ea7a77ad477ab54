// Package store costs for the Node.js kit package (thousands of files):
// installation time and flush count, the time a full loadInstalled takes,
// and the two hashing baselines re-verification is measured against
// (SHA-256 of the largest file alone; all bytes hashed over all cores).
//
// Needs the catalog kit's packages: cmake --build build --target catalog-packages
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/catalog/client.h"
#include "internal/catalog/host.h"
#include "internal/catalog/install.h"
#include "internal/catalog/native.h"
#include "internal/catalog/version.h"
#include "tests/support/download_server.h"

namespace {

std::atomic<long> gFsyncs{0};

}  // namespace

// Counts every flush the store makes; the calls resolve to this definition
// because the executable defines it.
extern "C" int fsync(int fd) {
  gFsyncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

namespace fs = std::filesystem;
using namespace vqx;

struct Env {
  std::unique_ptr<testing::DownloadServer> server;
  catalog::Client client;
  catalog::Package node;
  std::string work;
  std::string loaded;  // a data root holding the installed package

  Env() {
    server = std::make_unique<testing::DownloadServer>(testing::DownloadServer::Options{.root = testing::kitDir(VQX_DEFAULT_BUILD_DIR)});
    client = catalog::defaultClient();
    client.baseURL = server->origin();
    auto m = client.fetch(core::Context::background(), false);
    if (!m) {
      std::fprintf(stderr, "fetch: %s (build the catalog-packages target)\n", m.error().message.c_str());
      std::exit(1);
    }
    node = *catalog::select("node", "latest", "amd64", *m);
    const char* home = std::getenv("HOME");
    work = std::string(home ? home : "/root") + "/vqx-bench-store";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::permissions(work, fs::perms::owner_all);
    loaded = work + "/loaded";
    auto r = catalog::install(client, core::Context::background(), loaded, node);
    if (!r) {
      std::fprintf(stderr, "install: %s\n", r.error().message.c_str());
      std::exit(1);
    }
  }
  ~Env() { fs::remove_all(work); }
};

Env& env() {
  static Env e;
  return e;
}

void BM_InstallNode(benchmark::State& state) {
  Env& e = env();
  long fsyncs = 0;
  int n = 0;
  for (auto _ : state) {
    std::string root = e.work + "/install-" + std::to_string(n++);
    long before = gFsyncs.load();
    auto r = catalog::install(e.client, core::Context::background(), root, e.node);
    fsyncs = gFsyncs.load() - before;
    if (!r) state.SkipWithError(r.error().message.c_str());
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["fsyncs"] = static_cast<double>(fsyncs);
  state.counters["files"] = static_cast<double>(e.node.files.size());
}
BENCHMARK(BM_InstallNode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LoadInstalledNode(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    auto r = catalog::loadInstalled(e.client, e.loaded, e.node.id);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_LoadInstalledNode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The parts of a load, one by one.
void BM_LoadParts(benchmark::State& state) {
  Env& e = env();
  std::string packages = e.loaded + "/packages";
  std::string dir = packages + "/" + e.node.id;
  auto bg = core::Context::background();
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(catalog::installedReceiptPackage(e.client, packages, e.node.id));
        break;
      case 1:
        benchmark::DoNotOptimize(catalog::detectHost());
        break;
      case 2:
        benchmark::DoNotOptimize(catalog::verifyInventory(bg, dir, true, e.node));
        break;
      case 3:
        benchmark::DoNotOptimize(catalog::validateELFs(bg, dir, e.node));
        break;
    }
  }
  static const char* names[] = {"receipt", "detectHost", "verifyInventory", "validateELFs"};
  state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_LoadParts)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

std::string pathOf(const Env& e, const catalog::File& f) { return e.loaded + "/packages/" + e.node.id + "/" + f.path; }

void hashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(c, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char d[32];
  EVP_DigestFinal_ex(c, d, nullptr);
  EVP_MD_CTX_free(c);
  benchmark::DoNotOptimize(d);
}

// Baseline 1: the largest file alone, on one core.
void BM_HashLargestFile(benchmark::State& state) {
  Env& e = env();
  const catalog::File* largest = nullptr;
  for (const auto& f : e.node.files)
    if (!f.isLink() && (!largest || f.size > largest->size)) largest = &f;
  for (auto _ : state) hashFile(pathOf(e, *largest));
  state.SetBytesProcessed(state.iterations() * largest->size);
}
BENCHMARK(BM_HashLargestFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Baseline 2: all bytes, the work split evenly over every core (files
// chopped into equal byte ranges, so no file bounds the time).
void BM_HashAllBytesAllCores(benchmark::State& state) {
  Env& e = env();
  std::vector<std::string> paths;
  std::vector<std::int64_t> sizes;
  std::int64_t total = 0;
  for (const auto& f : e.node.files)
    if (!f.isLink()) {
      paths.push_back(pathOf(e, f));
      sizes.push_back(f.size);
      total += f.size;
    }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    std::atomic<std::int64_t> next{0};
    const std::int64_t chunk = 1 << 20;
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < cores; ++t)
      pool.emplace_back([&] {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        std::vector<char> buf(chunk);
        for (;;) {
          std::int64_t k = next.fetch_add(1);
          // Map chunk k to a file and offset.
          std::int64_t off = k * chunk, acc = 0;
          std::size_t i = 0;
          for (; i < paths.size(); ++i) {
            std::int64_t sz = sizes[i];
            if (off < acc + sz) break;
            acc += sz;
          }
          if (i == paths.size()) break;
          std::ifstream in(paths[i], std::ios::binary);
          in.seekg(off - acc);
          in.read(buf.data(), chunk);
          EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
          EVP_DigestUpdate(c, buf.data(), static_cast<std::size_t>(in.gcount()));
          unsigned char d[32];
          EVP_DigestFinal_ex(c, d, nullptr);
          benchmark::DoNotOptimize(d);
        }
        EVP_MD_CTX_free(c);
      });
  }
  state.SetBytesProcessed(state.iterations() * total);
  state.counters["cores"] = cores;
}
BENCHMARK(BM_HashAllBytesAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
