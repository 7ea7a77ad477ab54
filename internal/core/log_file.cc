/*
 * Cuts an already open file down to its tail by holding that tail in memory, emptying the file and
 * writing the tail back through the same descriptor, and closes a descriptor so that a failure
 * reaches the caller.
 */
#include "internal/core/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vqx::core {

Result<std::int64_t> keepNewest(int fd, std::int64_t limit, std::string_view name) {
  auto failed = [&](std::string_view op) { return std::unexpected(sysError(std::string(op) + " " + std::string(name), errno)); };
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed("stat");
  if (st.st_size > limit) {
    std::string kept(static_cast<std::size_t>(limit), '\0');
    std::size_t got = 0;
    while (got < kept.size()) {
      // A file of 1000 bytes with a limit of 300 is read from offset 700; after a short read of
      // 100, from 800.
      auto n = ::pread(fd, kept.data() + got, kept.size() - got, st.st_size - limit + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("read");
      if (n == 0) break;  // shrank meanwhile: keep what was there
      got += static_cast<std::size_t>(n);
    }
    kept.resize(got);
    if (::ftruncate(fd, 0) != 0) return failed("truncate");
    // Truncating leaves the offset where it was, and writing there could put a hole before the
    // kept bytes.
    if (::lseek(fd, 0, SEEK_SET) < 0) return failed("seek");
    if (auto w = writeAll(fd, kept); !w) return std::unexpected(w.error());
  }
  auto end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return failed("seek");
  return static_cast<std::int64_t>(end);
}

Status closeReported(UniqueFd& fd, std::string_view name) {
  int raw = fd.release();
  if (raw >= 0 && ::close(raw) != 0 && errno != EINTR) return std::unexpected(pathError("close", name, errno));
  return {};
}

}  // namespace vqx::core
