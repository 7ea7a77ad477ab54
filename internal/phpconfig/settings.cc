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
  if (ok) ok = core::readMember(value, "memory", o.Memory);
  if (ok) ok = core::readMember(value, "upload", o.Upload);
  if (ok) {
    if (auto it = value.find("timeout"); it != value.end() && !it->is_null()) {
      std::int64_t timeout = 0;
      ok = core::readMember(value, "timeout", timeout);
      if (ok) o.Timeout = timeout;
    }
  }
  if (!ok) return std::unexpected(ok.error());
  if (auto it = value.find("extensions"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(core::memberTypeError("extensions", "an object", *it));
    for (const auto& [name, on] : it->items()) {
      if (!on.is_boolean()) return std::unexpected(core::memberTypeError(name, "a boolean", on));
      o.Extensions[name] = on.get<bool>();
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
  if (!o.Memory.empty() && o.Memory != "-1" && !core::matchesSizeLimit(o.Memory)) {
    return core::fail("memory must be -1 or a size such as 512M");
  }
  if (!o.Upload.empty() && !core::matchesSizeLimit(o.Upload)) return core::fail("upload must be a size such as 128M");
  if (o.Timeout && (*o.Timeout < 0 || *o.Timeout > 3600)) {
    return core::fail("timeout must be 0 to 3600 seconds; 0 disables the limit");
  }
  for (const auto& [name, on] : o.Extensions) {
    (void)on;
    if (name != "xdebug" && name != "spx") return core::fail("manage xdebug or spx; standard PHP extensions are built in");
  }
  return {};
}

// Applies one narrower scope onto merged options.
void overlay(Options& merged, const Options& scope) {
  if (!scope.Memory.empty()) merged.Memory = scope.Memory;
  if (!scope.Upload.empty()) merged.Upload = scope.Upload;
  if (scope.Timeout) merged.Timeout = scope.Timeout;
  for (const auto& [name, on] : scope.Extensions) merged.Extensions[name] = on;
}

std::string settingsPath(const std::string& dataRoot) {
  return core::joinPath(core::joinPath(dataRoot, kDirectory), kFile);
}

}  // namespace

core::Json toJson(const Options& o) {
  core::Json j = core::Json::object();
  if (!o.Memory.empty()) j["memory"] = o.Memory;
  if (!o.Upload.empty()) j["upload"] = o.Upload;
  if (o.Timeout) j["timeout"] = *o.Timeout;
  if (!o.Extensions.empty()) {
    j["extensions"] = core::Json::object();
    for (const auto& [name, on] : o.Extensions) j["extensions"][name] = on;
  }
  return j;
}

core::Json toJson(const State& state) {
  core::Json j = core::Json::object();
  j["schemaVersion"] = state.SchemaVersion;
  j["defaults"] = toJson(state.Defaults);
  for (auto [member, scopes] : {std::pair{"versions", &state.Versions}, std::pair{"sites", &state.Sites}}) {
    j[member] = core::Json::object();
    for (const auto& [key, options] : *scopes) j[member][key] = toJson(options);
  }
  return j;
}

Result<State> stateFromJson(const core::Json& value) {
  State state;
  Status ok = core::requireObject(value, "PHP settings");
  if (ok) ok = core::readMember(value, "schemaVersion", state.SchemaVersion);
  if (!ok) return std::unexpected(ok.error());
  if (auto it = value.find("defaults"); it != value.end() && !it->is_null()) {
    auto defaults = optionsFromJson(*it, "PHP settings defaults");
    if (!defaults) return std::unexpected(defaults.error());
    state.Defaults = std::move(*defaults);
  }
  if (ok) ok = scopesFromJson(value, "versions", state.Versions);
  if (ok) ok = scopesFromJson(value, "sites", state.Sites);
  if (!ok) return std::unexpected(ok.error());
  return state;
}

Status validate(const State& state) {
  if (state.SchemaVersion != 1 || state.Sites.size() > kMaxSites || state.Versions.size() > kMaxVersions) {
    return core::fail("invalid PHP settings");
  }
  if (auto ok = validateOptions(state.Defaults); !ok) return ok;
  for (const auto& [line, options] : state.Versions) {
    if (!isVersionLine(line)) return core::fail("invalid PHP version scope");
    if (auto ok = validateOptions(options); !ok) return ok;
  }
  for (const auto& [site, options] : state.Sites) {
    if (!core::isLowerHex(site, 32)) return core::fail("invalid PHP site scope");
    if (auto ok = validateOptions(options); !ok) return ok;
  }
  return {};
}

Options effective(const State& state, const std::string& line, const std::string& siteID) {
  Options merged = state.Defaults;
  if (auto it = state.Versions.find(line); it != state.Versions.end()) overlay(merged, it->second);
  if (auto it = state.Sites.find(siteID); !siteID.empty() && it != state.Sites.end()) overlay(merged, it->second);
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
