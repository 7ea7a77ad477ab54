#include "internal/control/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vqx::control {

Result<core::UniqueFd> privateFile(const std::string& path, int flags) {
  auto fd = core::openFile(path, flags | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto st = core::fstatFd(fd->get(), path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode) || st->st_uid != ::geteuid() || st->st_nlink != 1 || (st->st_mode & 077) != 0) {
    return core::fail("service file must be private, owned by this user, regular, and not linked");
  }
  return std::move(*fd);
}

}  // namespace vqx::control
