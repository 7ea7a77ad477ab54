// What a plan adds on top of its work, as two ratios side by side:
//  (1) a one-service Run whose export hook copies a prepared portable
//      directory (256 MiB by default), less the copy, against Seal plus
//      S3::upload (read-back included) of the same directory called directly
//      (goal: at most 1.10x);
//  (2) a save and a strict read of a plan file holding 25,000 objects against
//      workspace::atomicBytes and core::parseJSON of the same bytes, with the
//      number of saves a two-service run makes;
//  (3) the run's rate against the slowest of what it cannot avoid, each
//      measured alone in the same run: AES-256-GCM and SHA-256 of 64 MiB in
//      memory on one core, and the upload with its read-back of the sealed
//      file to the same peer (goal: at least 0.7).
// Needs the S3 peer (VQX_BUILD_DIR with s3-peer installed) and a directory
// of the running account outside /tmp: backup_plan_bench DIR [MiB].
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/backupplan/plans.h"
#include "internal/backupplan/portable.h"
#include "internal/core/json.h"
#include "internal/core/private_files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"
#include "tests/support/s3_peer.h"

namespace vqx {
namespace {

using Steady = std::chrono::steady_clock;

double since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

void writePrivate(const std::string& path, const std::string& data) {
  auto fd = core::openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd || !core::writeAll(fd->get(), data)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// A portable directory of size bytes in 16 MiB files.
void makePortable(const std::string& dir, std::size_t size) {
  core::makePrivateDirectory(dir);
  writePrivate(dir + "/bundle.json", "{}");
  std::string chunk(16 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  for (std::size_t done = 0, n = 0; done < size; done += chunk.size(), ++n)
    writePrivate(dir + "/data-" + std::to_string(n), chunk);
}

// Bytes per second of AES-256-GCM (encrypt) or SHA-256 over size bytes in
// memory, in 1 MiB calls as a streaming writer makes them.
double memoryRate(bool aes, std::size_t size) {
  std::string buf(1 << 20, 'x'), out(buf.size() + 32, '\0');
  unsigned char key[32] = {1}, iv[12] = {2}, tag[16], digest[32];
  auto start = Steady::now();
  if (aes) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    int n = 0;
    for (std::size_t done = 0; done < size; done += buf.size()) {
      EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(buf.data()), static_cast<int>(buf.size()));
    }
    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()), &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(c);
  } else {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    for (std::size_t done = 0; done < size; done += buf.size()) EVP_DigestUpdate(c, buf.data(), buf.size());
    unsigned len = 0;
    EVP_DigestFinal_ex(c, digest, &len);
    EVP_MD_CTX_free(c);
  }
  return static_cast<double>(size) / since(start);
}

}  // namespace
}  // namespace vqx

int main(int argc, char** argv) {
  using namespace vqx;
  if (argc < 2) {
    std::fprintf(stderr, "usage: backup_plan_bench DIR [MiB]\n");
    return 2;
  }
  std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 256;
  std::string dir = std::string(argv[1]) + "/vqx-plan-bench-" + core::randomHex(4);
  core::makePrivateDirectory(dir);
  vqx::testing::S3Peer peer;
  std::string credentials = dir + "/s3.json", keyFile = dir + "/recovery.key";
  writePrivate(credentials, nlohmann::json{{"accessKeyId", peer.options().accessKeyId},
                                           {"secretAccessKey", peer.options().secret}}
                                .dump());
  if (!backupplan::generateKey(keyFile)) {
    std::fprintf(stderr, "cannot make the key\n");
    return 1;
  }
  std::string pem = peer.certificatePem();
  auto maker = [pem](const backupplan::Destination& d, const backupplan::Credentials& c) -> Result<backupplan::S3> {
    auto s3 = backupplan::newS3(d, c);
    if (!s3) return s3;
    http::Options o = s3->client.options();
    o.trustRoots = pem;
    s3->client = http::Client(o);
    return s3;
  };
  std::string prepared = dir + "/prepared";
  makePortable(prepared, mib << 20);
  auto ctx = core::Context::background();
  const std::string service = "ssssssssssssssssssssssssssssssss";

  // (1) Seal and Upload directly.
  auto key = backupplan::readKey(keyFile);
  backupplan::Destination where{peer.endpoint(), "us-east-1", "backups", "bench/direct"};
  auto s3 = maker(where, *backupplan::readCredentials(credentials));
  auto t0 = Steady::now();
  auto sealed = backupplan::seal(ctx, prepared, dir + "/direct.vqxbak", *key);
  double sealOnly = since(t0);
  auto tUp = Steady::now();
  auto uploaded = sealed ? s3->upload(ctx, "bench/direct/vqx/" + std::string(32, 'a') + "/x.vqxbak",
                                      dir + "/direct.vqxbak", sealed->sha256)
                         : Result<std::int64_t>(std::unexpected(sealed.error()));
  double uploadOnly = since(tUp);
  double direct = since(t0);
  if (!uploaded) {
    std::fprintf(stderr, "direct: %s\n", uploaded.error().message.c_str());
    return 1;
  }

  // (1) The same through a plan run; the hook's copy is timed and taken off.
  backupplan::Store store;
  store.root = dir + "/data";
  store.makeClient = maker;
  double copy = 0;
  store.exportHook = [&](const core::Context&, const std::string&, const std::string& destination,
                         const backupplan::SnapshotNaming&) {
    auto c0 = Steady::now();
    std::filesystem::copy(prepared, destination, std::filesystem::copy_options::recursive);
    std::filesystem::permissions(destination, std::filesystem::perms::owner_all);
    copy += since(c0);
    return backupplan::Exported{core::randomHex(16), {}};
  };
  int saves = 0;
  store.step = [&](std::string_view step) {
    for (auto s : {"running", "local-copy", "object", "retention-saved", "pruned", "finished"})
      if (step == s) ++saves;
  };
  backupplan::Plan plan;
  plan.name = "bench";
  plan.services = {service};
  plan.atUTC = "03:00";
  plan.keep = 7;
  plan.localKeep = 2;
  plan.enabled = true;
  plan.destination = {peer.endpoint(), "us-east-1", "backups", "bench/plan"};
  plan.credentialsFile = credentials;
  plan.keyFile = keyFile;
  if (auto set = store.set(plan); !set.result) {
    std::fprintf(stderr, "set: %s\n", set.result.error().message.c_str());
    return 1;
  }
  auto t1 = Steady::now();
  auto run = store.run(ctx, "bench");
  double viaPlan = since(t1) - copy;
  if (!run.result) {
    std::fprintf(stderr, "run: %s\n", run.result.error().message.c_str());
    return 1;
  }

  // Saves of a two-service run (small portable directories).
  std::string small = dir + "/small";
  std::filesystem::remove_all(prepared);
  makePortable(small, 1);
  prepared = small;
  plan.name = "two";
  plan.services = {service, "tttttttttttttttttttttttttttttttt"};
  store.set(plan);
  saves = 0;
  store.run(ctx, "two");
  int twoServiceSaves = saves;

  // (2) A plan file of 25,000 objects as short as the rules allow (so they
  // fit in 8 MiB): the store's save and strict read against the shared
  // writer and parser on the same bytes.
  auto status = store.read("bench");
  for (int i = 0; i < 25'000; ++i) {
    backupplan::Object o;
    o.service = "s";
    o.backupID = core::randomHex(16);
    o.key = "k";
    o.sha256 = std::string(64, 'c');
    o.bytes = 1;
    o.verifiedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    o.destinationID = std::string(64, 'd');
    status->objects.push_back(std::move(o));
  }
  // Indented, 25,000 of them do not fit in 8 MiB: as many as fit.
  while (core::dumpIndented(backupplan::toJson(*status)).size() > backupplan::kMetadataLimit)
    status->objects.resize(status->objects.size() - 250);
  const int rounds = 10;
  auto t2 = Steady::now();
  for (int i = 0; i < rounds; ++i) {
    auto saved = store.save(*status);
    auto read = saved ? store.read("bench") : Result<backupplan::PlanStatus>(std::unexpected(saved.error()));
    if (!read) {
      std::fprintf(stderr, "plan file: %s\n", read.error().message.c_str());
      return 1;
    }
  }
  double storeIO = since(t2);
  std::string bytes = core::dumpIndented(backupplan::toJson(*status));
  std::string plain = dir + "/plain.json";
  auto t3 = Steady::now();
  for (int i = 0; i < rounds; ++i) {
    if (!workspace::atomicBytes(plain, bytes, 0600)) return 1;
    auto text = core::readFileNoFollow(plain, 16 << 20);
    if (!text || !core::parseJSON(*text, {.maxBytes = 16 << 20})) return 1;
  }
  double sharedIO = since(t3);

  std::printf("%-58s %10s %10s %7s\n", "", "plan", "direct", "ratio");
  std::printf("%-58s %9.2fs %9.2fs %6.2fx  (goal 1.10x; copy %.2fs taken off)\n",
              ("one-service run of " + std::to_string(mib) + " MiB vs Seal + Upload").c_str(), viaPlan, direct,
              viaPlan / direct, copy);
  std::printf("%-58s %8.1fms %8.1fms %6.2fx\n",
              ("save + strict read of " + std::to_string(status->objects.size()) + " objects vs AtomicBytes + parse")
                  .c_str(),
              storeIO / rounds * 1e3, sharedIO / rounds * 1e3, storeIO / sharedIO);
  std::printf("saves of a two-service run: %d\n", twoServiceSaves);
  double bytesRun = static_cast<double>(mib << 20);
  double aes = memoryRate(true, 64u << 20), sha = memoryRate(false, 64u << 20);
  double transfer = bytesRun / uploadOnly, runRate = bytesRun / viaPlan;
  double floorRate = std::min({aes, sha, transfer});
  std::printf("rates MiB/s: AES-256-GCM %.0f, SHA-256 %.0f, upload+read-back %.0f (seal alone %.0f); run %.0f\n",
              aes / 1048576, sha / 1048576, transfer / 1048576, bytesRun / sealOnly / 1048576, runRate / 1048576);
  std::printf("run rate against the slowest of them: %.2f (goal at least 0.70)\n", runRate / floorRate);
  std::filesystem::remove_all(dir);
  return 0;
}
