#include "internal/phpconfig/extensions.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/text.h"

namespace vqx::phpconfig {

namespace {

const char* kMismatch = "PHP extension manifest does not match its authenticated runtime";

Status onlyKnownKeys(const core::Json& object, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items()) {
    (void)value;
    bool found = false;
    for (auto k : known) found = found || k == key;
    if (!found) return core::fail("PHP extension manifest has an unknown key " + core::quote(key));
  }
  return {};
}

Result<Extension> extensionFromJson(const core::Json& value) {
  Extension e;
  Status ok = core::requireObject(value, "PHP extension entry");
  if (ok) ok = onlyKnownKeys(value, {"name", "version", "path", "loader", "available", "defaultEnabled", "reason"});
  if (ok) ok = core::readMember(value, "name", e.Name);
  if (ok) ok = core::readMember(value, "version", e.Version);
  if (ok) ok = core::readMember(value, "path", e.Path);
  if (ok) ok = core::readMember(value, "loader", e.Loader);
  if (ok) ok = core::readMember(value, "available", e.Available);
  if (ok) ok = core::readMember(value, "defaultEnabled", e.DefaultEnabled);
  if (ok) ok = core::readMember(value, "reason", e.Reason);
  if (!ok) return std::unexpected(ok.error());
  return e;
}

Status decodeInto(const core::Json& value, Manifest& m) {
  Status ok = core::requireObject(value, "PHP extension manifest");
  if (ok) ok = onlyKnownKeys(value, {"schemaVersion", "phpVersion", "phpAPI", "architecture", "extensions"});
  if (ok) ok = core::readMember(value, "schemaVersion", m.SchemaVersion);
  if (ok) ok = core::readMember(value, "phpVersion", m.PHPVersion);
  if (ok) ok = core::readMember(value, "phpAPI", m.PHPAPI);
  if (ok) ok = core::readMember(value, "architecture", m.Architecture);
  if (!ok) return ok;
  if (auto it = value.find("extensions"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(core::memberTypeError("extensions", "a list", *it));
    for (const auto& item : *it) {
      auto e = extensionFromJson(item);
      if (!e) return std::unexpected(e.error());
      m.Extensions.push_back(std::move(*e));
    }
  }
  return {};
}

bool isDigits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ^lib/php/extensions/[A-Za-z0-9_.-]+/(xdebug|spx)\.so$ with the file named
// after the entry.
bool isModulePath(std::string_view path, const std::string& name) {
  constexpr std::string_view prefix = "lib/php/extensions/";
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == rest.npos || slash == 0 || rest.substr(slash + 1) != name + ".so") return false;
  for (char c : rest.substr(0, slash)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool inInventoryAsFile(const catalog::Package& package, std::string_view path) {
  for (const auto& f : package.Files) {
    if (f.Path == path && f.Target.empty()) return true;
  }
  return false;
}

Status checkExtensions(const Manifest& m, const catalog::Package& package) {
  std::vector<std::string> seen;
  for (const auto& e : m.Extensions) {
    bool known = e.Name == "xdebug" || e.Name == "spx";
    if (!known || std::find(seen.begin(), seen.end(), e.Name) != seen.end() || e.DefaultEnabled) {
      return core::fail("unsupported or duplicate PHP extension");
    }
    seen.push_back(e.Name);
    if (e.Available) {
      std::string loader = e.Name == "xdebug" ? "zend_extension" : "extension";
      if (e.Loader != loader || !isModulePath(e.Path, e.Name) || e.Version.empty()) {
        return core::fail("unsafe PHP extension module");
      }
      if (!inInventoryAsFile(package, e.Path)) {
        return core::fail("PHP extension module is missing from its signed inventory");
      }
    } else if (e.Reason.empty() || !e.Path.empty()) {
      return core::fail("invalid unavailable PHP extension");
    }
  }
  return {};
}

}  // namespace

core::Json toJson(const Extension& e) {
  core::Json j = core::Json::object();
  j["name"] = e.Name;
  if (!e.Version.empty()) j["version"] = e.Version;
  if (!e.Path.empty()) j["path"] = e.Path;
  if (!e.Loader.empty()) j["loader"] = e.Loader;
  j["available"] = e.Available;
  j["defaultEnabled"] = e.DefaultEnabled;
  if (!e.Reason.empty()) j["reason"] = e.Reason;
  return j;
}

Result<Manifest> Modules(const std::string& packageDir, const catalog::Package& package) {
  Manifest m{.PHPVersion = package.Version, .Architecture = package.Architecture};
  if (package.Kind != "php") return core::fail("extension settings require a signed PHP package");
  if (!inInventoryAsFile(package, kManifestPath)) return m;

  auto fd = core::openFile(core::joinPath(packageDir, kManifestPath), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = core::readUpTo(fd->get(), kManifestReadLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto value = core::parseJSON(*bytes, {.maxBytes = kManifestReadLimit, .maxDepth = 16, .rejectDuplicateKeys = true});
  if (!value) {
    if (value.error().message == "unexpected data after the JSON value") {
      return core::fail("invalid PHP extension manifest");
    }
    return std::unexpected(value.error());
  }
  if (auto ok = decodeInto(*value, m); !ok) return std::unexpected(ok.error());
  if (m.SchemaVersion != 1 || m.PHPVersion != package.Version || m.Architecture != package.Architecture ||
      !isDigits(m.PHPAPI, 8) || m.Extensions.size() > 2) {
    return core::fail(kMismatch);
  }
  if (auto ok = checkExtensions(m, package); !ok) return std::unexpected(ok.error());
  return m;
}

}  // namespace vqx::phpconfig
