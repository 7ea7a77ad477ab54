// Self-update of the command line: the signed release feed on the download
// server says which stable release is current, and a newer one replaces the
// running executable in one rename.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/http/client.h"

namespace vqx::updater {

// The feed's path under the download origin and its size limit.
inline constexpr std::string_view kFeedPath = "linux/v1/cli-stable.json";
inline constexpr std::size_t kMaxFeedBytes = 1'048'576;
// The largest release archive, and the most its files may hold together.
inline constexpr std::int64_t kMaxArchiveBytes = 104'857'600;
// Names an archive may hold, its top directory included.
inline constexpr std::size_t kMaxArchiveNames = 257;
// Sent with every request to the download server.
inline constexpr std::string_view kUserAgent = "VQX-Linux-Updater/1";
// One exchange with the download server, body included.
inline constexpr std::chrono::minutes kRequestTimeout{10};

using SystemClock = std::chrono::system_clock;

// The release archive of one architecture, as the feed signs it.
struct Archive {
  std::string path;
  std::string sha256;
  std::int64_t size = 0;
  bool operator==(const Archive&) const = default;
};

// One architecture's entry of the feed.
struct PackageEntry {
  std::string arch;
  std::string version;
  Archive archive;
  bool operator==(const PackageEntry&) const = default;
};

class Client;

// A release of the command line as a verifying client saw it. It is a plain
// value: a plan keeps a copy and hands it back for installation, which
// authenticates the kept document again. Only verification makes one that
// counts as verified.
struct Release {
  std::string version;
  std::string architecture;
  bool updateAvailable = false;  // newer than the running version

  // The signed entry of this client's architecture.
  const PackageEntry& signedEntry() const { return entry; }
  bool isVerified() const { return verified; }

 private:
  friend class Client;
  friend Result<std::string> executable(std::string_view archive, const Release& release);

  PackageEntry entry;
  bool verified = false;
  std::string envelope;  // the whole feed document as received
  std::string origin;    // the download origin of the client that verified it
};

// {"version":…,"architecture":…,"updateAvailable":…}
core::Json toJson(const Release& release);

// The three numbers of a strict version ("1.2.3": no prefix, no leading
// zeros, no suffix, at most 32 characters, each number a signed 32-bit one).
Result<std::array<std::int32_t, 3>> versionParts(std::string_view version);
// Whether candidate is later than running, number by number.
Result<bool> newer(std::string_view candidate, std::string_view running);

// The executable of a verified, newer release from its archive bytes: the
// bytes must be the signed ones, the archive must hold nothing but
// directories, plain files and one static executable of the release's
// architecture under its top directory.
Result<std::string> executable(std::string_view archive, const Release& release);

class Client {
 public:
  std::string origin;  // scheme, host and optional port of the download server
  std::string key;     // the raw 32-byte Ed25519 public key
  http::Client http;
  std::function<SystemClock::time_point()> now = [] { return SystemClock::now(); };
  std::string arch = "amd64";

  // The current feed, verified, and whether it is newer than runningVersion.
  Result<Release> check(const core::Context& ctx, const std::string& runningVersion) const;
  // Check, then InstallRelease when the release is newer; a release that is
  // not is returned as it is.
  Result<Release> install(const core::Context& ctx, const std::string& runningVersion,
                          const std::string& executablePath) const;
  // Replaces the executable at executablePath with the release's, after
  // authenticating the release's document again; returns the release
  // installed (or, when it is not newer, the one given, touching nothing).
  Result<Release> installRelease(const core::Context& ctx, const std::string& runningVersion,
                                 const std::string& executablePath, const Release& release) const;

  // One GET of path under the origin; the body, at most limit bytes.
  Result<std::string> request(const core::Context& ctx, std::string_view path, std::uint64_t limit) const;
  // Authenticates and validates a feed document.
  Result<Release> verify(std::string_view document, std::string_view runningVersion) const;
  // Verifies the release's own document again now and insists on the same
  // answer.
  Result<Release> validateRelease(std::string_view runningVersion, const Release& release) const;
};

// The client of the build: its download origin, its key, a 10-minute HTTP
// client that follows no redirect, the system clock and amd64.
Client newClient();

}  // namespace vqx::updater
