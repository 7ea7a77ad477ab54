// The package store: packages/<id> under a data root holds exactly one
// package's signed inventory plus its receipt. It is created only by one
// rename of a fully verified and flushed stage directory and never changed
// afterwards; every load verifies it in full again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/stat.h>

#include "internal/catalog/manifest.h"
#include "internal/catalog/native.h"
#include "internal/core/context.h"
#include "internal/core/durable_tree.h"
#include "internal/core/error.h"
#include "internal/core/file_identity.h"
#include "internal/core/file_lock.h"
#include "internal/core/files.h"

namespace vqx::catalog {

class ByteReader;

inline constexpr std::string_view kReceiptName = ".vqx-receipt.json";
inline constexpr std::string_view kLockPrefix = ".vqx-lock-";
inline constexpr std::string_view kStagePrefix = ".vqx-stage-";
inline constexpr std::size_t kMaxReceiptBytes = 96'000'000;
inline constexpr std::uint64_t kMaxExpandedBytes = 8'589'934'592;  // 8 GiB
inline constexpr std::uint64_t kMaxTrailingPadding = 1'048'576;    // 1 MiB

// Receives (bytes written so far, the archive's signed size).
using Progress = std::function<void(std::int64_t written, std::int64_t size)>;

// Creates the directory with missing parents (mode 0700) and checks it with
// checkPrivateDirectory. "/" is never a store.
Status privateDirectory(const std::string& path);
// A real directory (not a link) of the effective user without group or
// other permission bits. Nothing is created and no mode is changed.
Status checkPrivateDirectory(const std::string& path);
// The absolute packages directory of a data root, both private, created
// when missing.
Result<std::string> packageRoot(const std::string& dataRoot);

// The per-package lock: the exclusive lock of a 0600 file owned by the
// account, waited for until the context ends. Call it qualified: std::lock
// competes through argument-dependent lookup.
Result<core::FileLock> lock(const core::Context& ctx, const std::string& path);

// The regular files an extraction wrote, by inventory path, each with the
// identity it had once its content, hashed as it was written, matched the
// inventory and its mode was set. Bytes are hashed on their way into the
// file, so reading the file back would only hash the same bytes again;
// verifyInventory still checks everything else about these files, and hashes
// any whose identity has moved on since.
using WrittenFiles = std::unordered_map<std::string, core::FileIdentity>;

// Unpacks a .tar.gz strictly against the signed inventory into the tree's
// top directory, creating each directory once; nothing is flushed, that is
// the tree's flush before it is published. Decompression runs a little ahead
// on a thread of its own. written (may be null) receives every regular file
// written and checked.
Status extract(const core::Context& ctx, const std::string& archive, core::DurableTree& payload,
               const Package& package, WrittenFiles* written = nullptr);
// The same, reading the archive through source (the archive's bytes in
// order; it may still be arriving).
Status extract(const core::Context& ctx, ByteReader& source, core::DurableTree& payload, const Package& package,
               WrittenFiles* written = nullptr);
// The same into payload, flushed at the end.
Status extract(const core::Context& ctx, const std::string& archive, const std::string& payload,
               const Package& package);

// SHA-256 digests of a package directory's largest regular files, taken on
// other cores before the inventory they will be checked against is known
// (while an installed package's receipt is still being authenticated).
// Nothing here decides an outcome: verifyInventory uses a digest only for
// the very file it opens itself, and only when that file's identity
// (device, inode, size, mode, modification and change times) is the one
// recorded before and after the hashing and its times were already
// settled when the hashing began. Anything else is hashed again.
class EarlyHashes {
 public:
  // Starts walking dir (links not followed, on a helper thread of its own)
  // down to maxDepth directories below it, and hashing the big regular
  // files found, the largest first, on the given number of threads.
  EarlyHashes(std::string dir, unsigned threads, unsigned maxDepth = kAnyDepth);
  static constexpr unsigned kAnyDepth = ~0u;
  // Abandons what is left and waits for the threads.
  ~EarlyHashes();
  EarlyHashes(const EarlyHashes&) = delete;
  EarlyHashes& operator=(const EarlyHashes&) = delete;

  // No further file is started; hashes under way still finish.
  void close();
  // Waits until no hash is under way and none will start.
  void settle();
  // The digest of the file at relPath below dir when the file verify opened
  // (status st) is exactly the one hashed; waits for a hash under way.
  // nullopt: the caller hashes the file itself.
  std::optional<std::string> take(std::string_view relPath, const struct stat& st);
  // How many digests take has handed out.
  std::size_t used() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The complete check of an unpacked or installed tree against the
// inventory: ownership, links, sizes, modes, SHA-256 of every file (hashed
// in parallel; the first problem in walk order is reported), no undeclared
// entry, and the receipt's own rules when a receipt is allowed. Digests of
// early (may be null) are used where they still hold. A file of written
// (may be null: an extraction's record, never a load's) that is still
// exactly the one extraction wrote and checked is not hashed again.
// threads bounds the hashing threads (0: as many as cores are idle); with 1
// the caller's thread walks first and then hashes, the files early hashes
// last, so that it waits for early as late as possible. heads (may be null)
// receives, by member index, the first bytes of every file hashed here, once
// its checksum matched, for validateELFs.
Status verifyInventory(const core::Context& ctx, const std::string& dir, bool receiptAllowed,
                       const Package& package, EarlyHashes* early = nullptr,
                       const WrittenFiles* written = nullptr, unsigned threads = 0, FileHeads* heads = nullptr);

// Writes .vqx-receipt.json into dir: exclusive, mode 0600; flushed with the
// tree it is part of, before that tree is published.
Status writeReceipt(const std::string& dir, const Package& package);

// The same package description, the signed document left out.
bool samePackage(const Package& a, const Package& b);

// The data root made absolute against the working directory.
Result<std::string> absolutePath(const std::string& path);

}  // namespace vqx::catalog
