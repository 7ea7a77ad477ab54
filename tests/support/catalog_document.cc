/*
 * Puts the packages and both times, unchecked, into a schema version 1 manifest for linux and
 * returns it as compact JSON.
 */
#include "tests/support/catalog_document.h"

#include <nlohmann/json.hpp>

#include "internal/core/json.h"

namespace vqx::testing {

std::string catalogText(std::vector<catalog::Package> packages, const std::string& generatedAt,
                        const std::string& expiresAt) {
  catalog::Manifest m;
  m.schemaVersion = 1;
  m.platform = "linux";
  m.generatedAt = generatedAt;
  m.expiresAt = expiresAt;
  m.packages = std::move(packages);
  return core::dumpCompact(catalog::toJson(m));
}

}  // namespace vqx::testing
