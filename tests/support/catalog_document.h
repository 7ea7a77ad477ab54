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
  p.Kind = kind;
  p.Version = version;
  p.ID = id;
  p.CompatibilityLine = "1";
  p.Architecture = "amd64";
  p.Libc = "glibc";
  p.MinimumLibc = "2.31";
  p.MinimumKernel = "4.18";
  p.Archive.SHA256 = std::string(64, 'a');
  p.Archive.Size = 1000;
  p.Archive.Path = catalog::releasePath(p);
  p.Executables = {{executable, "bin/" + executable}};
  p.Files = {catalog::File{.Path = "bin/" + executable, .SHA256 = std::string(64, 'b'), .Size = 10, .Mode = 0755}};
  return p;
}

// The unsigned catalog text listing the packages, valid between the two
// UTC times.
std::string catalogText(std::vector<catalog::Package> packages, const std::string& generatedAt,
                        const std::string& expiresAt);

}  // namespace vqx::testing
