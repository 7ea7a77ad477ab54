/*
 * Opens package files under one fixed rule, copies streams into new files and finishes those
 * files. A writer calls copyStream first and hands its result to finishNewFile, which closes the
 * descriptor on success and on failure.
 */
#include "internal/catalog/package_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/catalog/sha256.h"
#include "internal/catalog/tar.h"
#include "internal/core/private_files.h"

namespace vqx::catalog {

namespace {

// Package files keep the modes of their inventory, so only the kind, the
// owner and the single link are required.
const core::PrivateRule kPackageFile{
    .forbiddenBits = 0,
    .wrongKind = "expected a regular package file",
    .notOwned = "package files must belong to this account and must not be hard linked",
};

}  // namespace

Result<core::UniqueFd> openRegular(const std::string& path, struct stat* checked, std::optional<uid_t> owner) {
  core::PrivateRule rule = kPackageFile;
  // Set on a copy, so the shared rule keeps no owner from an earlier call.
  rule.owner = owner;
  return core::openPrivateFile(path, O_RDONLY, rule, checked);
}

Status copyStream(ByteReader& reader, int fd, std::vector<char>& buf, std::uint64_t& total, Sha256* sha) {
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes is the end of the stream.
    if (*n == 0) return {};
    if (auto w = core::writeAll(fd, std::string_view(buf.data(), *n)); !w) return w;
    if (sha) sha->update(buf.data(), *n);
    total += *n;
  }
}

Status finishNewFile(core::UniqueFd& fd, const std::string& path, mode_t mode, Status first,
                     core::FileIdentity* identity) {
  if (first && ::fchmod(fd.get(), mode) != 0) first = std::unexpected(core::pathError("chmod", path, errno));
  if (first && identity) {
    struct stat st;
    if (::fstat(fd.get(), &st) == 0)
      *identity = core::FileIdentity::of(st);
    else
      first = std::unexpected(core::pathError("stat", path, errno));
  }
  // Released before closing so that the UniqueFd cannot close the same number again, by then
  // possibly another file's. The close error is kept at once but reported only when nothing failed
  // earlier.
  int raw = fd.release();
  int closeErr = ::close(raw) == 0 ? 0 : errno;
  if (!first) return first;
  if (closeErr != 0) return std::unexpected(core::pathError("close", path, closeErr));
  return {};
}

}  // namespace vqx::catalog
