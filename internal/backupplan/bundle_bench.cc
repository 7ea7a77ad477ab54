// Throughput of Seal and Open against the single-core limit of the two
// primitives they chain, with source, bundle and destination on tmpfs so the
// disk does not bound the figures. Not run by CI.
//
//   bundle_bench [DIR]   DIR: a tmpfs directory (default /dev/shm)
//
// With VQX_BUILD_DIR set (and the S3 peer installed there) it also reports
// upload and download rates of a 256 MiB bundle to the loopback peer and the
// peak memory of Upload with 16 and 64 MiB parts.
//
// Reports r_sha and r_gcm (OpenSSL EVP over 1 MiB buffers, one core), the
// limit L = 1 / (1/r_sha + 1/r_gcm), Seal and Open of 8 x 128 MiB against
// L (goal: both at least 0.70 L), peak memory of a child sealing and opening
// a 64 MiB and a 1 GiB tree (it must stay flat), and files per second for
// 3,000 small files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/backupplan/portable.h"
#include "internal/backupplan/s3.h"
#include "internal/catalog/sha256.h"
#include "tests/support/s3_peer.h"
#include "internal/core/files.h"
#include "internal/core/text.h"

namespace {

using namespace vqx;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double shaRate() {
  std::vector<unsigned char> buf(1 << 20, 0x5a);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::size_t n = 0;
  auto start = Clock::now();
  while (seconds(start, Clock::now()) < 1.0) {
    EVP_DigestUpdate(ctx, buf.data(), buf.size());
    n += buf.size();
  }
  EVP_DigestFinal_ex(ctx, md, &len);
  double r = n / seconds(start, Clock::now());
  EVP_MD_CTX_free(ctx);
  return r;
}

double gcmRate() {
  std::vector<unsigned char> in(1 << 20, 0x33), out(in.size() + 16);
  unsigned char key[32] = {1}, iv[12] = {2}, tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  std::size_t n = 0;
  int len = 0;
  auto start = Clock::now();
  while (seconds(start, Clock::now()) < 1.0) {
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    n += in.size();
  }
  double r = n / seconds(start, Clock::now());
  EVP_CIPHER_CTX_free(ctx);
  return r;
}

void makeTree(const std::string& root, int files, std::size_t size) {
  ::mkdir(root.c_str(), 0700);
  auto fd = core::openFile(root + "/bundle.json", O_WRONLY | O_CREAT | O_EXCL, 0600);
  (void)core::writeAll(fd->get(), "{}\n");
  std::string chunk(std::min<std::size_t>(size, 1 << 20), '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + i / 977);
  for (int f = 0; f < files; ++f) {
    auto out = core::openFile(root + "/f" + std::to_string(f), O_WRONLY | O_CREAT | O_EXCL, 0600);
    for (std::size_t left = size; left > 0;) {
      std::size_t k = std::min(left, chunk.size());
      (void)core::writeAll(out->get(), std::string_view(chunk.data(), k));
      left -= k;
    }
  }
}

// Runs fn in a child; returns its peak resident memory in KiB, or -1.
long peakOfChild(const std::function<bool()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    long hwm = -1;
    if (fn()) {
      std::string status = core::readFileNoFollow("/proc/self/status", 1 << 16).value_or("");
      auto at = status.find("VmHWM:");
      if (at != std::string::npos) hwm = std::strtol(status.c_str() + at + 6, nullptr, 10);
    }
    (void)::write(p[1], &hwm, sizeof hwm);
    ::_exit(0);
  }
  ::close(p[1]);
  long hwm = -1;
  (void)::read(p[0], &hwm, sizeof hwm);
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return hwm;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/dev/shm";
  std::string dir = base + "/vqx-bundle-bench-" + core::randomHex(4);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    std::perror("mkdir");
    return 1;
  }
  backupplan::RecoveryKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  auto ctx = core::Context::background();

  double rSha = shaRate(), rGcm = gcmRate();
  double limit = 1 / (1 / rSha + 1 / rGcm);
  std::printf("r_sha %.0f MB/s, r_gcm %.0f MB/s, L %.0f MB/s\n", rSha / 1e6, rGcm / 1e6, limit / 1e6);

  const std::size_t fileSize = 128u << 20;
  makeTree(dir + "/big", 8, fileSize);
  double plain = 8.0 * fileSize;
  auto t0 = Clock::now();
  auto sealed = backupplan::seal(ctx, dir + "/big", dir + "/big.vqxbak", key);
  auto t1 = Clock::now();
  if (!sealed) {
    std::fprintf(stderr, "seal: %s\n", sealed.error().message.c_str());
    return 1;
  }
  auto opened = backupplan::open(ctx, dir + "/big.vqxbak", dir + "/big-open", key);
  auto t2 = Clock::now();
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  double seal = plain / seconds(t0, t1), open = plain / seconds(t1, t2);
  std::printf("Seal 1 GiB: %.0f MB/s = %.2f L (goal 0.70)\n", seal / 1e6, seal / limit);
  std::printf("Open 1 GiB: %.0f MB/s = %.2f L (goal 0.70)\n", open / 1e6, open / limit);

  makeTree(dir + "/mid", 4, 16u << 20);
  for (const auto& [name, label] : {std::pair{"mid", "64 MiB"}, std::pair{"big", "1 GiB"}}) {
    std::string src = dir + "/" + name;
    long sealPeak = peakOfChild([&] { return backupplan::seal(ctx, src, src + "-peak.vqxbak", key).has_value(); });
    long openPeak =
        peakOfChild([&] { return backupplan::open(ctx, src + "-peak.vqxbak", src + "-peak-open", key).has_value(); });
    std::printf("peak memory %s tree: Seal %ld KiB, Open %ld KiB\n", label, sealPeak, openPeak);
  }

  std::string small = dir + "/small";
  makeTree(small, 3000, 2048);
  auto s0 = Clock::now();
  auto smallSealed = backupplan::seal(ctx, small, small + ".vqxbak", key);
  auto s1 = Clock::now();
  auto smallOpened = backupplan::open(ctx, small + ".vqxbak", small + "-open", key);
  auto s2 = Clock::now();
  if (!smallSealed || !smallOpened) {
    std::fprintf(stderr, "small files failed\n");
    return 1;
  }
  std::printf("3,000 small files: Seal %.0f files/s, Open %.0f files/s\n", 3001 / seconds(s0, s1),
              3001 / seconds(s1, s2));

  // Upload and download of a 256 MiB bundle to the loopback S3 peer (needs
  // VQX_BUILD_DIR with the installed peer; the peer bounds the rate).
  if (std::getenv("VQX_BUILD_DIR")) {
    vqx::testing::S3Peer peer;
    auto s3 = backupplan::newS3({peer.endpoint(), "us-east-1", "backups", "bench"},
                                {peer.options().accessKeyId, peer.options().secret, ""});
    if (!s3) {
      std::fprintf(stderr, "s3: %s\n", s3.error().message.c_str());
      return 1;
    }
    http::Options o = s3->client.options();
    o.trustRoots = peer.certificatePem();
    s3->client = http::Client(o);
    std::string file = dir + "/upload.vqxbak";
    makeTree(dir + "/up", 1, 256u << 20);
    std::filesystem::rename(dir + "/up/f0", file);
    catalog::Sha256 sha;
    {
      std::string all = core::readFileNoFollow(file, 512u << 20).value_or("");
      sha.update(all);
    }
    std::string hash = sha.hex();
    std::string ns(32, 'c');
    auto u0 = Clock::now();
    auto up = s3->upload(ctx, "bench/vqx/" + ns + "/a.vqxbak", file, hash);
    auto u1 = Clock::now();
    auto down = s3->download(ctx, "bench/vqx/" + ns + "/a.vqxbak", dir + "/download.vqxbak");
    auto u2 = Clock::now();
    if (!up || !down) {
      std::fprintf(stderr, "s3 transfer failed: %s\n", (!up ? up.error() : down.error()).message.c_str());
      return 1;
    }
    double mb = 256.0 * (1 << 20) / 1e6;
    std::printf("S3 256 MiB: upload (with read-back) %.0f MB/s, download %.0f MB/s\n", mb / seconds(u0, u1),
                mb / seconds(u1, u2));
    int k = 0;
    for (std::int64_t part : {std::int64_t{16} << 20, std::int64_t{64} << 20}) {
      backupplan::S3 sized = *s3;
      sized.partSize = part;
      std::string objectKey = "bench/vqx/" + ns + "/p" + std::to_string(k++) + ".vqxbak";
      long peak = peakOfChild([&] { return sized.upload(ctx, objectKey, file, hash).has_value(); });
      std::printf("peak memory of Upload with %lld MiB parts: %ld KiB\n", static_cast<long long>(part >> 20), peak);
    }
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  benchmark::Shutdown();
  return 0;
}
