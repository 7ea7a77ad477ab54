/*
 * Keeps the PHP settings of a data root as one JSON document and merges its scopes into the
 * options for one site. Field tables and small codecs translate between State and JSON in both
 * directions and check types only; validate holds the rules on values and keys. Reading therefore
 * decodes first and validates second, while saving validates before it touches the disk. The merge
 * starts from the defaults and lays the version entry and then the site entry over them.
 */
#include "internal/phpconfig/settings.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/core/fields.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::phpconfig {

namespace {

// Both limits are inclusive: validate accepts exactly 100 versions and 10000 sites and refuses one
// more.
constexpr std::size_t kMaxVersions = 100;
constexpr std::size_t kMaxSites = 10000;

// Dereferences without a test, so it must be called only with a set value; omitEmpty on the
// timeout field is what keeps an unset one away. A set 0 is written as 0.
void writeTimeout(const std::optional<std::int64_t>& timeout, core::Json& slot) { slot = *timeout; }

// Reads into a plain integer first, so out stays as it was when the member is missing or has the
// wrong type. Only a successful read makes the optional set, which keeps "not given" apart from 0.
Status readTimeout(const core::Json& object, std::string_view member, std::optional<std::int64_t>& out) {
  if (!core::presentMember(object, member)) return {};
  std::int64_t timeout = 0;
  if (auto ok = core::readMember(object, member, timeout); !ok) return ok;
  out = timeout;
  return {};
}

void writeExtensions(const std::map<std::string, bool>& extensions, core::Json& slot) {
  // Starting from an object matters for an empty map, which would otherwise leave the slot as it
  // was instead of {}.
  slot = core::Json::object();
  for (const auto& [name, on] : extensions) slot[name] = on;
}

// An object of booleans; its members are added to the map.
Status readExtensions(const core::Json& object, std::string_view member, std::map<std::string, bool>& out) {
  const core::Json* value = core::presentMember(object, member);
  if (!value) return {};
  if (!value->is_object()) return std::unexpected(core::memberTypeError(member, "an object", *value));
  for (const auto& [name, on] : value->items()) {
    if (!on.is_boolean()) return std::unexpected(core::memberTypeError(name, "a boolean", on));
    out[name] = on.get<bool>();
  }
  return {};
}

const core::Fields<Options>& optionsFields() {
  using core::Presence;
  static const core::Fields<Options> table{
      core::field("memory", &Options::memory, Presence::omitEmpty),
      core::field("upload", &Options::upload, Presence::omitEmpty),
      core::field("timeout", &Options::timeout, core::Codec<std::optional<std::int64_t>>{writeTimeout, readTimeout},
                  Presence::omitEmpty),
      core::field("extensions", &Options::extensions, core::Codec<std::map<std::string, bool>>{writeExtensions, readExtensions},
                  Presence::omitEmpty),
  };
  return table;
}

using Scopes = std::map<std::string, Options>;

// An object of options keyed by the scope's name.
void writeScopes(const Scopes& scopes, core::Json& slot) {
  slot = core::Json::object();
  for (const auto& [key, options] : scopes) optionsFields().write(options, slot[key]);
}

// One scope that cannot be decoded fails the whole read, and the error names its key. The keys
// themselves are taken as they come; validate checks their form later.
Status readScopes(const core::Json& object, std::string_view member, Scopes& out) {
  const core::Json* value = core::presentMember(object, member);
  if (!value) return {};
  if (!value->is_object()) return std::unexpected(core::memberTypeError(member, "an object", *value));
  for (const auto& [key, scope] : value->items()) {
    auto options = optionsFields().decode(scope, "PHP settings scope " + core::quote(key));
    if (!options) return std::unexpected(options.error());
    out[key] = std::move(*options);
  }
  return {};
}

const core::Codec<Scopes> kScopes{writeScopes, readScopes};

// versions and sites share one codec, and every scope in them goes through the same options table
// as defaults, so a new option needs adding only there to be read and written in all three places.
const core::Fields<State>& stateFields() {
  static const core::Fields<State> table{
      core::field("schemaVersion", &State::schemaVersion),
      core::recordField("defaults", &State::defaults, optionsFields(), "PHP settings defaults"),
      core::field("versions", &State::versions, kScopes),
      core::field("sites", &State::sites, kScopes),
  };
  return table;
}

// ^[0-9]+\.[0-9]+$
bool isVersionLine(std::string_view key) {
  // Finds the first dot only. In "8.3.1" that is index 1, and the second dot at index 3 then fails
  // the digit test; "8", ".3" and "8." are refused by the line below.
  auto dot = key.find('.');
  if (dot == key.npos || dot == 0 || dot + 1 == key.size()) return false;
  for (std::size_t i = 0; i < key.size(); i++) {
    if (i != dot && (key[i] < '0' || key[i] > '9')) return false;
  }
  return true;
}

Status validateOptions(const Options& o) {
  // An empty string means unset and passes. "-1" is let through by name because it is not a size,
  // and only memory has this exception.
  if (!o.memory.empty() && o.memory != "-1" && !core::matchesSizeLimit(o.memory)) {
    return core::fail("memory must be -1 or a size such as 512M");
  }
  if (!o.upload.empty() && !core::matchesSizeLimit(o.upload)) return core::fail("upload must be a size such as 128M");
  if (o.timeout && (*o.timeout < 0 || *o.timeout > 3600)) {
    return core::fail("timeout must be 0 to 3600 seconds; 0 disables the limit");
  }
  for (const auto& [name, on] : o.extensions) {
    (void)on;
    if (name != "xdebug" && name != "spx") return core::fail("manage xdebug or spx; standard PHP extensions are built in");
  }
  return {};
}

// Applies one narrower scope onto merged options.
void overlay(Options& merged, const Options& scope) {
  if (!scope.memory.empty()) merged.memory = scope.memory;
  if (!scope.upload.empty()) merged.upload = scope.upload;
  if (scope.timeout) merged.timeout = scope.timeout;
  for (const auto& [name, on] : scope.extensions) merged.extensions[name] = on;
}

std::string settingsPath(const std::string& dataRoot) {
  return core::joinPath(core::joinPath(dataRoot, kDirectory), kFile);
}

}  // namespace

core::Json toJson(const Options& options) { return optionsFields().encode(options); }

core::Json toJson(const State& state) { return stateFields().encode(state); }

Result<State> stateFromJson(const core::Json& value) { return stateFields().decode(value, "PHP settings"); }

Status validate(const State& state) {
  // The counts come first, so an oversized state is refused before its entries are walked. Within
  // each map entries are visited in key order, which decides the error reported when several are
  // wrong.
  if (state.schemaVersion != 1 || state.sites.size() > kMaxSites || state.versions.size() > kMaxVersions) {
    return core::fail("invalid PHP settings");
  }
  if (auto ok = validateOptions(state.defaults); !ok) return ok;
  for (const auto& [line, options] : state.versions) {
    if (!isVersionLine(line)) return core::fail("invalid PHP version scope");
    if (auto ok = validateOptions(options); !ok) return ok;
  }
  for (const auto& [site, options] : state.sites) {
    if (!core::isLowerHex(site, 32)) return core::fail("invalid PHP site scope");
    if (auto ok = validateOptions(options); !ok) return ok;
  }
  return {};
}

Options effective(const State& state, const std::string& line, const std::string& siteID) {
  Options merged = state.defaults;
  if (auto it = state.versions.find(line); it != state.versions.end()) overlay(merged, it->second);
  if (auto it = state.sites.find(siteID); !siteID.empty() && it != state.sites.end()) overlay(merged, it->second);
  return merged;
}

Result<State> read(const std::string& dataRoot) {
  auto document = workspace::read(settingsPath(dataRoot));
  if (!document) {
    // Only a missing file counts as "no settings yet". Other errors go to the caller, so an
    // unreadable file is not mistaken for an empty one.
    if (document.error().is(ENOENT)) return State{};
    return std::unexpected(document.error());
  }
  auto state = stateFromJson(*document);
  if (!state) return state;
  if (auto ok = validate(*state); !ok) return std::unexpected(ok.error());
  return state;
}

Status save(const std::string& dataRoot, const State& state) {
  if (auto ok = validate(state); !ok) return ok;
  std::string directory = core::joinPath(dataRoot, kDirectory);
  // The directory has to be in place before the write. Validation has already passed here, so a
  // refused state does not even create it.
  if (auto ok = workspace::ensure(directory); !ok) return ok;
  return workspace::atomic(settingsPath(dataRoot), toJson(state));
}

}  // namespace vqx::phpconfig
