#include "internal/catalog/package_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/catalog/sha256.h"
#include "internal/catalog/tar.h"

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

Status copyStream(ByteReader& reader, int fd, std::vector<char>& buf, std::uint64_t& total, Sha256* sha) {
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = core::writeAll(fd, std::string_view(buf.data(), *n)); !w) return w;
    if (sha) sha->update(buf.data(), *n);
    total += *n;
  }
}

Status finishNewFile(core::UniqueFd& fd, const std::string& path, mode_t mode, Status first) {
  if (first && ::fchmod(fd.get(), mode) != 0) first = std::unexpected(core::pathError("chmod", path, errno));
  if (first && ::fsync(fd.get()) != 0) first = std::unexpected(core::pathError("sync", path, errno));
  int raw = fd.release();
  int closeErr = ::close(raw) == 0 ? 0 : errno;
  if (!first) return first;
  if (closeErr != 0) return std::unexpected(core::pathError("close", path, closeErr));
  return {};
}

}  // namespace vqx::catalog
