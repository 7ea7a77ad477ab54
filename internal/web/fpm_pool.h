// The PHP-FPM pool file of a PHP site's worker and the site environment file
// it and Node workers take their variables from.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/web/site.h"

namespace vqx::web {

using Environment = std::map<std::string, std::string>;

// A name the site worker never puts into PHP-FPM's own environment.
inline constexpr std::string_view kUnsetMasterVariable = "VQX_EMPTY_VALUE";

// The pool text of a PHP site: the global section, the site pool with the
// site's socket, limits and root, then one env[...] line per variable in byte
// order of the names. A value holding "$" or ";" refuses the whole file (FPM
// would expand or cut it). An empty value, which FPM refuses in quotes, is
// written as $kUnsetMasterVariable: FPM reads it from its own environment,
// where it is unset, and gives the worker the empty text.
Result<std::string> fpm(const Environment& environment, const Site& site);

// Reads a site environment file: "" gives an empty map; otherwise the path
// must pass ownedPath as a secret file, be at most 1 MiB, and hold one
// literal NAME=value per line (CR LF tolerated; blank lines and "#" comments
// skipped). Names the program manages, duplicates and shell syntax are
// refused; the first refused line ends the reading.
Result<Environment> readEnvironment(const std::string& path);

// ^[A-Za-z_][A-Za-z0-9_]*$
bool environmentName(std::string_view name);
// Names the program sets for every worker or that steer the loader: PATH,
// HOME, VQX_HOME, HOST, PORT, NODE_OPTIONS and every LD_ name.
bool managedEnvironmentName(std::string_view name);

}  // namespace vqx::web
