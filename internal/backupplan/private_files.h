// The file rules of the backup subsystem. Its secrets (the recovery key, S3
// credentials), its plan files and its bundles live in paths the user names,
// often outside the data root, so every path is checked up to "/": no
// ancestor may be a symbolic link or writable by other accounts (unless
// sticky). Files must be private regular files of this account with one
// link. Nothing here repairs an owner or a mode: a wrong one is refused.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>

#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/private_files.h"

namespace vqx::backupplan {

// The 32-byte key that encrypts every bundle of an account.
using RecoveryKey = std::array<unsigned char, 32>;

inline constexpr std::string_view kNotPrivateFile =
    "backup secret and state files must be private, owned regular files without hardlinks";

// The path is clean and absolute, and every ancestor from its parent up to
// "/", looked at without following links, is a directory that is neither
// group- nor other-writable unless it has the sticky bit. The path itself is
// not examined; a status error of an ancestor is returned unchanged.
Status checkParents(const std::string& path);

// A backup file for core's checks: owned by the effective user, regular,
// closed to group and others, with exactly one link; every failure reads
// kNotPrivateFile.
inline constexpr core::PrivateRule kPrivateFileRule{.wrongKind = kNotPrivateFile};

// The directory rule without creating anything: safe parents, then a real
// directory owned by the effective user with no group or other bits. A
// missing directory gives the file system's not-found error.
Status checkPrivateDirectory(const std::string& path);
// Creates the directory with exactly mode 0700 whatever the umask when it
// is missing (not flushed), then checkPrivateDirectory.
Status privateDirectory(const std::string& path);

// Bounded read of a private file, opened without following links and without
// blocking, so a FIFO at the name cannot stall the call.
Result<std::string> readPrivate(const std::string& path, std::size_t limit);
// The same rules for a file that is already open (a link count of 0 allowed).
Result<std::string> readPrivateSnapshot(int fd, std::size_t limit);

inline constexpr std::size_t kMetadataLimit = 8 << 20;

// A metadata file that opened and read under the file rules but holds no
// record the reader takes: too large, not one JSON value, or refused by the
// decoder. A caller tells it apart from a file it could not read at all.
inline constexpr core::ErrorKind kBadMetadata{"bad backup metadata"};

// One strict JSON document of at most 8 MiB from a private file, handed to
// decode. decode fills the caller's record and fails on keys the record does
// not define; any failure of it reads "invalid backup metadata". The faults
// of the content are of kind kBadMetadata.
Status readJSON(const std::string& path, const std::function<Status(const core::Json&)>& decode);
// For decoders: fails unless value is an object whose keys are all in keys.
Status onlyKeys(const core::Json& value, std::initializer_list<std::string_view> keys);

// A new file for writing: safe parents, exclusive, no link followed, mode
// exactly 0600 whatever the umask.
Result<core::UniqueFd> createPrivate(const std::string& path);

// Writes a new recovery key file: 64 lowercase hexadecimal characters and a
// line feed, mode 0600, flushed with its directory. Never overwrites.
Status generateKey(const std::string& path);
// Reads a key file of at most 128 bytes holding 64 hexadecimal characters
// (either case) between optional white space.
Result<RecoveryKey> readKey(const std::string& path);

}  // namespace vqx::backupplan
