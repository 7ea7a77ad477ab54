// The PHP settings store of a data root, php-settings/settings.json: options
// for every PHP line and site (defaults), per compatibility line and per
// site, the later scope winning. Plain functions over values; nothing is
// kept between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::phpconfig {

inline constexpr std::string_view kDirectory = "php-settings";
inline constexpr std::string_view kFile = "settings.json";

// One scope of options. JSON keys: memory and upload only when not empty,
// timeout only when set, extensions only when it has entries.
struct Options {
  std::string memory;                     // "" (unset), "-1" or a size such as 512M
  std::string upload;                     // "" (unset) or a size; "-1" is refused
  std::optional<std::int64_t> timeout;    // seconds, 0 to 3600; a set 0 disables the limit
  std::map<std::string, bool> extensions;  // "xdebug" or "spx" -> switched on

  bool operator==(const Options&) const = default;
};

// The whole file. defaults, versions and sites are always written.
struct State {
  int schemaVersion = 1;
  Options defaults;
  std::map<std::string, Options> versions;  // compatibility line ("8.3") -> options; at most 100
  std::map<std::string, Options> sites;     // site id (32 hex) -> options; at most 10,000

  bool operator==(const State&) const = default;
};

core::Json toJson(const Options& options);
core::Json toJson(const State& state);
// Unknown keys are ignored; absent or null members keep their zero value; a
// member of the wrong type is refused. Checks no rule (Validate does).
Result<State> stateFromJson(const core::Json& value);

// Reads the settings of the data root: a missing file is the empty state;
// read errors are returned; the state must pass Validate.
Result<State> read(const std::string& dataRoot);

// Validates, then writes settings.json atomically (mode 0600) into the
// private php-settings directory. Writes nothing when validation fails. The
// caller holds the PHP settings lock.
Status save(const std::string& dataRoot, const State& state);

// The rules of the whole file in a fixed order: the schema and the entry
// limits ("invalid PHP settings"), the defaults, each versions entry (key,
// then options), each sites entry (key, then options).
Status validate(const State& state);

// The merged options for one PHP line and one site (site id may be empty):
// defaults, then the line's entry, then the site's; memory and upload replace
// when not empty, timeout when set, and extension switches overwrite by name.
// Never fails and never validates.
Options effective(const State& state, const std::string& line, const std::string& siteID);

}  // namespace vqx::phpconfig
