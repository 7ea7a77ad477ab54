/*
 * Checks a package's metadata against the rules for names, versions, paths, sizes and permissions,
 * and turns packages and manifests into JSON. The small matchers judge one string each; validate
 * combines them, then indexes the inventory by path and follows symbolic links through that index,
 * without touching the disk. Link resolution needs the index complete, so validate goes over the
 * files several times. The JSON side is a set of field tables, nested from manifest down to file,
 * that the toJson functions encode with.
 */
#include "internal/catalog/manifest.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "internal/catalog/host.h"
#include "internal/catalog/version.h"
#include "internal/core/fields.h"
#include "internal/core/text.h"

namespace vqx::catalog {

namespace {

// Plain ASCII ranges, so the answer depends neither on the locale nor on the sign of char, as it
// could with the <cctype> functions.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isDigit(c) || isLowerAlpha(c) || (c >= 'A' && c <= 'Z'); }

bool hasControl(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast keeps UTF-8 text from being taken for control characters.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// 2 GiB, the bound for the compressed archive and for each single inventory file.
constexpr std::int64_t kMaxFileSize = 2'147'483'648;
// 8 GiB, the bound for the sum of all regular files in one package.
constexpr std::int64_t kMaxExpandedSize = 8'589'934'592;

}  // namespace

// An accepted ID can serve as one directory name: it holds no slash, and since the first character
// must be alphanumeric it cannot be "." or ".." or start with the reserved ".vqx-".
bool matchesIdentity(std::string_view s) {
  if (s.empty() || s.size() > 160 || !isAlnum(s[0])) return false;
  for (char c : s)
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool matchesKind(std::string_view s) {
  if (s.empty() || s.size() > 32 || !isLowerAlpha(s[0])) return false;
  for (char c : s)
    if (!isLowerAlpha(c) && !isDigit(c) && c != '-') return false;
  return true;
}

// Looser than matchesNumericVersion: "8", "8.3.1" and "8.3.0-rc1+2" pass, while "v8.3" fails on
// its first character.
bool matchesVersion(std::string_view s) {
  if (s.empty() || s.size() > 96 || !isDigit(s[0])) return false;
  for (char c : s)
    if (!isAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}

bool matchesDigest(std::string_view s) { return core::isLowerHex(s, 64); }

// Two to four groups of digits joined by single dots. needDigit is true at the start and after
// each dot, so "2.31" passes, while "", "2..31" and "2.31." fail on it and "5" fails for having no
// dot.
bool matchesNumericVersion(std::string_view s) {
  int dots = 0;
  bool needDigit = true;
  for (char c : s) {
    if (isDigit(c)) {
      needDigit = false;
    } else if (c == '.' && !needDigit) {
      dots++;
      needDigit = true;
    } else {
      return false;
    }
  }
  return !needDigit && dots >= 1 && dots <= 3;
}

bool safePath(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path[0] == '/') return false;
  int slashes = 0;
  for (char c : path) {
    switch (c) {
      case '\\': case '%': case ':': case '#': case '?':
        return false;
      case '/':
        slashes++;
        break;
      default:
        break;
    }
  }
  // NUL, CR and LF are control characters too.
  if (slashes > 31 || hasControl(path)) return false;
  // Checks each element between slashes. A doubled or trailing slash gives an empty element and is
  // refused, so "a//b" and "a/" fail just as "a/../b" does.
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    auto elem = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (elem.empty() || elem == "." || elem == ".." || core::hasPrefix(elem, ".vqx-")) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Works on the text alone: the target is joined to the link's directory and cleaned. For the link
// "bin/php", the target "../lib/php" gives "lib/php", while "../../etc" gives "../etc" and is
// refused. A target that comes out as the package root itself is refused too.
Result<std::string> linkDestination(std::string_view linkPath, std::string_view target) {
  // The explicit length of 4 is needed because the set contains a NUL; taken as a plain C string
  // it would end after the backslash.
  if (target.empty() || target.size() > 1024 || target[0] == '/' ||
      target.find_first_of(std::string_view("\\\0\r\n", 4)) != std::string_view::npos) {
    return core::fail("symbolic link has an unsafe target");
  }
  if (hasControl(target)) return core::fail("symbolic link has control characters");
  std::string dest = core::cleanPath(core::dirName(core::cleanPath(linkPath)) + "/" + std::string(target));
  if (dest == ".." || core::hasPrefix(dest, "../") || dest == "." || !safePath(dest)) {
    return core::fail("symbolic link escapes the package");
  }
  return dest;
}

// The index holds pointers to the elements of package.files, so the package must outlive it and
// its file list must not change meanwhile. Of duplicate paths the first is kept.
Members membersOf(const Package& package) {
  Members m;
  m.files.reserve(package.files.size());
  for (const auto& f : package.files) {
    m.files.emplace(f.path, &f);
    std::string_view p = f.path;
    for (auto slash = p.rfind('/'); slash != std::string_view::npos && slash > 0; slash = p.rfind('/', slash - 1)) {
      if (!m.directories.insert(p.substr(0, slash)).second) break;  // its parents are in already
    }
  }
  return m;
}

// Each pass looks for the first link along the path, shortest prefix first, replaces it with its
// destination and starts over, as the destination may lead through further links. If "lib" links
// to "lib64", then "lib/x/y.so" becomes "lib64/x/y.so". The result names a declared file, or a
// directory with a null member.
Result<Resolved> resolveLink(std::string_view path, const Members& members) {
  std::string current(path);
  std::unordered_set<std::string> seen;
  for (int pass = 0;; pass++) {
    // The set of seen paths catches a cycle such as a to b to a, but not a path that grows: with
    // "a" linking to "a/b", the passes see "a", "a/b", "a/b/b" and so on, never the same twice.
    // This bound ends that.
    if (pass >= 64) return core::fail("symbolic link chain is too deep");
    if (!seen.insert(current).second) return core::fail("symbolic links contain a cycle");
    bool followed = false;
    std::size_t from = 0;
    while (true) {
      std::size_t slash = current.find('/', from);
      std::string_view prefix = std::string_view(current).substr(0, slash);
      const File* f = members.find(prefix);
      if (f != nullptr && f->isLink()) {
        // No shorter prefix was a link, so the target is read relative to a real directory of the
        // package.
        auto dest = linkDestination(prefix, f->target);
        if (!dest) return std::unexpected(dest.error());
        // Puts back what followed the link. It has to come before the move below, which replaces
        // the string that slash and prefix refer to.
        if (slash != std::string::npos) dest->append(current, slash, std::string::npos);
        current = std::move(*dest);
        followed = true;
        break;
      }
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    if (followed) continue;
    if (const File* f = members.find(current)) return Resolved{current, f};
    if (members.directories.contains(current)) return Resolved{current, nullptr};
    return core::fail("symbolic link or executable points to an undeclared file");
  }
}

// The digest is part of the path, so archives with different content never share one. Version
// 8.3.1 of kind php for amd64 gives
// "releases/linux/php/8.3.1/amd64/<sha256>/vqx-php-8.3.1-linux-amd64.tar.gz".
std::string releasePath(const Package& p) {
  return fmt::format("releases/linux/{}/{}/{}/{}/vqx-{}-{}-linux-{}.tar.gz", p.kind, p.version, p.architecture,
                     p.archive.sha256, p.kind, p.version, p.architecture);
}

// Returns the first failure found. Single fields come first, as later steps build on them: version
// ranges are compared only once both ends are well formed, and the count limits bound the loops
// over the inventory.
Status validate(const Package& p) {
  if (p.requiredPageSize != 0 && p.requiredPageSize != 4096 && p.requiredPageSize != 16384 &&
      p.requiredPageSize != 65536) {
    return core::fail("invalid required memory page size");
  }
  if (!matchesIdentity(p.id) || !matchesKind(p.kind) || !matchesVersion(p.version) ||
      !matchesVersion(p.compatibilityLine) || (p.architecture != "amd64" && p.architecture != "arm64") ||
      p.libc != "glibc" || !matchesNumericVersion(p.minimumLibc) || !matchesNumericVersion(p.minimumKernel)) {
    return core::fail("unsupported identity, version, architecture or Linux baseline");
  }
  if (auto s = validateCPU(p); !s) return s;
  if (p.incompatibleKernels.size() > 8) return core::fail("too many incompatible kernel ranges");
  // Both ends may be equal, which names a single version.
  for (const auto& r : p.incompatibleKernels) {
    if (!matchesNumericVersion(r.minimum) || !matchesNumericVersion(r.maximum) ||
        compareVersion(r.minimum, r.maximum) > 0) {
      return core::fail("invalid incompatible kernel range");
    }
  }
  // The path must equal the one derived from the package's own fields, so it cannot point to
  // another package's archive.
  if (!matchesDigest(p.archive.sha256) || p.archive.size < 1 || p.archive.size > kMaxFileSize ||
      p.archive.path != releasePath(p)) {
    return core::fail("archive is not an immutable Linux release");
  }
  if (p.kind == "bun") {
    // "1.2.3" gives "1"; a version without a dot is taken whole, because substr accepts npos as
    // its length.
    std::string_view major = std::string_view(p.version).substr(0, p.version.find('.'));
    bool numeric = true;
    for (char c : major)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+') numeric = false;
    auto bun = p.executables.find("bun");
    if (p.executables.size() != 1 || bun == p.executables.end() || bun->second != "bin/bun" ||
        p.compatibilityLine != major || !numeric) {
      return core::fail("Bun packages require the single bun role at bin/bun and their numeric major compatibility line");
    }
  }
  if (p.files.empty() || p.files.size() > 100'000 || p.executables.empty() || p.executables.size() > 64) {
    return core::fail("package inventory or executables exceed their limits");
  }

  // Filled here rather than by membersOf, which would silently keep the first of two equal paths
  // and accept a file that is also a directory.
  Members members;
  members.files.reserve(p.files.size());
  std::int64_t total = 0;
  for (const auto& f : p.files) {
    if (!safePath(f.path)) return core::fail("inventory contains an unsafe or reserved path");
    if (!members.files.emplace(f.path, &f).second) return core::fail("inventory contains duplicate paths");
    if (f.isLink()) {
      if (!f.sha256.empty() || f.size != 0 || f.mode != 0) {
        return core::fail("symbolic link contains regular-file metadata");
      }
      // Only the form of the target is checked now; whether it exists must wait until all members
      // are known.
      if (auto d = linkDestination(f.path, f.target); !d) return std::unexpected(d.error());
      continue;
    }
    // The mode must be within 0777, which leaves out setuid, setgid and sticky bits, must let the
    // owner read and must not let group or others write: 0644 and 0755 pass, 0775 and 0200 fail.
    // Size 0 is allowed.
    if (!matchesDigest(f.sha256) || f.size < 0 || f.size > kMaxFileSize || f.mode < 1 || f.mode > 0777 ||
        (f.mode & 0022) != 0 || (f.mode & 0400) == 0) {
      return core::fail("invalid regular-file checksum, size or permissions");
    }
    total += f.size;
    // Checked after every addition, so the sum never goes beyond 10 GiB and cannot overflow.
    if (total > kMaxExpandedSize) return core::fail("expanded package exceeds its size limit");
  }

  // A path that is both a member and another member's directory could not
  // be laid out on disk.
  for (const auto& f : p.files) {
    // Links count as members here, so a link "lib" next to a file "lib/a.so" is refused as well.
    std::string_view path = f.path;
    for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/', slash - 1)) {
      auto parent = path.substr(0, slash);
      if (members.files.contains(parent)) return core::fail("an inventory file is also another member's directory");
      if (!members.directories.insert(parent).second) break;  // its own parents were checked already
      if (slash == 0) break;
    }
  }
  // Every link must end at a declared file or directory, even when no executable uses it.
  for (const auto& f : p.files) {
    if (!f.isLink()) continue;
    if (auto r = resolveLink(f.path, members); !r) return std::unexpected(r.error());
  }
  for (const auto& [role, path] : p.executables) {
    if (!matchesIdentity(role) || !safePath(path)) return core::fail("invalid executable role or path");
    auto r = resolveLink(path, members);
    if (!r) return std::unexpected(r.error());
    // A null member means the path ends at a directory. The owner's execute bit is required on the
    // file finally reached, so a role may name a link to it.
    if (r->member == nullptr || r->member->isLink() || (r->member->mode & 0100) == 0) {
      return core::fail("declared executable is not an executable inventory file");
    }
  }
  return core::ok();
}

namespace {

// The JSON forms. The strict reader of signed documents (verify.cc) decodes
// the same members in one streaming pass and keeps its own errors.
const core::Fields<File>& fileFields() {
  using core::Presence;
  // Built once, on the first call, which C++ makes safe across threads. The omitEmpty members keep
  // a link's entry down to its path and target.
  static const core::Fields<File> table{
      core::field("path", &File::path),
      core::field("sha256", &File::sha256, Presence::omitEmpty),
      core::field("size", &File::size, Presence::omitEmpty),
      core::field("mode", &File::mode, Presence::omitEmpty),
      core::field("target", &File::target, Presence::omitEmpty),
  };
  return table;
}

const core::Fields<KernelRange>& kernelRangeFields() {
  static const core::Fields<KernelRange> table{
      core::field("minimum", &KernelRange::minimum),
      core::field("maximum", &KernelRange::maximum),
  };
  return table;
}

const core::Fields<Archive>& archiveFields() {
  static const core::Fields<Archive> table{
      core::field("path", &Archive::path),
      core::field("sha256", &Archive::sha256),
      core::field("size", &Archive::size),
  };
  return table;
}

const core::Fields<Package>& packageFields() {
  using core::Presence;
  // Building this table first builds the nested ones it refers to; they are function statics as
  // well, so the references stay valid.
  static const core::Fields<Package> table{
      core::field("id", &Package::id),
      core::field("kind", &Package::kind),
      core::field("version", &Package::version),
      core::field("compatibilityLine", &Package::compatibilityLine),
      core::field("architecture", &Package::architecture),
      core::field("libc", &Package::libc),
      core::field("minimumLibc", &Package::minimumLibc),
      core::field("minimumKernel", &Package::minimumKernel),
      core::field("requiredCPUFeatures", &Package::requiredCPUFeatures, Presence::omitEmpty),
      core::field("minimumCPU", &Package::minimumCPU, Presence::omitEmpty),
      core::field("requiredPageSize", &Package::requiredPageSize, Presence::omitEmpty),
      core::listField("incompatibleKernels", &Package::incompatibleKernels, kernelRangeFields(), "incompatible kernel range",
                      Presence::omitEmpty),
      core::recordField("archive", &Package::archive, archiveFields(), "archive"),
      core::field("executables", &Package::executables),
      core::listField("files", &Package::files, fileFields(), "file"),
  };
  return table;
}

const core::Fields<Manifest>& manifestFields() {
  static const core::Fields<Manifest> table{
      core::field("schemaVersion", &Manifest::schemaVersion),
      core::field("platform", &Manifest::platform),
      core::field("generatedAt", &Manifest::generatedAt),
      core::field("expiresAt", &Manifest::expiresAt),
      core::listField("packages", &Manifest::packages, packageFields(), "package"),
  };
  return table;
}

}  // namespace

core::Json toJson(const File& f) { return fileFields().encode(f); }
core::Json toJson(const Package& p) { return packageFields().encode(p); }
core::Json toJson(const Manifest& m) { return manifestFields().encode(m); }

}  // namespace vqx::catalog
