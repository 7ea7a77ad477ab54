// The ownership rule for the files of a service's data tree, and small
// owned files read from it (the MySQL process-identifier file, copied
// credentials, backup metadata).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "internal/core/error.h"

namespace vqx::servicefiles {

// A directory owned by the effective user passes; anything else must be a
// regular file of the effective user with exactly one link. Otherwise
// "database files must be owned regular files without symlinks, hardlinks
// or external tablespaces".
Status dataFileInfo(const struct stat& st);

// Reads a whole owned data file of at most limit bytes. Opened without
// following a symbolic link at the last element and without blocking; the
// opened file must pass dataFileInfo and be a regular file no larger than
// limit ("invalid database metadata file"); more than limit bytes read is
// "database metadata exceeds its size limit". A symbolic link in place of
// the file is the open error (ELOOP).
Result<std::string> readOwnedDataFile(const std::string& path, std::size_t limit);

}  // namespace vqx::servicefiles
