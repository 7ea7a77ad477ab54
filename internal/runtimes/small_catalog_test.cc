#include "internal/runtimes/small_catalog_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/catalog/sha256.h"
#include "internal/core/text.h"
#include "tests/support/archive.h"
#include "tests/support/catalog_document.h"

namespace vqx::runtimes {

namespace fs = std::filesystem;

SmallCatalog::SmallCatalog() : signer_(vqx::testing::Signer::generate()) {
  fs::create_directories(dir_.sub("www/linux/v1"));
  server_ = std::make_unique<vqx::testing::DownloadServer>(vqx::testing::DownloadServer::Options{.root = dir_.sub("www")});
}

catalog::Package SmallCatalog::add(const std::string& kind, const std::string& version, const std::string& line,
                                   bool previewOnly, const std::string& id) {
  // A native program the package checks accept; what it does is never asked.
  static const std::string program = vqx::testing::readFile("/bin/true");
  const std::string path = "bin/" + kind;
  catalog::Package p;
  p.ID = id.empty() ? kind + "-" + version + "-linux-amd64" : id;
  p.Kind = kind;
  p.Version = version;
  p.CompatibilityLine = line;
  p.Architecture = "amd64";
  p.Libc = "glibc";
  p.MinimumLibc = "2.36";
  p.MinimumKernel = "3.2";
  if (kind == "bun") p.RequiredCPUFeatures = {"sse4_2"};
  p.Executables = {{kind, path}};
  p.Files = {catalog::File{.Path = path,
                           .SHA256 = catalog::sha256Hex(program),
                           .Size = static_cast<std::int64_t>(program.size()),
                           .Mode = 0755}};
  vqx::testing::TarBuilder tar;
  std::string archive = vqx::testing::gzip(tar.dir("bin/").file(path, program, 0755).end().bytes());
  p.Archive.SHA256 = catalog::sha256Hex(archive);
  p.Archive.Size = static_cast<std::int64_t>(archive.size());
  p.Archive.Path = catalog::releasePath(p);
  std::string file = dir_.sub("www/" + p.Archive.Path);
  fs::create_directories(fs::path(file).parent_path());
  vqx::testing::writeFile(file, archive, 0644);
  // Packages of another id for a version already offered are served only
  // through publish(packages): one catalog offers each version once.
  for (const auto& other : preview_)
    if (other.Kind == kind && other.Version == version) return p;
  preview_.push_back(p);
  if (!previewOnly) stable_.push_back(p);
  return p;
}

void SmallCatalog::publish() {
  write(stable_, preview_);
}

void SmallCatalog::publish(const std::vector<catalog::Package>& packages) {
  write(packages, packages);
}

void SmallCatalog::write(const std::vector<catalog::Package>& stable, const std::vector<catalog::Package>& preview) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for (bool previewChannel : {false, true}) {
    std::string text = vqx::testing::catalogText(previewChannel ? preview : stable, core::formatUTC(now - 3600),
                                                 core::formatUTC(now + 30 * 86400));
    std::string path(previewChannel ? catalog::kPreviewCatalogPath : catalog::kStableCatalogPath);
    vqx::testing::writeFile(dir_.sub("www/" + path), signer_.envelope(text), 0644);
  }
}

void SmallCatalog::damageArchive(const catalog::Package& package) {
  vqx::testing::writeFile(dir_.sub("www/" + package.Archive.Path), std::string(package.Archive.Size, 'x'), 0644);
}

catalog::Client SmallCatalog::client() const {
  catalog::Client c;
  c.BaseURL = server_->origin();
  c.PublicKey = signer_.publicKey();
  return c;
}

catalog::Client SmallCatalog::unreachableClient() const {
  catalog::Client c = client();
  // Port 1 on loopback: nothing of an unprivileged test listens there.
  c.BaseURL = "http://127.0.0.1:1";
  return c;
}

int SmallCatalog::archiveHits(const catalog::Package& package) const {
  return server_->hits("/" + package.Archive.Path);
}

}  // namespace vqx::runtimes
