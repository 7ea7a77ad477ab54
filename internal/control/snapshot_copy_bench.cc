// The snapshot copy (scan, copy with SHA-256, one flush of the tree) as a
// backup takes it, and the copy back against its inventory as a restore
// makes a generation, each next to `cp -a` followed by one `sync` of the
// same tree in the same round: (a) 1 GiB in four large files (goal: within
// 1.3 times), (b) 20,000 small files in 100 directories (goal: within 2
// times); min / median / max of the ratio over the rounds. First the peak
// memory of reading back a manifest of 200,000 rows. Run as any account;
// the trees are made under $HOME:
//   build/internal/control/snapshot_copy_bench [rounds, default 5] [threads]
// threads: files copied at once; by default as many as the copy itself
// picks (the processors idle at its start).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ratios.h"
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

// One round on the tree at source: the snapshot copy (fresh, as a backup
// takes it), the copy back from it against its inventory (as a restore makes
// a generation), and `cp -a` + one `sync`; the order rotates by round.
// Returns the seconds of each.
struct Round {
  double backup = 0, restore = 0, reference = 0;
};

Round compare(const std::string& dir, const std::string& source, int round, std::size_t& directories,
              const vqx::control::CopyOptions& options) {
  Round r;
  vqx::control::Inventory inventory;
  auto backup = [&] {
    auto t = Clock::now();
    auto copied = vqx::control::copyDataWithRustFSAudit(vqx::core::Context::background(), source, dir + "/ours",
                                                        std::nullopt, false, options);
    r.backup = seconds(t);
    if (!copied) {
      std::fprintf(stderr, "copy: %s\n", copied.error().message.c_str());
      std::exit(1);
    }
    inventory = copied->files;
    directories = 0;
    for (const auto& row : inventory) directories += row.directory ? 1 : 0;
  };
  auto restore = [&] {
    auto t = Clock::now();
    auto copied = vqx::control::copyDataWithRustFSAudit(vqx::core::Context::background(), dir + "/ours",
                                                        dir + "/restored", std::cref(inventory), false, options);
    r.restore = seconds(t);
    if (!copied) {
      std::fprintf(stderr, "restore copy: %s\n", copied.error().message.c_str());
      std::exit(1);
    }
  };
  auto reference = [&] {
    auto t = Clock::now();
    std::string command = "cp -a '" + source + "' '" + dir + "/reference' && sync";
    if (std::system(command.c_str()) != 0) std::exit(1);
    r.reference = seconds(t);
  };
  dropCaches();
  if (round % 2 == 0) {
    backup();
    dropCaches();
    restore();
    dropCaches();
    reference();
  } else {
    reference();
    dropCaches();
    backup();
    dropCaches();
    restore();
  }
  fs::remove_all(dir + "/ours");
  fs::remove_all(dir + "/restored");
  fs::remove_all(dir + "/reference");
  return r;
}

void report(const char* what, const std::vector<Round>& rounds, double goal) {
  std::vector<double> snapshots, restores, references;
  for (const auto& r : rounds) {
    snapshots.push_back(r.backup);
    restores.push_back(r.restore);
    references.push_back(r.reference);
  }
  vqx::bench::printRatios((std::string(what) + ", snapshot copy vs cp -a + sync").c_str(), snapshots, references, goal);
  vqx::bench::printRatios((std::string(what) + ", restore copy vs cp -a + sync").c_str(), restores, references, goal);
}

long peakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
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

  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  vqx::control::CopyOptions options;
  if (argc > 2) options.threads = static_cast<unsigned>(std::max(0, std::atoi(argv[2])));
  auto dir = benchDir();
  auto large = dir + "/large";
  fs::create_directory(large);
  for (int i = 0; i < 4; ++i) writeFile(large + "/file-" + std::to_string(i), std::size_t(256) << 20);
  std::size_t directories = 0;
  std::vector<Round> results;
  for (int i = 0; i < rounds; ++i) results.push_back(compare(dir, large, i, directories, options));
  report("(a) 1 GiB in 4 files", results, 1.3);
  fs::remove_all(large);

  auto small = dir + "/small";
  fs::create_directory(small);
  for (int d = 0; d < 100; ++d) {
    auto sub = small + "/dir-" + std::to_string(d);
    fs::create_directory(sub);
    for (int i = 0; i < 200; ++i) writeFile(sub + "/file-" + std::to_string(i), 4096);
  }
  results.clear();
  for (int i = 0; i < rounds; ++i) results.push_back(compare(dir, small, i, directories, options));
  report("(b) 20,000 files of 4 KiB in 100 directories", results, 2.0);
  fs::remove_all(dir);
  return 0;
}
