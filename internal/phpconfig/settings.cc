#include "internal/phpconfig/settings.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::phpconfig {

namespace {

constexpr std::size_t kMaxVersions = 100;
constexpr std::size_t kMaxSites = 10000;

Result<Options> optionsFromJson(const core::Json& value, std::string_view what) {
  Options o;
  Status ok = core::requireObject(value, what);
  if (ok) ok = core::readMember(value, "memory", o.memory);
  if (ok) ok = core::readMember(value, "upload", o.upload);
  if (ok) {
    if (auto it = value.find("timeout"); it != value.end() && !it->is_null()) {
      std::int64_t timeout = 0;
      ok = core::readMember(value, "timeout", timeout);
      if (ok) o.timeout = timeout;
    }
  }
  if (!ok) return std::unexpected(ok.error());
  if (auto it = value.find("extensions"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(core::memberTypeError("extensions", "an object", *it));
    for (const auto& [name, on] : it->items()) {
      if (!on.is_boolean()) return std::unexpected(core::memberTypeError(name, "a boolean", on));
      o.extensions[name] = on.get<bool>();
    }
  }
  return o;
}

Status scopesFromJson(const core::Json& value, std::string_view member, std::map<std::string, Options>& out) {
  auto it = value.find(member);
  if (it == value.end() || it->is_null()) return {};
  if (!it->is_object()) return std::unexpected(core::memberTypeError(member, "an object", *it));
  for (const auto& [key, scope] : it->items()) {
    auto options = optionsFromJson(scope, "PHP settings scope " + core::quote(key));
    if (!options) return std::unexpected(options.error());
    out[key] = std::move(*options);
  }
  return {};
}

// ^[0-9]+\.[0-9]+$
bool isVersionLine(std::string_view key) {
  auto dot = key.find('.');
  if (dot == key.npos || dot == 0 || dot + 1 == key.size()) return false;
  for (std::size_t i = 0; i < key.size(); i++) {
    if (i != dot && (key[i] < '0' || key[i] > '9')) return false;
  }
  return true;
}

Status validateOptions(const Options& o) {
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

core::Json toJson(const Options& o) {
  core::Json j = core::Json::object();
  if (!o.memory.empty()) j["memory"] = o.memory;
  if (!o.upload.empty()) j["upload"] = o.upload;
  if (o.timeout) j["timeout"] = *o.timeout;
  if (!o.extensions.empty()) {
    j["extensions"] = core::Json::object();
    for (const auto& [name, on] : o.extensions) j["extensions"][name] = on;
  }
  return j;
}

core::Json toJson(const State& state) {
  core::Json j = core::Json::object();
  j["schemaVersion"] = state.schemaVersion;
  j["defaults"] = toJson(state.defaults);
  for (auto [member, scopes] : {std::pair{"versions", &state.versions}, std::pair{"sites", &state.sites}}) {
    j[member] = core::Json::object();
    for (const auto& [key, options] : *scopes) j[member][key] = toJson(options);
  }
  return j;
}

Result<State> stateFromJson(const core::Json& value) {
  State state;
  Status ok = core::requireObject(value, "PHP settings");
  if (ok) ok = core::readMember(value, "schemaVersion", state.schemaVersion);
  if (!ok) return std::unexpected(ok.error());
  if (auto it = value.find("defaults"); it != value.end() && !it->is_null()) {
    auto defaults = optionsFromJson(*it, "PHP settings defaults");
    if (!defaults) return std::unexpected(defaults.error());
    state.defaults = std::move(*defaults);
  }
  if (ok) ok = scopesFromJson(value, "versions", state.versions);
  if (ok) ok = scopesFromJson(value, "sites", state.sites);
  if (!ok) return std::unexpected(ok.error());
  return state;
}

Status validate(const State& state) {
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
  if (auto ok = workspace::ensure(directory); !ok) return ok;
  return workspace::atomic(settingsPath(dataRoot), toJson(state));
}

}  // namespace vqx::phpconfig
