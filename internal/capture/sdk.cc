/*
 * Confirms that the helper file in the data root still equals the embedded SDK before handing out
 * its path. The configuration is read first; then the file is opened once, and both the stat
 * checks and the content comparison use that descriptor, so they speak of the same file.
 */
#include "internal/capture/sdk.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/capture/store.h"
#include "internal/core/files.h"

namespace vqx::capture {

Result<std::string> sdkPath(const std::string& dataRoot) {
  auto cfg = read(dataRoot);
  if (!cfg) return std::unexpected(cfg.error());
  if (cfg->token.empty()) return core::fail("enable capture before attaching it to a PHP site");
  const auto path = sdkFilePath(dataRoot);
  auto fd = core::openForRead(path);
  if (!fd) return std::unexpected(fd.error());
  auto st = core::fstatFd(fd->get(), path);
  if (!st) return std::unexpected(st.error());
  const auto sdk = embeddedSDK();
  if (!S_ISREG(st->st_mode) || (st->st_mode & 07777) != 0600 || st->st_uid != ::geteuid() || st->st_nlink != 1 ||
      static_cast<std::uint64_t>(st->st_size) != sdk.size()) {
    return core::fail("capture SDK is not an intact private helper");
  }
  // Asks for one byte more than expected, so a file that grew after the stat compares unequal.
  auto content = core::readUpTo(fd->get(), sdk.size() + 1);
  if (!content) return std::unexpected(content.error());
  if (*content != sdk) return core::fail("capture SDK changed; run vqx capture enable to restore it");
  return path;
}

}  // namespace vqx::capture
