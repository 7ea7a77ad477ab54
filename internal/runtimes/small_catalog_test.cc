/*
 * Builds a small package repository in a temporary directory and serves it over a local server.
 * Adding a package writes its archive at once, but the signed stable and preview documents list it
 * only after the next publish. One signer both seals those documents and supplies the key handed
 * to clients, so a client belongs to the catalog object that made it.
 */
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

// The served directory is made before the server starts on it. As dir_ is declared first in the
// class it is destroyed last, after the server is gone.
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
  p.id = id.empty() ? kind + "-" + version + "-linux-amd64" : id;
  p.kind = kind;
  p.version = version;
  p.compatibilityLine = line;
  p.architecture = "amd64";
  p.libc = "glibc";
  p.minimumLibc = "2.36";
  p.minimumKernel = "3.2";
  if (kind == "bun") p.requiredCPUFeatures = {"sse4_2"};
  p.executables = {{kind, path}};
  // Digest, size and mode describe the same bytes and mode that go into the tar below; the two
  // must be changed together.
  p.files = {catalog::File{.path = path,
                           .sha256 = catalog::sha256Hex(program),
                           .size = static_cast<std::int64_t>(program.size()),
                           .mode = 0755}};
  vqx::testing::TarBuilder tar;
  std::string archive = vqx::testing::gzip(tar.dir("bin/").file(path, program, 0755).end().bytes());
  p.archive.sha256 = catalog::sha256Hex(archive);
  p.archive.size = static_cast<std::int64_t>(archive.size());
  // The path is derived from the package, so this waits until the other fields are filled in.
  p.archive.path = catalog::releasePath(p);
  std::string file = dir_.sub("www/" + p.archive.path);
  fs::create_directories(fs::path(file).parent_path());
  vqx::testing::writeFile(file, archive, 0644);
  // Packages of another id for a version already offered are served only
  // through publish(packages): one catalog offers each version once.
  for (const auto& other : preview_)
    if (other.kind == kind && other.version == version) return p;
  // Each listed package enters preview_, and stable_ holds a subset, so the duplicate check above
  // needs only preview_. For a repeated version the archive is still written and the package
  // returned, but neither list changes.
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
    // The two times lie on either side of the present: 3600 seconds back and 30 * 86400 = 2592000
    // seconds ahead.
    std::string text = vqx::testing::catalogText(previewChannel ? preview : stable, core::formatUTC(now - 3600),
                                                 core::formatUTC(now + 30 * 86400));
    std::string path(previewChannel ? catalog::kPreviewCatalogPath : catalog::kStableCatalogPath);
    vqx::testing::writeFile(dir_.sub("www/" + path), signer_.envelope(text), 0644);
  }
}

void SmallCatalog::damageArchive(const catalog::Package& package) {
  // The replacement keeps the recorded size, so a comparison of sizes would not notice it; the
  // digest has to.
  vqx::testing::writeFile(dir_.sub("www/" + package.archive.path), std::string(package.archive.size, 'x'), 0644);
}

catalog::Client SmallCatalog::client() const {
  catalog::Client c;
  c.baseURL = server_->origin();
  c.publicKey = signer_.publicKey();
  return c;
}

catalog::Client SmallCatalog::unreachableClient() const {
  // Starting from client() keeps the right key, so only the origin differs.
  catalog::Client c = client();
  // Port 1 on loopback: nothing of an unprivileged test listens there.
  c.baseURL = "http://127.0.0.1:1";
  return c;
}

int SmallCatalog::archiveHits(const catalog::Package& package) const {
  // Archive paths are stored without a leading slash, while the server counts by request path.
  return server_->hits("/" + package.archive.path);
}

}  // namespace vqx::runtimes
