// Private files and directories: what only this account may read or change.
// Every check runs on what was actually opened or found (never through a
// symbolic link), the owner is the effective user, and anything that is not
// exactly as required is refused, never repaired. Modes of what is created
// here are exact whatever the umask.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/files.h"

namespace vqx::core {

// What a private file or directory must be, and what the caller says when it
// is not. The checks run in three groups, in this order, and the first group
// that fails gives its message (an empty message falls back to the group
// before it):
//   wrongKind: not a regular file (a directory, for directories; a symbolic
//              link is never either), or larger than maxSize;
//   notOwned:  owned by another account, or more than one link (for files);
//   badMode:   permission bits other than exactMode, or with forbiddenBits.
struct PrivateRule {
  mode_t exactMode = 0;        // nonzero: the permission bits (07777) must equal it
  mode_t forbiddenBits = 077;  // bits that must be clear
  // Accept a file with no link left: one opened for reading that a writer
  // has meanwhile replaced by renaming over it.
  bool allowUnlinked = false;
  std::uint64_t maxSize = 0;  // 0: no limit
  // The account that must own it; unset, the effective user, asked at each
  // check. A caller checking thousands of files asks once.
  std::optional<uid_t> owner;
  std::string_view wrongKind;
  std::string_view notOwned;
  std::string_view badMode;
};

// Checks the status of a file (fstat of an opened one, or lstat) against the
// rule.
Status checkPrivateFile(const struct stat& st, const PrivateRule& rule);

// Opens path with flags plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC and checks
// the opened file. With O_CREAT a missing file is created exclusively with
// exactly rule.exactMode (0600 when that is 0) whatever the umask; an
// existing one is opened as it is and checked (unless O_EXCL asks for a new
// file only). Errors of the system read
// "open PATH: reason" and keep their errno (ELOOP for a symbolic link).
// The status the file was checked by goes to checked when given.
Result<UniqueFd> openPrivateFile(const std::string& path, int flags, const PrivateRule& rule,
                                 struct stat* checked = nullptr);

// Checks a directory found by lstat against the rule; "lstat PATH: reason"
// when it cannot be looked at.
Status checkPrivateDirectory(const std::string& path, const PrivateRule& rule);
// The same for the status of one already looked at (lstat or fstat).
Status checkPrivateDirectory(const struct stat& st, const PrivateRule& rule);

// One mkdir with exactly 0700 whatever the umask (a directory whose mode
// cannot be set is removed again). An existing entry is the error
// "mkdir PATH: file exists" (EEXIST).
Status makePrivateDirectory(const std::string& path);

// Creates path and its missing parents (mkdir -p) with exactly 0700, then
// checks path against the rule; existing parents are neither checked nor
// changed, and one created meanwhile by another process is fine. Every
// directory created and its parent are flushed.
Status ensurePrivateDirectory(const std::string& path, const PrivateRule& rule);

// Temporary files of replaceFile start with this; names starting ".vqx-"
// are reserved for the program's own files.
inline constexpr std::string_view kWritePrefix = ".vqx-write-";

// Replaces path with exactly these bytes and exactly this mode: a temporary
// file in the same directory, written, flushed and closed, renamed over
// path, then the directory flushed. An existing path that is not a regular
// file is refused with notRegular. On failure the target is untouched and no
// temporary file remains.
Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode, std::string_view notRegular);

// Flushes a directory's entries: fsync, then close, whose failure is
// reported too ("sync PATH: reason", "close PATH: reason").
Status syncDirectory(const std::string& path);

}  // namespace vqx::core
