// Sealing a portable service backup directory into one bundle file, and
// opening a bundle into a new directory. The tar stream between the tree and
// the cipher is never stored: it crosses an in-memory pipe between two
// threads. Both directions are strict: only directories, singly linked
// regular files of this account and relative links that stay inside the
// tree pass, names must be clean, and an opened tree appears at its
// destination (by one rename) only after the whole bundle authenticated and
// every rule held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/backupplan/bundle.h"
#include "internal/backupplan/pipe.h"
#include "internal/backupplan/private_files.h"
#include "internal/core/context.h"
#include "internal/core/file_lock.h"

namespace vqx::backupplan {

inline constexpr std::int64_t kArchiveLimit = 5'497'558'138'880;  // 5 TiB of file content
inline constexpr std::size_t kEntryLimit = 1'000'000;
inline constexpr std::int64_t kSpaceReserve = 64 << 20;

// Called by pack for each regular file between the walk's look at it and its
// opening for the copy. Empty in production; tests change files there.
using PackHook = std::function<void(const std::string& name)>;

// Called by extract for each regular file before it is written. Empty in
// production; tests end the work there.
using ExtractHook = std::function<void(const std::string& name)>;

struct Sealed {
  std::string sha256;  // lowercase hexadecimal over every byte written
  std::int64_t size = 0;
};

// Seals the private directory source into a new bundle file (mode 0600). The
// digest and size come from the bytes as written. A missing source is an
// error; on any failure the bundle file does not exist afterwards. With
// growing, the file's creation, every length written and the outcome are
// reported there as they happen, so a follower can read the bundle while it
// is being sealed.
Result<Sealed> seal(const core::Context& ctx, const std::string& source, const std::string& bundle,
                    const RecoveryKey& key, const PackHook& hook = {}, GrowingFile* growing = nullptr);

// The working directory of open() beside its destination.
inline constexpr std::string_view kDecryptPrefix = ".vqx-decrypt-";

// Opens a bundle into destination, which must not exist; it appears only
// complete. Stale decrypt directories of killed runs in the same parent are
// removed first.
Status open(const core::Context& ctx, const std::string& bundle, const std::string& destination,
            const RecoveryKey& key, const ExtractHook& hook = {});

// A working directory (mode 0700) named prefix plus a random suffix, locked
// for its whole life (core::lockMade) and removed with its contents on
// destruction; core::removeUnlockedLeftovers removes killed runs' ones. Its
// content may be plaintext.
class LockedDirectory {
 public:
  LockedDirectory() = default;
  LockedDirectory(const LockedDirectory&) = delete;
  LockedDirectory& operator=(const LockedDirectory&) = delete;
  ~LockedDirectory();
  Status create(const std::string& parent, std::string_view prefix);
  // After a rename the directory is something else: nothing to remove.
  void published() { path_.clear(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  core::FileLock lock_;
};

// Writes the tar stream of the tree under source (the directory itself has
// no entry).
Status pack(const core::Context& ctx, ByteWriter& out, const std::string& source, const PackHook& hook = {});
// Unpacks a tar stream into the existing empty directory target.
Status extract(const core::Context& ctx, ByteReader& in, const std::string& target, const ExtractHook& hook = {});

// A clean relative name of at most 4,096 bytes without backslash or NUL that
// does not climb out.
bool archiveName(std::string_view name);
// The link target is relative and, joined to the name's directory, stays
// inside the tree (the tree itself included).
bool safeLink(std::string_view name, std::string_view target);
// The file system holding path has need bytes plus the 64 MiB reserve
// available to unprivileged users.
Status space(const std::string& path, std::int64_t need);

}  // namespace vqx::backupplan
