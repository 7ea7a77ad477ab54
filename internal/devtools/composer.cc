/*
 * Finds, downloads, verifies and installs Composer 2 releases below a data root. latest reads the
 * release metadata and the separate checksum and stamps the result with an identity;
 * installRelease accepts only a release whose identity still matches, downloads the PHAR and
 * checks its hash before writing anything. On disk a release is a PHAR named after version and
 * hash, plus current.json, the receipt that says which one is current. installed goes the other
 * way, from the receipt to the PHAR, and hashes the file again on each call.
 */
#include "internal/devtools/composer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/core/private_files.h"
#include "internal/core/rfc3339.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"
#include "vqx/build_info.h"

namespace vqx::devtools {

namespace {

// Several different failures share one message on purpose of the caller's view: kUnreachable, for
// example, covers a failed connection, a redirect and an origin that is not HTTPS.
constexpr std::string_view kUnreachable = "could not reach the official Composer download service";
constexpr std::string_view kUnexpectedResponse = "official Composer download returned an unexpected response";
constexpr std::string_view kIncomplete = "Composer download is incomplete or too large";
constexpr std::string_view kBadMetadata = "invalid official Composer release metadata";
constexpr std::string_view kBadIdentity = "unexpected Composer release identity";
constexpr std::string_view kBadChecksumFile = "invalid official Composer checksum";
constexpr std::string_view kBadReceipt = "invalid Composer installation receipt";
constexpr std::string_view kNotPrivate = "Composer executable must be an owned private regular file";
constexpr std::string_view kChangedPhar = "installed Composer does not match its official checksum";
constexpr std::string_view kNotAuthenticated =
    "Composer update plan is not an authenticated official release; check again";
constexpr std::string_view kFailedChecksum = "Composer download failed its official SHA-256 check";
constexpr std::string_view kBadCurrentVersion = "invalid current Composer version";
constexpr std::string_view kNewerInstalled = "a newer Composer release is already installed; check for updates again";

// ^2\.[0-9]+\.[0-9]+$
bool composer2Version(std::string_view v) { return v.starts_with("2.") && core::matchesReleaseVersion(v); }

// Version 2.8.1 gives "/download/2.8.1/composer.phar". Paths from metadata or a receipt are
// compared with this value, so they can never point elsewhere.
std::string releasePath(std::string_view version) { return fmt::format("/download/{}/composer.phar", version); }

// The fields of a release every reader requires: a Composer 2 version, its
// exact download path and a lowercase SHA-256.
bool wellFormed(const ComposerRelease& r) {
  // The version is checked first, so the path is only compared for a version of the expected form.
  return composer2Version(r.version) && r.path == releasePath(r.version) && core::isLowerHex(r.sha256, 64);
}

bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Splits on runs of whitespace and never yields an empty piece. The views point into text, which
// must outlive them.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // At trailing whitespace the second scan does not move, so i equals start and nothing is
    // added.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Keeps the last character, so "007" becomes "7" and "000" becomes "0", never an empty string.
std::string stripZeros(std::string_view s) {
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  return std::string(s);
}

// With the hash in the name, a different build of the same version gets its own file instead of
// overwriting the present one.
std::string pharName(const ComposerRelease& r) { return r.version + "-" + r.sha256 + ".phar"; }

}  // namespace

namespace {

const core::Fields<ComposerRelease>& releaseFields() {
  // The same table serves the download metadata and the receipt on disk. The identity is not in
  // it, so a release read from JSON does not carry one.
  static const core::Fields<ComposerRelease> table{
      core::field("version", &ComposerRelease::version),
      core::field("path", &ComposerRelease::path),
      core::field("sha256", &ComposerRelease::sha256),
      core::field("installedAt", &ComposerRelease::installedAt),
  };
  return table;
}

}  // namespace

core::Json toJson(const ComposerRelease& release) { return releaseFields().encode(release); }

Result<ComposerRelease> releaseFromJson(const core::Json& value) {
  return releaseFields().decode(value, "Composer release");
}

std::string formatInstalledAt(std::chrono::system_clock::time_point t) { return core::formatRFC3339(t); }

// Compares part by part as numbers without converting them, so long digit runs cannot overflow.
// Equal versions are not older.
bool composerOlder(std::string_view a, std::string_view b) {
  auto as = core::split(std::string(a), '.');
  auto bs = core::split(std::string(b), '.');
  for (std::size_t i = 0; i < as.size(); ++i) {
    std::string x = stripZeros(as[i]);
    std::string y = i < bs.size() ? stripZeros(bs[i]) : "0";
    if (x == y) continue;
    // With leading zeros gone, the longer number is the larger: in 2.9.0 against 2.10.0, "9" is
    // shorter than "10", so 2.9.0 is older. Plain text order would say the opposite.
    if (x.size() != y.size()) return x.size() < y.size();
    return x < y;
  }
  return false;
}

// Redirects are turned off, so an answer comes from the configured origin or the request fails in
// fetch.
Composer newComposer(const std::string& dataRoot) {
  http::Options options;
  options.timeout = kComposerRequestLimit;
  options.maxRedirects = 0;
  return Composer{.root = dataRoot, .client = http::Client(options), .origin = build::kComposerOrigin};
}

std::string Composer::directory() const { return core::joinPath(core::joinPath(root, "tools"), "composer"); }

// Returns the whole body in memory, at most limit bytes; a body of exactly limit bytes is
// accepted.
Result<std::string> Composer::fetch(const core::Context& ctx, std::string_view path, std::uint64_t limit) const {
  // Composer is fetched over HTTPS only, whatever origin a caller set.
  if (!origin.starts_with("https://")) return core::fail(std::string(kUnreachable));
  http::Request request;
  request.url = origin + std::string(path);
  request.headers = {{"User-Agent", "VQX/1"}};
  auto stream = client.open(ctx, request);
  if (!stream || redirectStatus(stream->status())) return core::fail(std::string(kUnreachable));
  if (stream->status() != 200) return core::fail(std::string(kUnexpectedResponse));
  // A declared length over the limit is refused before any of the body is read. The header may be
  // absent, so the loop below counts as well.
  if (auto declared = stream->contentLength(); declared && *declared > limit) {
    return core::fail(std::string(kUnexpectedResponse));
  }
  std::string body;
  char buffer[64 * 1024];
  while (true) {
    auto n = stream->read(buffer, sizeof buffer);
    if (!n) return core::fail(std::string(kIncomplete));
    if (*n == 0) break;
    body.append(buffer, *n);
    // Checked after each chunk, so the buffer exceeds the limit by at most one 64 KiB read before
    // the download is dropped.
    if (body.size() > limit) return core::fail(std::string(kIncomplete));
  }
  return body;
}

Result<ComposerRelease> Composer::latest(const core::Context& ctx) const {
  auto document = fetch(ctx, "/versions", kMaxVersionsBytes);
  if (!document) return std::unexpected(document.error());
  auto parsed = core::parseJSON(*document, {.maxBytes = kMaxVersionsBytes});
  if (!parsed || !parsed->is_object()) return core::fail(std::string(kBadMetadata));
  auto stable = parsed->find("stable");
  if (stable == parsed->end() || !stable->is_array() || stable->empty()) {
    return core::fail(std::string(kBadMetadata));
  }
  // Only the first entry of the stable list is considered.
  auto first = releaseFromJson(stable->front());
  if (!first) return core::fail(std::string(kBadMetadata));
  // Copies just version and path, so a hash or install time in the metadata entry is dropped; the
  // hash comes from the checksum file.
  ComposerRelease release;
  release.version = first->version;
  release.path = first->path;
  // Must come before the next fetch, which builds its URL from this path.
  if (!composer2Version(release.version) || release.path != releasePath(release.version)) {
    return core::fail(std::string(kBadIdentity));
  }

  auto checksum = fetch(ctx, release.path + ".sha256sum", kMaxChecksumBytes);
  if (!checksum) return std::unexpected(checksum.error());
  auto parts = fields(*checksum);
  // Expects one line of the form "<64 hex digits>  composer.phar"; a further word or another file
  // name is refused.
  if (parts.size() != 2 || !core::isLowerHex(parts[0], 64) || parts[1] != "composer.phar") {
    return core::fail(std::string(kBadChecksumFile));
  }
  release.sha256 = std::string(parts[0]);
  // Binds the release to the origin it was read from. installRelease compares all four values, so
  // changing any field afterwards, or using another origin, invalidates it.
  release.identity_ = ComposerRelease::Identity{origin, release.version, release.path, release.sha256};
  return release;
}

// A missing receipt is returned as the read error itself, so a caller can tell "not installed"
// from a damaged installation.
Result<InstalledComposer> Composer::installed() const {
  auto receipt = workspace::read(core::joinPath(directory(), "current.json"));
  if (!receipt) return std::unexpected(receipt.error());
  auto release = releaseFromJson(*receipt);
  if (!release || !wellFormed(*release)) return core::fail(std::string(kBadReceipt));

  std::string path = core::joinPath(directory(), pharName(*release));
  // The file must have mode 0600 exactly, the mode installRelease writes; the same message serves
  // for a wrong kind, owner or mode.
  core::PrivateRule rule{.exactMode = 0600,
                         .maxSize = kMaxPharBytes,
                         .wrongKind = kNotPrivate,
                         .notOwned = kNotPrivate,
                         .badMode = kNotPrivate};
  auto fd = core::openPrivateFile(path, O_RDONLY, rule);
  if (!fd) return std::unexpected(fd.error());
  catalog::Sha256 digest;
  std::uint64_t total = 0;
  char buffer[64 * 1024];
  // The size is counted while reading, in addition to the limit in the rule, so a file that grows
  // after being opened ends the loop soon after the limit.
  while (total <= kMaxPharBytes) {
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    // A read interrupted by a signal has consumed nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::pathError("read", path, errno));
    if (n == 0) break;
    digest.update(buffer, static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  if (total > kMaxPharBytes || digest.hex() != release->sha256) return core::fail(std::string(kChangedPhar));
  return InstalledComposer{path, std::move(*release)};
}

Result<ComposerRelease> Composer::installRelease(const core::Context& ctx, const ComposerRelease& release) const {
  // A release built by hand or read from JSON has no identity and stops here, even if its fields
  // are well formed.
  if (!wellFormed(release) || !release.identity_ ||
      *release.identity_ != ComposerRelease::Identity{origin, release.version, release.path, release.sha256}) {
    return core::fail(std::string(kNotAuthenticated));
  }
  // The download and hash check finish before the lock is taken, so a slow network does not keep
  // others waiting for it.
  auto phar = fetch(ctx, release.path, kMaxPharBytes);
  if (!phar) return std::unexpected(phar.error());
  if (catalog::sha256Hex(*phar) != release.sha256) return core::fail(std::string(kFailedChecksum));

  // The parent goes first, and both must succeed before the lock on directory() is taken.
  if (auto ok = workspace::ensure(core::joinPath(root, "tools")); !ok) return std::unexpected(ok.error());
  if (auto ok = workspace::ensure(directory()); !ok) return std::unexpected(ok.error());

  ComposerRelease result;
  // The receipt is read under the lock because another process may have installed a release during
  // the download.
  auto locked = workspace::withLock(ctx, directory(), [&]() -> Status {
    const std::string receiptPath = core::joinPath(directory(), "current.json");
    auto receipt = workspace::read(receiptPath);
    if (receipt) {
      auto recorded = releaseFromJson(*receipt);
      if (!recorded || !composer2Version(recorded->version)) return core::fail(std::string(kBadCurrentVersion));
      // An equal version is not older and goes on, which allows both the early return and the
      // repair below.
      if (composerOlder(release.version, recorded->version)) return core::fail(std::string(kNewerInstalled));
      if (release.version == recorded->version && release.sha256 == recorded->sha256) {
        // A missing or damaged PHAR of the same release is repaired below.
        if (auto current = installed()) {
          // Returns the recorded release, so its original installation time is kept and nothing is
          // rewritten.
          result = std::move(current->release);
          return {};
        }
      }
    } else if (!receipt.error().is(ENOENT)) {
      // Only a missing receipt means a first installation; any other read error stops here, so an
      // unreadable receipt is not overwritten.
      return std::unexpected(receipt.error());
    }
    // The PHAR is written before the receipt. If the second write fails, the old receipt still
    // names the old file; in the other order it could name a PHAR that does not exist.
    if (auto ok = workspace::atomicBytes(core::joinPath(directory(), pharName(release)), *phar, 0600); !ok) {
      return ok;
    }
    ComposerRelease installed = release;
    // The result describes what is installed and is no longer a plan: passing it to installRelease
    // again is refused.
    installed.identity_.reset();
    installed.installedAt = formatInstalledAt(now());
    if (auto ok = workspace::atomic(receiptPath, toJson(installed)); !ok) return ok;
    result = std::move(installed);
    return {};
  });
  if (!locked) return std::unexpected(locked.error());
  return result;
}

// Looks up and installs in one step, for callers that do not need to show the release first.
Result<ComposerRelease> Composer::install(const core::Context& ctx) const {
  auto release = latest(ctx);
  if (!release) return std::unexpected(release.error());
  return installRelease(ctx, *release);
}

}  // namespace vqx::devtools
