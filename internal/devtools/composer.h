// The Composer installer of one data root: finds the latest stable Composer
// 2 release on the official Composer download service, authenticates it
// against the checksum the service publishes, and keeps exactly one current
// release under tools/composer with its receipt current.json. Earlier PHAR
// files are never removed; the receipt only moves forward.
//
// Nothing is written before a download has passed its checksum; the PHAR is
// written before the receipt, both atomically. Installations of one data
// root are serialised by the Composer lock (tools/composer/workspace.lock);
// no other lock is taken while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/http/client.h"

namespace vqx::devtools {

inline constexpr std::uint64_t kMaxPharBytes = 16u << 20;
inline constexpr std::uint64_t kMaxVersionsBytes = 1u << 20;
inline constexpr std::uint64_t kMaxChecksumBytes = 1024;
inline constexpr std::chrono::seconds kComposerRequestLimit{120};

// One release as the service announced it or as the receipt records it.
// JSON keys: version, path, sha256, installedAt.
class ComposerRelease {
 public:
  std::string version;      // ^2\.[0-9]+\.[0-9]+$
  std::string path;         // "/download/" + Version + "/composer.phar"
  std::string sha256;       // 64 lowercase hexadecimal characters
  std::string installedAt;  // UTC, RFC 3339 with up to nine fractional digits; set by installation

  // Whether Latest confirmed this release with the service's checksum. Only
  // such a release can be installed; a copy keeps it, a decoded one never
  // has it.
  bool authenticated() const { return identity_.has_value(); }

 private:
  friend struct Composer;
  struct Identity {
    std::string origin, version, path, sha256;
    bool operator==(const Identity&) const = default;
  };
  std::optional<Identity> identity_;
};

core::Json toJson(const ComposerRelease& release);
// Members of the wrong type are refused; rules are checked by the callers.
Result<ComposerRelease> releaseFromJson(const core::Json& value);

struct InstalledComposer {
  std::string path;  // tools/composer/<version>-<sha256>.phar
  ComposerRelease release;
};

// The installer for one data root; made by newComposer at every use. The
// client, origin and clock are the product's unless a caller replaces them.
struct Composer {
  std::string root;
  // 120 s for a whole request including its body; redirects are refused.
  http::Client client;
  // HTTPS origin of the download service, without a final slash.
  std::string origin;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  // The first stable release of the service, authenticated by its checksum
  // file, whose hash replaces the one the versions document gives.
  Result<ComposerRelease> latest(const core::Context& ctx) const;

  // The installed release after full verification of its PHAR (an owned
  // private regular file of mode 0600 with one link, at most 16 MiB, with the
  // receipt's SHA-256). A missing receipt or PHAR gives the file system's
  // not-found error unchanged (errno ENOENT), so callers can tell a missing
  // installation from a damaged one.
  Result<InstalledComposer> installed() const;

  // Downloads, verifies and installs an authenticated release; returns it
  // with its installedAt, or the installed release unchanged when it is the
  // same one and still verifies. The download happens before any lock, also
  // when the release is installed already. A release older than the
  // recorded one is refused.
  Result<ComposerRelease> installRelease(const core::Context& ctx, const ComposerRelease& release) const;

  // Latest, then InstallRelease of it.
  Result<ComposerRelease> install(const core::Context& ctx) const;

  // One GET of origin + path with User-Agent "VQX/1": HTTPS only, status 200
  // only, at most limit bytes, the declared length checked before reading.
  Result<std::string> fetch(const core::Context& ctx, std::string_view path, std::uint64_t limit) const;

  std::string directory() const;  // <Root>/tools/composer
};

// The installer with the build's Composer origin and the system's roots.
Composer newComposer(const std::string& dataRoot);

// True when Composer version a is older than b, comparing the dotted parts
// as decimal numbers in order (2.8.9 is older than 2.8.10).
bool composerOlder(std::string_view a, std::string_view b);

// "2006-01-02T15:04:05.123456789Z" with the trailing zeros of the fraction
// (and a fraction of zero) left out.
std::string formatInstalledAt(std::chrono::system_clock::time_point t);

}  // namespace vqx::devtools
