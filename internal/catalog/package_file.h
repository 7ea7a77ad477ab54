// Opening files inside the package store. Installed and staged package files
// are read only through these, so a link, a FIFO, a device or a file of
// another account planted in a package directory is never read.
#pragma once

#include <sys/stat.h>

#include <string>

#include "internal/core/error.h"
#include "internal/core/files.h"

namespace vqx::catalog {

// Opens a package file read-only, without following a final symbolic link
// and without blocking, and accepts it only as a regular file that
// ownedSingleFile accepts. Errors of the system keep their errno.
Result<core::UniqueFd> openRegular(const std::string& path);

// A package file must belong to the effective user and have exactly one link:
// a hard link would let the same content be changed from outside the store.
Status ownedSingleFile(const struct stat& status);

}  // namespace vqx::catalog
