// The PHP option arguments: the "-d" list every PHP process of the user gets,
// placed right after the PHP executable and before every other argument.
#pragma once

#include <string>
#include <vector>

#include "internal/catalog/manifest.h"
#include "internal/core/error.h"
#include "internal/phpconfig/settings.h"

namespace vqx::phpconfig {

// The arguments for one package and site (site id may be empty) under the
// given settings, in a fixed order: memory_limit; upload_max_filesize and
// post_max_size; max_execution_time; then each switched-on module in byte
// order of its name, its loader line followed by its own settings. The
// settings and the package's manifest are validated first, even when nothing
// is switched on. The list is empty when nothing is set.
Result<std::vector<std::string>> argumentsFor(const State& state, const catalog::Package& package,
                                              const std::string& packageDir, const std::string& siteID);

// Read of the data root's settings, then argumentsFor; a read error is
// returned unchanged.
Result<std::vector<std::string>> arguments(const std::string& dataRoot, const std::string& packageDir,
                                           const std::string& siteID, const catalog::Package& package);

}  // namespace vqx::phpconfig
