// The signed extension manifest of a PHP package,
// share/vqx/php-extensions.json: which of the optional modules (xdebug, spx)
// the package ships and how each is loaded.
#pragma once

#include <string>
#include <vector>

#include "internal/catalog/manifest.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::phpconfig {

inline constexpr std::string_view kManifestPath = "share/vqx/php-extensions.json";
// 64 KiB and one byte: enough to tell a manifest that is too large from one
// that ends exactly at the limit.
inline constexpr std::size_t kManifestReadLimit = 65537;

struct Extension {
  std::string name;     // "xdebug" or "spx"
  std::string version;  // required when available
  std::string path;     // lib/php/extensions/<dir>/<name>.so, relative to the package
  std::string loader;   // "zend_extension" (xdebug) or "extension" (spx)
  bool available = false;
  bool defaultEnabled = false;  // must be false
  std::string reason;           // why the module is missing; required when not available

  bool operator==(const Extension&) const = default;
};

struct Manifest {
  int schemaVersion = 1;
  std::string phpVersion;    // phpVersion: the package's version
  std::string phpAPI;        // phpAPI: eight digits
  std::string architecture;  // the package's architecture
  std::vector<Extension> extensions;

  bool operator==(const Manifest&) const = default;
};

// An entry as the manifest writes it: name, available and defaultEnabled
// always, the other keys only when not empty.
core::Json toJson(const Extension& extension);

// Reads and checks the manifest of a PHP package that loadInstalled has just
// verified. Only an inventory entry with exactly the manifest path and no
// link target counts; without one the package has no optional modules (the
// default manifest). At most kManifestReadLimit bytes are read; unknown keys,
// a second value and every rule broken are refused.
Result<Manifest> modules(const std::string& packageDir, const catalog::Package& package);

}  // namespace vqx::phpconfig
