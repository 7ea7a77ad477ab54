// Package store costs for the Node.js kit package (thousands of files):
// installation time and flush count, the time a full loadInstalled takes,
// and the two hashing baselines re-verification is measured against
// (SHA-256 of the largest file alone; all bytes hashed over all cores).
//
// First, rounds of ratios against references measured in the same run
// (min / median / max over the rounds, the order alternating): the install
// against `tar xzf` of the same archive plus one `sync`, and a full
// loadInstalled against SHA-256 of the package's largest file on one core.
// The CPU of a loadInstalled (every thread of the process) is compared in
// the same rounds with the CPU of hashing all the package's bytes once on
// one core.
// --rounds=N sets the number of rounds (default 5; 0 skips them);
// --benchmark_filter=none skips the rest.
//
// Needs the catalog kit's packages: cmake --build build --target catalog-packages
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <filesystem>
#include <fstream>
#include <array>
#include <thread>
#include <vector>

#include "bench/ratios.h"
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
  std::string archive;  // the served archive of node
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
    archive = testing::kitDir(VQX_DEFAULT_BUILD_DIR) + "/" + node.archive.path;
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

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User and system CPU of every thread of the process so far, in seconds.
double processCPU() {
  struct rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void hashFile(const std::string& path);

void ratioRounds(int rounds) {
  Env& e = env();
  std::vector<double> install, tar, load, hash, loadCPU, hashAllCPU;
  const catalog::File* largest = nullptr;
  for (const auto& f : e.node.files)
    if (!f.isLink() && (!largest || f.size > largest->size)) largest = &f;
  std::string largestPath = e.loaded + "/packages/" + e.node.id + "/" + largest->path;
  for (int i = 0; i < rounds; ++i) {
    std::string root = e.work + "/round-" + std::to_string(i);
    std::string ref = e.work + "/tar-" + std::to_string(i);
    fs::create_directories(ref);
    (void)std::system("sync");
    auto ours = [&] {
      auto t = Clock::now();
      auto r = catalog::install(e.client, core::Context::background(), root, e.node);
      install.push_back(since(t));
      if (!r) {
        std::fprintf(stderr, "install: %s\n", r.error().message.c_str());
        std::exit(1);
      }
    };
    auto reference = [&] {
      auto t = Clock::now();
      std::string command = "tar xzf '" + e.archive + "' -C '" + ref + "' && sync";
      if (std::system(command.c_str()) != 0) std::exit(1);
      tar.push_back(since(t));
    };
    if (i % 2 == 0) {
      ours();
      (void)std::system("sync");
      reference();
    } else {
      reference();
      (void)std::system("sync");
      ours();
    }
    fs::remove_all(root);
    fs::remove_all(ref);
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        auto t = Clock::now();
        double c = processCPU();
        auto r = catalog::loadInstalled(e.client, e.loaded, e.node.id);
        load.push_back(since(t));
        loadCPU.push_back(processCPU() - c);
        if (!r) std::exit(1);
      } else {
        auto t = Clock::now();
        hashFile(largestPath);
        hash.push_back(since(t));
        double c = processCPU();
        for (const auto& f : e.node.files)
          if (!f.isLink()) hashFile(e.loaded + "/packages/" + e.node.id + "/" + f.path);
        hashAllCPU.push_back(processCPU() - c);
      }
    }
  }
  bench::printRatios("install of node vs tar xzf + sync", install, tar, 1.3);
  bench::printRatios("loadInstalled of node vs SHA-256 of its largest file", load, hash, 1.25);
  bench::printRatios("loadInstalled CPU (all threads) vs SHA-256 of all its bytes on one core, CPU", loadCPU, hashAllCPU, 1.25);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  if (rounds > 0) ratioRounds(rounds);
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
