// The snapshot copy (scan, copy with SHA-256, a flush per file and per
// directory) next to `cp -a` followed by one `sync` of the same tree, in the
// same run: (a) 1 GiB in four large files (goal: within 1.3 times), (b)
// 20,000 small files in 100 directories (time and the number of flushes).
// Then the peak memory of reading back a manifest of 200,000 rows. Run as
// any account; the trees are made under $HOME:
//   build/internal/control/snapshot_copy_bench
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/control/snapshots.h"
#include "internal/core/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string benchDir() {
  const char* home = std::getenv("HOME");
  std::string dir = std::string(home ? home : "/nonexistent") + "/vqx-bench-snapshot-" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

void writeFile(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + size) & 0xff);
  for (std::size_t done = 0; done < size;) {
    auto n = std::min(block.size(), size - done);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  ::close(fd);
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void dropCaches() { (void)std::system("sync"); }

// One comparison on the tree at source; returns (ours, reference) seconds.
std::pair<double, double> compare(const std::string& dir, const std::string& source, std::size_t& flushes) {
  dropCaches();
  auto ours = Clock::now();
  auto copied = vqx::control::copyDataWithRustFSAudit(vqx::core::Context::background(), source, dir + "/ours",
                                                      std::nullopt, false);
  double o = seconds(ours);
  if (!copied) {
    std::fprintf(stderr, "copy: %s\n", copied.error().message.c_str());
    std::exit(1);
  }
  flushes = copied->files.size() + 1;  // every file and directory, and the destination
  dropCaches();
  auto reference = Clock::now();
  std::string command = "cp -a '" + source + "' '" + dir + "/reference' && sync";
  if (std::system(command.c_str()) != 0) std::exit(1);
  double r = seconds(reference);
  fs::remove_all(dir + "/ours");
  fs::remove_all(dir + "/reference");
  return {o, r};
}

long peakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  // The manifest is read back in a child of its own, whose peak is its own.
  {
    auto dir = benchDir();
    vqx::control::BackupManifest m;
    m.backup = {.id = std::string(32, 'a'), .serviceID = std::string(32, 'b'), .kind = "redis"};
    m.service = {.id = std::string(32, 'b'), .name = "cache", .kind = "redis", .port = 6379};
    for (int i = 0; i < 200'000; ++i)
      m.files.push_back({.path = "d" + std::to_string(i / 1000) + "/file-" + std::to_string(i),
                         .size = 4096,
                         .sha256 = std::string(64, 'f')});
    auto text = vqx::core::dumpCompact(vqx::control::toJson(m));
    auto path = dir + "/manifest.json";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !vqx::core::writeAll(fd, text)) return 1;
    ::close(fd);
    pid_t child = ::fork();
    if (child == 0) {
      long start = peakKiB();
      auto bytes = vqx::core::readFileNoFollow(path, vqx::control::kMaxManifestBytes);
      if (!bytes) ::_exit(1);
      auto json = vqx::core::parseJSON(*bytes, {.maxBytes = vqx::control::kMaxManifestBytes});
      if (!json) ::_exit(1);
      auto back = vqx::control::manifestFromJson(*json);
      std::printf("manifest of 200,000 rows (%.1f MiB): reader's peak %.1f MiB, %.1f MiB above its start\n",
                  static_cast<double>(bytes->size()) / (1 << 20), peakKiB() / 1024.0, (peakKiB() - start) / 1024.0);
      std::fflush(stdout);
      ::_exit(back && back->files.size() == 200'000 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(dir);
    if (status != 0) return 1;
  }

  auto dir = benchDir();
  auto large = dir + "/large";
  fs::create_directory(large);
  for (int i = 0; i < 4; ++i) writeFile(large + "/file-" + std::to_string(i), std::size_t(256) << 20);
  std::size_t flushes = 0;
  auto [ol, rl] = compare(dir, large, flushes);
  std::printf("(a) 1 GiB in 4 files: snapshot copy %.2f s, cp -a + sync %.2f s, ratio %.2f (goal <= 1.30)\n", ol, rl,
              ol / rl);
  fs::remove_all(large);

  auto small = dir + "/small";
  fs::create_directory(small);
  for (int d = 0; d < 100; ++d) {
    auto sub = small + "/dir-" + std::to_string(d);
    fs::create_directory(sub);
    for (int i = 0; i < 200; ++i) writeFile(sub + "/file-" + std::to_string(i), 4096);
  }
  auto [os, rs] = compare(dir, small, flushes);
  std::printf("(b) 20,000 files of 4 KiB: snapshot copy %.2f s with %zu flushes, cp -a + sync %.2f s, ratio %.2f\n", os,
              flushes, rs, os / rs);
  fs::remove_all(dir);
  return 0;
}
