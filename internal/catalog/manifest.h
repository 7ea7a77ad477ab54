// The signed runtime catalog: its records, the strict reader every signed
// document goes through, signature and date checks, and the rules each
// package description must satisfy before anything in it is used.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::catalog {

// Limits of signed documents.
inline constexpr std::size_t kMaxDocumentBytes = 48'000'000;
inline constexpr std::size_t kMaxPayloadBytes = 32'000'000;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kMaxJSONDepth = 64;

struct KernelRange {
  std::string minimum;  // "minimum"
  std::string maximum;  // "maximum"
};

struct Archive {
  std::string path;    // "path", relative to the download origin
  std::string sha256;  // "sha256"
  std::int64_t size = 0;  // "size"
};

// One inventory member: a regular file, or a symbolic link when Target is set.
struct File {
  std::string path;        // "path"
  std::string sha256;      // "sha256", omitted when empty
  std::int64_t size = 0;   // "size", omitted when 0
  std::uint32_t mode = 0;  // "mode", omitted when 0 (permission bits)
  std::string target;      // "target", omitted when empty

  bool isLink() const { return !target.empty(); }
};

struct Package {
  std::string id;                                // "id"
  std::string kind;                              // "kind"
  std::string version;                           // "version"
  std::string compatibilityLine;                 // "compatibilityLine"
  std::string architecture;                      // "architecture"
  std::string libc;                              // "libc"
  std::string minimumLibc;                       // "minimumLibc"
  std::string minimumKernel;                     // "minimumKernel"
  std::vector<std::string> requiredCPUFeatures;  // "requiredCPUFeatures", omitted when empty
  std::string minimumCPU;                        // "minimumCPU", omitted when empty
  std::int64_t requiredPageSize = 0;             // "requiredPageSize", omitted when 0
  std::vector<KernelRange> incompatibleKernels;  // "incompatibleKernels", omitted when empty
  catalog::Archive archive;                      // "archive"
  std::map<std::string, std::string> executables;  // "executables": role -> relative path
  std::vector<File> files;                       // "files": the inventory

  // Not part of the JSON form: the whole signed document this package was
  // verified from, one copy shared by every package of that verification.
  std::shared_ptr<const std::string> envelope;
};

struct Manifest {
  std::int64_t schemaVersion = 0;  // "schemaVersion"
  std::string platform;            // "platform"
  std::string generatedAt;         // "generatedAt", RFC 3339
  std::string expiresAt;           // "expiresAt", RFC 3339
  std::vector<Package> packages;   // "packages"
};

// The signed document: raw payload bytes and their Ed25519 signature.
struct Envelope {
  std::string payload;    // "payload", standard base64 in JSON
  std::string signature;  // "signature", standard base64 in JSON
};

using Clock = std::chrono::system_clock;

// Checks a signed catalog document with a raw 32-byte Ed25519 key and
// returns the manifest, every package carrying the document in `envelope`.
// With fresh set the catalog must be current at now (5 minutes of clock skew
// allowed for its generation time).
Result<Manifest> verify(std::string document, std::string_view key, Clock::time_point now, bool fresh);
// The same without copying a document the caller already shares.
Result<Manifest> verify(std::shared_ptr<const std::string> document, std::string_view key,
                        Clock::time_point now, bool fresh);

// The strict reader: exactly one JSON value, no duplicate object keys,
// nesting of at most 64 levels, no trailing data. Then the value itself.
// Receipts and other signed formats decode from the returned value.
Result<core::Json> decodeUnique(std::string_view data);
// Only the strict walk, building nothing.
Status checkStrictJSON(std::string_view data);
// The members of an installed-package receipt, read in one strict pass
// that accepts exactly what decodeUnique accepts, without building a tree
// around the large envelope text.
struct ReceiptFields {
  enum class Envelope { absent, null, text, other };
  bool schemaVersionOne = false;          // "schemaVersion" is the integer 1
  std::optional<std::string> packageID;   // when "packageID" is a string
  Envelope envelope = Envelope::absent;   // the kind of the "envelope" value
  // Its text when a string: a view into the data read, which must outlive
  // these fields, or into unescaped when the text had escapes. The text
  // runs to megabytes, so it is not copied when it need not be.
  std::string_view envelopeText;
  std::unique_ptr<const std::string> unescaped;
};
Result<ReceiptFields> decodeReceiptFields(std::string_view data);
// Strict reading of the envelope into its record (base64 fields decoded).
Result<Envelope> decodeEnvelope(std::string_view data);

// Every rule of one package description.
Status validate(const Package& package);

// A relative path that may appear inside a package or as a download path.
bool safePath(std::string_view path);

// The package-relative path a link member points to.
Result<std::string> linkDestination(std::string_view linkPath, std::string_view target);

// The members of one package by path, and the directories their paths
// imply. Views point into the package's Files: the package must outlive it.
struct Members {
  std::unordered_map<std::string_view, const File*> files;
  std::unordered_set<std::string_view> directories;

  const File* find(std::string_view path) const {
    auto it = files.find(path);
    return it == files.end() ? nullptr : it->second;
  }
};
Members membersOf(const Package& package);

// What a package-relative path reaches after following the links along it:
// a member, or (member null) a directory implied by other members.
struct Resolved {
  std::string path;
  const File* member = nullptr;
};
Result<Resolved> resolveLink(std::string_view path, const Members& members);

// The immutable release path of the package's archive.
std::string releasePath(const Package& package);

// Anchored patterns of catalog fields.
bool matchesIdentity(std::string_view s);        // ^[A-Za-z0-9][A-Za-z0-9._-]{0,159}$
bool matchesKind(std::string_view s);            // ^[a-z][a-z0-9-]{0,31}$
bool matchesVersion(std::string_view s);         // ^[0-9][A-Za-z0-9._+\-]{0,95}$
bool matchesDigest(std::string_view s);          // ^[a-f0-9]{64}$
bool matchesNumericVersion(std::string_view s);  // ^[0-9]+(?:\.[0-9]+){1,3}$

// A moment in UTC, wide enough for every year a date can name.
struct UTCTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;

  auto operator<=>(const UTCTime&) const = default;
  UTCTime plusSeconds(std::int64_t s) const { return {seconds + s, nanos}; }
  static UTCTime from(Clock::time_point t);
};
// RFC 3339 date-time with seconds and a UTC offset of zero ("Z" or "+00:00").
std::optional<UTCTime> parseUTCTime(std::string_view text);
// RFC 3339 date-time with seconds and any UTC offset ("Z", "+02:00",
// "-05:30"), read as the moment it names. Signed documents other than the
// catalog date themselves in local time.
std::optional<UTCTime> parseRFC3339Time(std::string_view text);

// Plain Ed25519 (RFC 8032, no pre-hash, no context) of payload under a raw
// 32-byte public key; false for a key or signature of another length.
bool verifySignature(std::string_view payload, std::string_view signature, std::string_view key);

// The JSON forms (keys in declared order, empty optional keys left out).
core::Json toJson(const File& file);
core::Json toJson(const Package& package);
core::Json toJson(const Manifest& manifest);

}  // namespace vqx::catalog
