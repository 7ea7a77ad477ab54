// Version order and the choice of one catalog package for a selector.
#pragma once

#include <string_view>

#include "internal/catalog/manifest.h"
#include "internal/core/error.h"

namespace vqx::catalog {

// One total order on version texts: -1 when a is lower, 0 when equal, 1 when
// a is higher. Build metadata after "+" is ignored; pre-release words rank
// dev < alpha < beta < rc < any other word < numbers.
int compareVersion(std::string_view a, std::string_view b);

// The highest package of the kind and architecture that the selector names
// ("", "default", "latest", an exact version, a compatibility line, or a
// version prefix ending at a dot). The copy carries the catalog's envelope.
Result<Package> select(std::string_view kind, std::string_view selector, std::string_view architecture,
                       const Manifest& manifest);

}  // namespace vqx::catalog
