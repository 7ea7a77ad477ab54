// A small catalog as tests sign it: packages for this computer with one
// executable each, and the catalog text that lists them.
#pragma once

#include <string>
#include <vector>

#include "internal/catalog/manifest.h"

namespace vqx::testing {

// A package of the kind on line 1 whose only file is bin/<executable>.
inline catalog::Package catalogPackage(const std::string& kind, const std::string& version, const std::string& id,
                                       const std::string& executable) {
  catalog::Package p;
  p.kind = kind;
  p.version = version;
  p.id = id;
  p.compatibilityLine = "1";
  p.architecture = "amd64";
  p.libc = "glibc";
  p.minimumLibc = "2.31";
  p.minimumKernel = "4.18";
  p.archive.sha256 = std::string(64, 'a');
  p.archive.size = 1000;
  p.archive.path = catalog::releasePath(p);
  p.executables = {{executable, "bin/" + executable}};
  p.files = {catalog::File{.path = "bin/" + executable, .sha256 = std::string(64, 'b'), .size = 10, .mode = 0755}};
  return p;
}

// The unsigned catalog text listing the packages, valid between the two
// UTC times.
std::string catalogText(std::vector<catalog::Package> packages, const std::string& generatedAt,
                        const std::string& expiresAt);

}  // namespace vqx::testing
