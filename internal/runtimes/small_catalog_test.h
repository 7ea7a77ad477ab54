// A small signed catalog for the runtime tests: tiny packages whose
// programs are this machine's /bin/true, signed with a key made for the
// test and served by the stand-in download server on a free port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/catalog/client.h"
#include "internal/catalog/manifest.h"
#include "tests/support/download_server.h"
#include "tests/support/signing.h"
#include "tests/support/tempdir.h"

namespace vqx::runtimes {

class SmallCatalog {
 public:
  SmallCatalog();

  // Adds a package to the stable catalog, or only to the preview one. The
  // package's id is KIND-VERSION-linux-amd64 unless one is given.
  catalog::Package add(const std::string& kind, const std::string& version, const std::string& line,
                       bool previewOnly = false, const std::string& id = "");
  // Signs and writes both catalogs.
  void publish();
  // Both catalogs with exactly these packages (the added ones stay for the
  // next publish()).
  void publish(const std::vector<catalog::Package>& packages);

  // Serves other bytes in place of the package's archive.
  void damageArchive(const catalog::Package& package);

  // A client for this catalog's origin and key.
  catalog::Client client() const;
  // A client whose origin is a loopback port nobody listens on.
  catalog::Client unreachableClient() const;
  int archiveHits(const catalog::Package& package) const;
  int totalHits() const { return server_->totalHits(); }

 private:
  void write(const std::vector<catalog::Package>& stable, const std::vector<catalog::Package>& preview);

  vqx::testing::TempDir dir_;
  vqx::testing::Signer signer_;
  std::unique_ptr<vqx::testing::DownloadServer> server_;
  std::vector<catalog::Package> stable_, preview_;
};

}  // namespace vqx::runtimes
