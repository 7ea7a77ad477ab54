// Self-update against the work it cannot avoid. One side installs a release
// through the updater (feed check, download, checksum, gunzip and tar,
// ELF check, temporary file, flush, rename, directory flush); the other
// does only the download of the same bytes, SHA-256, gunzip, write, flush
// and rename with the same libraries. Each run is a fresh process, so its
// peak memory above its starting size is the run's own. The executable is
// the static release stand-in padded with random bytes to the built vqx's
// size, so the archive barely compresses, as a stripped program's would not
// much either.
//
// Goals: install time at most 1.3 times the direct work; install peak at
// most three times archive plus executable.
//
//   cmake --build build --target self_update_bench && build/bench/self_update_bench
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/catalog/tar.h"
#include "internal/core/files.h"
#include "internal/core/private_files.h"
#include "internal/core/text.h"
#include "internal/http/client.h"
#include "internal/updater/updater.h"
#include "tests/support/archive.h"
#include "tests/support/download_server.h"
#include "tests/support/signing.h"

namespace {

namespace fs = std::filesystem;
using namespace vqx;
using Clock = std::chrono::steady_clock;

// Returns the number that follows a field at the start of a line in this process's own status: for
// "VmRSS:" a line "VmRSS:   8200 kB" gives 8200, since atol skips the blanks and stops at the
// unit. A field that isn't found gives 0.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

// Hands out a block of memory piece by piece, so that GzipReader can read the downloaded archive
// as a stream. It keeps a view, not a copy: the bytes must outlive every read.
class MemoryReader final : public catalog::ByteReader {
 public:
  explicit MemoryReader(std::string_view d) : d_(d) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Clamped to what is left: 100 bytes read 64 at a time give 64, 36, then 0 for good.
    std::size_t k = std::min(n, d_.size() - at_);
    std::copy_n(d_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string_view d_;
  std::size_t at_ = 0;
};

// Ends whichever process calls it. In a child, exit status 1 is what makes runChild give up in the
// parent too.
void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One run in this (fresh) process: prints seconds and peak KiB above the start.
int child(const std::string& mode, const std::string& origin, const std::string& keyHex, const std::string& dir,
          const std::string& archivePath) {
  // Taken before any work. VmRSS is the resident size now and VmHWM, read at the end, its highest
  // value so far, so the difference is the growth of this run: 8000 at the start and a peak of
  // 60000 print 52000.
  long start = statusKiB("VmRSS:");
  auto t0 = Clock::now();
  const std::string target = dir + "/bin/vqx";
  if (mode == "install") {
    updater::Client c;
    c.origin = origin;
    // Two hex digits make one key byte ("0a" gives 10), undoing the parent's toHex.
    for (std::size_t i = 0; i < keyHex.size(); i += 2) c.key += static_cast<char>(std::stoi(keyHex.substr(i, 2), nullptr, 16));
    // The version passed as installed is below the feed's 0.7.1, so there is an update to install.
    // The check below turns "nothing newer" into a failure, since otherwise a run without an
    // install would be timed.
    auto r = c.install(core::Context::background(), "0.7.0", target);
    if (!r || !r->updateAvailable) die("install: " + (r ? std::string("not newer") : r.error().message));
  } else {
    http::Client client;
    auto response = client.send(core::Context::background(), {.url = origin + "/" + archivePath});
    if (!response || response->status != 200) die("download failed");
    // Moved rather than copied: a second archive in memory would count towards the direct side's
    // peak.
    std::string archive = std::move(response->body);
    if (catalog::sha256Hex(archive).empty()) die("sha256");
    MemoryReader source(archive);
    catalog::GzipReader gunzip(source);
    std::string tar;
    std::string chunk(1 << 16, '\0');
    for (;;) {
      auto n = gunzip.read(chunk.data(), chunk.size());
      if (!n) die("gunzip: " + n.error().message);
      if (*n == 0) break;
      tar.append(chunk.data(), *n);
    }
    // clear alone keeps the capacity, hence the shrink. The reader still views the old bytes, so
    // gunzip must not be read past this point. The peak reached so far stays in VmHWM.
    archive.clear();
    archive.shrink_to_fit();
    // In the target's own directory, so the rename stays within one file system and replaces the
    // target in one step.
    const std::string tmp = dir + "/bin/.direct";
    auto fd = core::openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (!fd) die(fd.error().message);
    // The executable's bytes lie after the top directory's and its own header.
    if (!core::writeAll(fd->get(), std::string_view(tar).substr(1024, tar.size() - 1024 - 1024))) die("write");
    // Before the rename, so that the target's name never refers to contents not yet flushed; the
    // directory sync further down then makes the rename itself durable.
    if (!core::fsyncFd(fd->get(), tmp)) die("fsync");
    fd->reset();
    if (::rename(tmp.c_str(), target.c_str()) != 0) die("rename");
    if (!core::syncDirectory(dir + "/bin")) die("sync");
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // runChild parses exactly this pair, so a child must print nothing else to standard output
  // before it.
  std::printf("%.6f %ld\n", seconds, statusKiB("VmHWM:") - start);
  return 0;
}

struct Sample {
  double seconds;
  long peakKiB;
};

// Runs this same executable again with the given arguments, the first being its argv[0]. The exec
// gives the child a memory high-water mark of its own. The parent closes its write end, or read
// would never see the end of the output, and reads everything before it waits, so the child can't
// block on a full pipe.
Sample runChild(const std::vector<std::string>& args) {
  int pipeFd[2];
  if (::pipe(pipeFd) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFd[1], 1);
    std::vector<char*> argv;
    // execv wants writable char pointers; they point into this copy, which must not change size
    // after they are taken.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(pipeFd[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(pipeFd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Also catches a failed exec, which exits with 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed");
  Sample s{};
  std::sscanf(out.c_str(), "%lf %ld", &s.seconds, &s.peakKiB);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], argv[4], argv[5], argv[6]);

  const char* buildEnv = std::getenv("VQX_BUILD_DIR");
  const std::string build = buildEnv ? buildEnv : VQX_DEFAULT_BUILD_DIR;
  std::string program;
  {
    std::ifstream in(build + "/tests/support/vqx_release_standin", std::ios::binary);
    program.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::uintmax_t size = fs::file_size(build + "/cmd/vqx/vqx");
  if (program.empty() || size < program.size()) die("build vqx and vqx_release_standin first");
  std::mt19937_64 rng(7);
  while (program.size() < size) program += static_cast<char>(rng());

  const std::string top = "vqx-0.7.1-linux-amd64";
  // The direct child relies on this layout: the directory's header and the file's header, 512
  // bytes each, make the 1024 it skips.
  std::string archive =
      testing::gzip(testing::TarBuilder().dir(top + "/").file(top + "/vqx", program, 0755).end().bytes());
  std::string sha = catalog::sha256Hex(archive);
  std::string archivePath = fmt::format("releases/linux-cli/0.7.1/amd64/{}/vqx-0.7.1-linux-amd64.tar.gz", sha);
  auto signer = testing::Signer::generate();
  // Builds a feed entry whose path carries the archive's checksum. For amd64 it must come out
  // equal to archivePath, the only archive path the server has a rule for.
  auto entry = [&](const std::string& arch, const std::string& bytes) {
    std::string s = catalog::sha256Hex(bytes);
    return nlohmann::json{
        {"arch", arch},
        {"version", "0.7.1"},
        {"archive",
         {{"path", fmt::format("releases/linux-cli/0.7.1/{}/{}/vqx-0.7.1-linux-{}.tar.gz", arch, s, arch)},
          {"sha256", s},
          {"size", bytes.size()}}}};
  };
  // The feed is dated a minute back and expires a day (86400 s) ahead, so the present lies inside
  // its period for the whole run.
  std::time_t now = std::time(nullptr);
  nlohmann::json payload = {{"schemaVersion", 1},
                            {"platform", "linux-cli"},
                            {"version", "0.7.1"},
                            {"generatedAt", core::formatUTC(now - 60)},
                            {"expiresAt", core::formatUTC(now + 86400)},
                            {"productionQualified", true},
                            {"packages", {entry("amd64", archive), entry("arm64", "x")}}};
  testing::DownloadServer server;
  server.setRule("/linux/v1/cli-stable.json", {.body = signer.envelope(payload.dump())});
  server.setRule("/" + archivePath, {.body = archive});

  const std::string dir = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") /
                          fmt::format("vqx-self-update-bench-{}", ::getpid());
  fs::create_directories(dir + "/bin");
  ::chmod((dir + "/bin").c_str(), 0755);
  // Hex because the key travels as a program argument, which a zero byte would cut short.
  const std::string keyHex = core::toHex(signer.publicKey());

  std::vector<double> install, direct;
  std::vector<long> installPeak, directPeak;
  // Both sides run in every round, so slow drifts of the machine touch both. With seven rounds the
  // median is the fourth value in order.
  for (int round = 0; round < 7; round++) {
    // A fresh old executable for every install: the target is replaced.
    std::ofstream(dir + "/bin/vqx", std::ios::binary | std::ios::trunc) << "old";
    ::chmod((dir + "/bin/vqx").c_str(), 0755);
    Sample a = runChild({"self_update_bench", "--child", "install", server.origin(), keyHex, dir, archivePath});
    Sample b = runChild({"self_update_bench", "--child", "direct", server.origin(), keyHex, dir, archivePath});
    install.push_back(a.seconds), installPeak.push_back(a.peakKiB);
    direct.push_back(b.seconds), directPeak.push_back(b.peakKiB);
  }
  fs::remove_all(dir);
  // Takes its vector by value, so sorting leaves the samples in round order.
  auto median = [](auto v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double ti = median(install), td = median(direct);
  // In KiB like the peaks, so the two divide directly: 30 MiB in all is 30720, and a peak of 61440
  // prints 2.00.
  double budget = static_cast<double>(archive.size() + program.size()) / 1024;
  std::printf("archive %.1f MiB, executable %.1f MiB\n", archive.size() / 1048576.0, program.size() / 1048576.0);
  std::printf("time:   install %.1f ms | direct %.1f ms | ratio %.2f (goal <= 1.30)\n", ti * 1000, td * 1000, ti / td);
  std::printf("memory: install peak %.1f MiB | direct peak %.1f MiB | archive+executable %.1f MiB | install/(archive+executable) %.2f (goal <= 3.00)\n",
              median(installPeak) / 1024.0, median(directPeak) / 1024.0, budget / 1024, median(installPeak) / budget);
  return 0;
}
