// Verifying a catalog near its size limits: 120 packages of 2,000 files
// each (about 30 MB of payload). Google Benchmark measures the time; the
// "--peak" mode, run in a fresh process, reports the peak resident memory
// of one verification against the document's size.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "internal/catalog/manifest.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/signing.h"

namespace {

using namespace vqx;

// a and b fill the first 32 digits by themselves, so different pairs give different digests. For a
// = 1 and b = 2 the four 16-digit fields end in 1, 2, 21 (33 in hex) and e.
std::string hexDigest(int a, int b) { return fmt::format("{:016x}{:016x}{:016x}{:016x}", a, b, a * 31 + b, b * 7); }

std::string largePayload() {
  std::string out = R"({"schemaVersion":1,"platform":"linux","generatedAt":"2026-01-01T00:00:00Z",)"
                    R"("expiresAt":"2026-12-01T00:00:00Z","packages":[)";
  for (int p = 0; p < 120; p++) {
    std::string kind = "engine" + std::to_string(p % 12);
    std::string version = fmt::format("{}.{}.0", 10 + p / 12, p % 12);
    // File numbers stop at 1999, so 999999 keeps the archive digest apart from the file digests.
    // The archive path and its sha256 member both carry it.
    std::string sha = hexDigest(p, 999999);
    if (p) out += ',';
    out += fmt::format(
        R"({{"id":"{}-{}-amd64","kind":"{}","version":"{}","compatibilityLine":"{}","architecture":"amd64",)"
        R"("libc":"glibc","minimumLibc":"2.31","minimumKernel":"4.18",)"
        R"("archive":{{"path":"releases/linux/{}/{}/amd64/{}/vqx-{}-{}-linux-amd64.tar.gz","sha256":"{}","size":123456789}},)"
        R"("executables":{{"server":"bin/server","client":"bin/client"}},"files":[)",
        kind, version, kind, version, 10 + p / 12, kind, version, sha, kind, version, sha);
    for (int f = 0; f < 2000; f++) {
      if (f) out += ',';
      if (f == 0) {
        // JSON has no octal numbers: 493 is 0755, and 420 below is 0644.
        out += R"({"path":"bin/server","sha256":")" + hexDigest(p, f) + R"(","size":52428800,"mode":493})";
      } else if (f == 1) {
        // Seen from bin/, the target resolves to libexec/client-real, the entry written for f ==
        // 2.
        out += R"({"path":"bin/client","target":"../libexec/client-real"})";
      } else if (f == 2) {
        out += R"({"path":"libexec/client-real","sha256":")" + hexDigest(p, f) + R"(","size":1048576,"mode":493})";
      } else {
        // The directories repeat after 97 files, but the full number in the name keeps paths
        // unique: f = 100 gives lib/m03/f00100.so with size 2300.
        out += fmt::format(R"({{"path":"lib/m{:02}/f{:05}.so","sha256":"{}","size":{},"mode":420}})",
                           f % 97, f, hexDigest(p, f), 1000 + f * 13);
      }
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

struct Fixture {
  testing::Signer signer = testing::Signer::generate();
  std::shared_ptr<const std::string> document;
  std::size_t payloadSize = 0;
  // A fixed instant in late May 2026, between the payload's two dates, so the freshness check does
  // not depend on the day of the run. peakMode repeats the number; change both along with the
  // dates.
  catalog::Clock::time_point now = catalog::Clock::time_point(std::chrono::seconds(1780000000));

  Fixture() {
    std::string payload = largePayload();
    payloadSize = payload.size();
    document = std::make_shared<const std::string>(signer.envelope(payload));
  }
};

// Built on the first call, then shared by reportPeak and the benchmark, so the large document is
// generated and signed once per process.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyLargeCatalog(benchmark::State& state) {
  auto& f = fixture();
  std::string key = f.signer.publicKey();
  for (auto _ : state) {
    // The result dies at the end of each pass, so the time includes releasing it.
    auto m = catalog::verify(f.document, key, f.now, true);
    if (!m) {
      state.SkipWithError(m.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(m->packages.data());
  }
  state.counters["payload_MB"] = static_cast<double>(f.payloadSize) / 1e6;
  state.counters["document_MB"] = static_cast<double>(f.document->size()) / 1e6;
}
BENCHMARK(BM_VerifyLargeCatalog)->Unit(benchmark::kMillisecond)->Iterations(5);

// Linux gives ru_maxrss in KiB, as a high-water mark: it does not fall when memory is freed.
long maxRSSKiB() {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Child mode: read the document and key, verify once, report.
int peakMode(const char* documentPath, const char* keyHex) {
  auto fd = core::openForRead(documentPath);
  if (!fd) return 1;
  auto text = core::readAll(fd->get(), 64 << 20);
  if (!text) return 1;
  std::string key;
  // Two hex digits make one byte, the reverse of the toHex call in reportPeak.
  for (std::size_t i = 0; i + 1 < std::strlen(keyHex); i += 2)
    key += static_cast<char>(std::stoi(std::string(keyHex + i, 2), nullptr, 16));
  // Taken now because the text is moved into verify below.
  std::size_t size = text->size();
  long before = maxRSSKiB();
  auto start = std::chrono::steady_clock::now();
  auto m = catalog::verify(std::move(*text), key, catalog::Clock::time_point(std::chrono::seconds(1780000000)), true);
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!m) {
    std::fprintf(stderr, "verification failed: %s\n", m.error().message.c_str());
    return 1;
  }
  long peak = maxRSSKiB();
  std::printf("document %.1f MB, %zu packages; one verification %.3f s; peak RSS %.1f MB (%.2f x document; %.1f MB "
              "before verifying)\n",
              size / 1e6, m->packages.size(), elapsed, peak * 1024 / 1e6, peak * 1024.0 / size, before * 1024 / 1e6);
  return 0;
}

// Writes the document to a file and measures it in a new process, so the
// generator's own memory does not count.
void reportPeak() {
  auto& f = fixture();
  // mkstemp replaces the X's in place, so path then holds the real name that the child gets and
  // unlink removes.
  char path[] = "vqx-catalog-bench-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0 || !core::writeAll(fd, *f.document)) {
    std::fprintf(stderr, "cannot write the benchmark document\n");
    return;
  }
  ::close(fd);
  std::string keyHex = core::toHex(f.signer.publicKey());
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    char self[] = "/proc/self/exe";
    char mode[] = "--peak";
    // Four arguments before the null, matching the argc == 4 test in main.
    char* argv[] = {self, mode, path, keyHex.data(), nullptr};
    ::execv(self, argv);
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(path);
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the benchmark library sees the arguments; the child neither builds the fixture
  // nor runs benchmarks.
  if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) return peakMode(argv[2], argv[3]);
  reportPeak();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
