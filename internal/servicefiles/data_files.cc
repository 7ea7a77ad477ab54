/*
 * Checks that database files are directories or single-link regular files owned by the effective
 * user, and reads small metadata files under a size limit, testing the opened descriptor instead
 * of the path.
 */
#include "internal/servicefiles/data_files.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/core/files.h"

namespace vqx::servicefiles {

Status dataFileInfo(const struct stat& st) {
  if (st.st_uid == ::geteuid()) {
    if (S_ISDIR(st.st_mode)) return {};
    // Directories skip the link count because subdirectories can raise it.
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) return {};
  }
  return core::fail("database files must be owned regular files without symlinks, hardlinks or external tablespaces");
}

Result<std::string> readOwnedDataFile(const std::string& path, std::size_t limit) {
  auto fd = core::openForRead(path);
  if (!fd) return std::unexpected(fd.error());
  auto st = core::fstatFd(fd->get(), path);
  if (!st) return std::unexpected(st.error());
  if (auto owned = dataFileInfo(*st); !owned) return std::unexpected(owned.error());
  // The negative test comes before the cast, which would turn -1 into a huge unsigned size.
  if (!S_ISREG(st->st_mode) || st->st_size < 0 || static_cast<std::uint64_t>(st->st_size) > limit)
    return core::fail("invalid database metadata file");
  // One byte more than allowed tells a file that grew since its status.
  auto bytes = core::readUpTo(fd->get(), limit + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > limit) return core::fail("database metadata exceeds its size limit");
  return bytes;
}

}  // namespace vqx::servicefiles
