// 1 GiB of engine output in 4 KiB writes through the credential-redacting
// filter into the rotating service log (rotations included), next to plain
// write(2) calls of the same data to one file, measured in the same run
// (goal: within 2 times the plain writes). Run as any account, e.g.
//   build/internal/control/credential_log_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/control/credential_log.h"
#include "internal/control/service_log.h"

namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kTotal = std::size_t(1) << 30;
const std::string kSecret(64, 'S');

std::string benchDir(const std::string& name) {
  const char* home = std::getenv("HOME");
  std::string dir = std::string(home ? home : "/nonexistent") + "/vqx-bench-" + name + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  return dir;
}

// Log-like lines; every 64th chunk carries the password once, across the
// chunk boundary, so the filter both holds back and redacts.
std::string chunk(std::size_t i) {
  std::string s;
  while (s.size() < kChunk) s += "2026-12-14 18:00:00 [note] InnoDB: buffer pool " + std::to_string(i) + " ready\n";
  s.resize(kChunk);
  if (i % 64 == 63) s.replace(kChunk - 20, 20, kSecret.substr(0, 20));
  if (i % 64 == 0 && i > 0) s.replace(0, 44, kSecret.substr(20));
  return s;
}

const std::vector<std::string>& chunks() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < 128; i++) v.push_back(chunk(i));
    return v;
  }();
  return all;
}

void PlainWrites(benchmark::State& state) {
  auto dir = benchDir("plain");
  for (auto _ : state) {
    int fd = ::open((dir + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    for (std::size_t n = 0, i = 0; n < kTotal; n += kChunk, i++) {
      const auto& c = chunks()[i % chunks().size()];
      if (::write(fd, c.data(), c.size()) != static_cast<ssize_t>(c.size())) state.SkipWithError("write failed");
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  std::filesystem::remove_all(dir);
}

void RedactedRotatingLog(benchmark::State& state) {
  auto dir = benchDir("service-log");
  for (auto _ : state) {
    auto log = vqx::control::openLog(dir + "/service.log");
    if (!log) {
      state.SkipWithError(log.error().message.c_str());
      break;
    }
    vqx::control::CredentialLog redacting(**log, kSecret);
    for (std::size_t n = 0, i = 0; n < kTotal; n += kChunk, i++) {
      if (!redacting.write(chunks()[i % chunks().size()])) state.SkipWithError("filter failed");
    }
    (void)redacting.flush();
    if ((*log)->failed()) state.SkipWithError("the log latched a failure");
    (void)(*log)->close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  std::filesystem::remove_all(dir);
}

BENCHMARK(PlainWrites)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(RedactedRotatingLog)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
