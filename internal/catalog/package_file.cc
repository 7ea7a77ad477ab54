#include "internal/catalog/package_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace vqx::catalog {

Result<core::UniqueFd> openRegular(const std::string& path) {
  auto fd = core::openFile(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  auto st = core::fstatFd(fd->get(), path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return core::fail("expected a regular package file");
  if (auto owned = ownedSingleFile(*st); !owned) return std::unexpected(owned.error());
  return std::move(*fd);
}

Status ownedSingleFile(const struct stat& status) {
  if (status.st_uid != ::geteuid() || status.st_nlink != 1) {
    return core::fail("package files must belong to this account and must not be hard linked");
  }
  return core::ok();
}

}  // namespace vqx::catalog
