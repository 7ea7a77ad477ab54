/*
 * Turns a PHP package's extension manifest into a checked Manifest value. The work runs in stages,
 * and a failure in one ends it: the package kind, a bounded read, a strict JSON parse, decoding
 * through the field tables, a comparison with the package record, and last the rules for each
 * entry. A package whose inventory lists no manifest leaves early with a default value. The entry
 * table also drives toJson, so reading and writing share one list of keys.
 */
#include "internal/phpconfig/extensions.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/core/text.h"

namespace vqx::phpconfig {

namespace {

const char* kMismatch = "PHP extension manifest does not match its authenticated runtime";

std::string unknownKey(const std::string& name) { return "PHP extension manifest has an unknown key " + core::quote(name); }

// The static table is built once, on the first call, and later calls return the same one. Passing
// unknownKey makes a key outside the table an error that names it.
const core::Fields<Extension>& extensionFields() {
  using core::Presence;
  static const core::Fields<Extension> table(
      {
          core::field("name", &Extension::name),
          core::field("version", &Extension::version, Presence::omitEmpty),
          core::field("path", &Extension::path, Presence::omitEmpty),
          core::field("loader", &Extension::loader, Presence::omitEmpty),
          core::field("available", &Extension::available),
          core::field("defaultEnabled", &Extension::defaultEnabled),
          core::field("reason", &Extension::reason, Presence::omitEmpty),
      },
      unknownKey);
  return table;
}

const core::Fields<Manifest>& manifestFields() {
  static const core::Fields<Manifest> table(
      {
          core::field("schemaVersion", &Manifest::schemaVersion),
          core::field("phpVersion", &Manifest::phpVersion),
          core::field("phpAPI", &Manifest::phpAPI),
          core::field("architecture", &Manifest::architecture),
          core::listField("extensions", &Manifest::extensions, extensionFields(), "PHP extension entry"),
      },
      unknownKey);
  return table;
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
  // The file part is everything after the first slash, so a deeper path fails: for xdebug,
  // "d/e/xdebug.so" leaves "e/xdebug.so", which is not "xdebug.so". A slash at 0 would mean an
  // empty directory name.
  if (slash == rest.npos || slash == 0 || rest.substr(slash + 1) != name + ".so") return false;
  for (char c : rest.substr(0, slash)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// A matching path with a link target does not count, so a listed link cannot stand in for the
// manifest or a module.
bool inInventoryAsFile(const catalog::Package& package, std::string_view path) {
  for (const auto& f : package.files) {
    if (f.path == path && f.target.empty()) return true;
  }
  return false;
}

Status checkExtensions(const Manifest& m, const catalog::Package& package) {
  std::vector<std::string> seen;
  for (const auto& e : m.extensions) {
    bool known = e.name == "xdebug" || e.name == "spx";
    if (!known || std::find(seen.begin(), seen.end(), e.name) != seen.end() || e.defaultEnabled) {
      return core::fail("unsupported or duplicate PHP extension");
    }
    seen.push_back(e.name);
    if (e.available) {
      // The loader follows from the name, so the manifest has no choice here: xdebug with
      // "extension" is refused.
      std::string loader = e.name == "xdebug" ? "zend_extension" : "extension";
      if (e.loader != loader || !isModulePath(e.path, e.name) || e.version.empty()) {
        return core::fail("unsafe PHP extension module");
      }
      if (!inInventoryAsFile(package, e.path)) {
        return core::fail("PHP extension module is missing from its signed inventory");
      }
    } else if (e.reason.empty() || !e.path.empty()) {
      return core::fail("invalid unavailable PHP extension");
    }
  }
  return {};
}

}  // namespace

core::Json toJson(const Extension& e) { return extensionFields().encode(e); }

Result<Manifest> modules(const std::string& packageDir, const catalog::Package& package) {
  // Filled in before the checks because it is also the result for a package without a manifest:
  // schema 1, the package's own version and architecture, no extensions.
  Manifest m{.phpVersion = package.version, .architecture = package.architecture};
  if (package.kind != "php") return core::fail("extension settings require a signed PHP package");
  if (!inInventoryAsFile(package, kManifestPath)) return m;

  // O_NONBLOCK keeps the open from waiting for a writer should the path turn out to be a FIFO.
  auto fd = core::openFile(core::joinPath(packageDir, kManifestPath), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = core::readUpTo(fd->get(), kManifestReadLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto value = core::parseJSON(*bytes, {.maxBytes = kManifestReadLimit, .maxDepth = 16, .rejectDuplicateKeys = true});
  if (!value) {
    // The match is on the parser's exact text; if that wording changes, the parser's own message
    // reaches the caller instead.
    if (value.error().message == "unexpected data after the JSON value") {
      return core::fail("invalid PHP extension manifest");
    }
    return std::unexpected(value.error());
  }
  if (auto ok = manifestFields().readObject(*value, "PHP extension manifest", m); !ok) return std::unexpected(ok.error());
  if (m.schemaVersion != 1 || m.phpVersion != package.version || m.architecture != package.architecture ||
      !isDigits(m.phpAPI, 8) || m.extensions.size() > 2) {
    return core::fail(kMismatch);
  }
  if (auto ok = checkExtensions(m, package); !ok) return std::unexpected(ok.error());
  return m;
}

}  // namespace vqx::phpconfig
