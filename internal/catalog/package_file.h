// Opening files inside the package store. Installed and staged package files
// are read only through these, so a link, a FIFO, a device or a file of
// another account planted in a package directory is never read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/file_identity.h"
#include "internal/core/files.h"

namespace vqx::catalog {

// Opens a package file read-only, without following a final symbolic link
// and without blocking, and accepts it only as a regular file of the
// effective user with exactly one link: a hard link would let the same
// content be changed from outside the store. Errors of the system keep
// their errno. The status it was accepted by goes to checked when given; a
// caller opening many files passes the effective user it asked for once.
Result<core::UniqueFd> openRegular(const std::string& path, struct stat* checked = nullptr,
                                   std::optional<uid_t> owner = std::nullopt);

class ByteReader;
class Sha256;

// Copies reader to the end into fd through buf, feeding sha when given and
// adding the bytes written to total; the first read or write error ends it.
Status copyStream(ByteReader& reader, int fd, std::vector<char>& buf, std::uint64_t& total, Sha256* sha = nullptr);

// Ends a newly written package file: sets its mode (skipped once first
// holds an error) and closes it. That error, else the first of these, is the
// result. The file is not flushed here: the tree it belongs to is flushed
// once, before it is published. identity, when given, receives what the file
// is once finished, taken before it is closed.
Status finishNewFile(core::UniqueFd& fd, const std::string& path, mode_t mode, Status first,
                     core::FileIdentity* identity = nullptr);

}  // namespace vqx::catalog
