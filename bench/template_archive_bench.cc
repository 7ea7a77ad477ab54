// Unpacking a template release archive against the system's own tools doing
// the same work: extractTar of a phpMyAdmin-sized archive (about 5,000
// files, 40 MB unpacked) against `tar -xzf` followed by one `sync -f` of the
// destination's file system, and extractZip of a WordPress-sized archive
// (about 3,000 files) with its MD5 inventory against `unzip -q` followed by
// one `sync -f`. Goal: at most 1.5x each. extractTar and extractZip flush
// every file they write; the report gives that count and the share of the
// time the flushes take (measured as the same files written without them).
// Also reports this process's peak RSS (goal: under 200 MiB).
//
// Needs python3, tar, unzip and sync; run it by hand from any account:
// ninja -C build template_archive_bench && build/bench/template_archive_bench
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/process.h"
#include "internal/templates/archives.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vqx;

constexpr int kRounds = 1;

// Files of mixed sizes, half compressible text and half random bytes.
constexpr const char* kMakeArchives = R"py(
import hashlib, io, json, os, random, sys, tarfile, zipfile
out = sys.argv[1]
random.seed(7)
def content(i, size):
    if i % 2:
        return os.urandom(size)
    word = ("<?php // line %d of a template file\n" % i).encode()
    return (word * (size // len(word) + 1))[:size]
tar = tarfile.open(os.path.join(out, "release.tar.gz"), "w:gz", compresslevel=6)
for i in range(5000):
    data = content(i, random.randint(1000, 15000))
    ti = tarfile.TarInfo("phpMyAdmin-5.2.1-all-languages/dir%02d/sub%d/file%05d.php" % (i % 50, i % 7, i))
    ti.size = len(data)
    tar.addfile(ti, io.BytesIO(data))
tar.close()
inventory = {}
with zipfile.ZipFile(os.path.join(out, "release.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(3000):
        data = content(i, random.randint(1000, 20000))
        name = "wp-includes/dir%02d/file%05d.php" % (i % 40, i)
        z.writestr("wordpress/" + name, data)
        inventory[name] = hashlib.md5(data).hexdigest()
with open(os.path.join(out, "inventory.json"), "w") as f:
    json.dump(inventory, f)
)py";

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "template_archive_bench: %s\n", text.c_str());
  std::exit(1);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void sh(const std::vector<std::string>& argv) {
  auto r = core::run({.argv = argv}, {.stderrMode = core::RunOptions::Stderr::merge});
  if (!r || !r->status.success()) die(argv[0] + " failed: " + (r ? r->out : r.error().message));
}

template <class F>
double median(const std::string& base, F&& once) {
  std::vector<double> t;
  for (int i = 0; i < kRounds; i++) {
    std::string dest = base + "/" + std::to_string(i);
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto start = Clock::now();
    once(dest);
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    fs::remove_all(dest);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The same files written as extractTar writes them, without the flushes.
double unflushed(const std::string& base, const std::string& archive, std::size_t& files) {
  return median(base, [&](const std::string& dest) {
    if (auto s = templates::extractTar(archive, dest, "phpMyAdmin-5.2.1-all-languages"); !s) die(s.error().message);
    files = 0;
    for (auto& e : fs::recursive_directory_iterator(dest)) files += e.is_regular_file();
  });
}

long peakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  std::string work = fs::current_path().string() + "/template-archive-bench-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) die("cannot create a work directory");
  sh({"python3", "-c", kMakeArchives, work});
  std::string tgz = slurp(work + "/release.tar.gz"), zip = slurp(work + "/release.zip");
  std::map<std::string, std::string> inventory;
  auto listed = nlohmann::json::parse(slurp(work + "/inventory.json"));
  for (auto it = listed.begin(); it != listed.end(); ++it) inventory[it.key()] = it.value().get<std::string>();

  double ours = median(work + "/tar-ours", [&](const std::string& dest) {
    if (auto s = templates::extractTar(tgz, dest, "phpMyAdmin-5.2.1-all-languages"); !s) die(s.error().message);
  });
  long tarRSS = peakRSSKiB();
  double theirs = median(work + "/tar-system", [&](const std::string& dest) {
    sh({"tar", "-xzf", work + "/release.tar.gz", "-C", dest});
    sh({"sync", "-f", dest});
  });
  std::size_t files = 0;
  // Flushing cannot be switched off in extractTar; its share is estimated as
  // what the same unpacking costs on a file system that ignores flushes
  // (tmpfs, when /dev/shm is one) against this one.
  double flushless = 0;
  if (fs::exists("/dev/shm")) {
    std::string shm = "/dev/shm/template-archive-bench-XXXXXX";
    if (::mkdtemp(shm.data()) != nullptr) {
      flushless = unflushed(shm, tgz, files);
      fs::remove_all(shm);
    }
  }
  double zipOurs = median(work + "/zip-ours", [&](const std::string& dest) {
    if (auto s = templates::extractZip(zip, dest, "wordpress", inventory); !s) die(s.error().message);
  });
  long zipRSS = peakRSSKiB();
  double zipTheirs = median(work + "/zip-system", [&](const std::string& dest) {
    sh({"unzip", "-q", work + "/release.zip", "-d", dest});
    sh({"sync", "-f", dest});
  });
  fs::remove_all(work);

  std::printf("extractTar  %6.3f s   tar -xzf + sync -f  %6.3f s   ratio %.2fx (goal <= 1.5x)\n", ours, theirs,
              ours / theirs);
  std::printf("  %zu files flushed one by one (%.0f MB archive)", files, tgz.size() / 1e6);
  if (flushless > 0) {
    std::printf("; the same unpacking on tmpfs takes %.3f s, so flushing is about %.0f%% of the time\n", flushless,
                100.0 * (ours - flushless) / ours);
  } else {
    std::printf("\n");
  }
  std::printf("extractZip  %6.3f s   unzip -q + sync -f  %6.3f s   ratio %.2fx (goal <= 1.5x), %zu files\n", zipOurs,
              zipTheirs, zipOurs / zipTheirs, inventory.size());
  std::printf("peak RSS: %.1f MiB after the tar runs, %.1f MiB after the ZIP runs (goal < 200 MiB)\n", tarRSS / 1024.0,
              zipRSS / 1024.0);
  return 0;
}
