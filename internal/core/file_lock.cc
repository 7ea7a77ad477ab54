#include "internal/core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace vqx::core {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void FileLock::reset() {
  if (!fd_.valid()) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

namespace {

// One attempt: 0 when taken, else the errno.
int lockNow(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

Result<FileLock> tryLock(UniqueFd fd, std::string_view name) {
  if (int err = lockNow(fd.get()); err != 0) return std::unexpected(pathError("lock", name, err));
  return FileLock(std::move(fd));
}

Result<FileLock> waitLock(const Context& ctx, UniqueFd fd, std::string_view name, Clock::duration limit) {
  // flock cannot be interrupted by a context, so the lock is tried again
  // after a pause that grows from 1 ms to 25 ms.
  const auto start = Clock::now();
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (ctx.done()) return std::unexpected(ctx.err());
    int err = lockNow(fd.get());
    if (err == 0) return FileLock(std::move(fd));
    if (err != EWOULDBLOCK) return std::unexpected(pathError("lock", name, err));
    auto waited = Clock::now() - start;
    if (limit != Clock::duration::max() && waited >= limit) {
      auto seconds = std::chrono::duration<double>(limit).count();
      return std::unexpected(Error{fmt::format("lock {}: held elsewhere for longer than {:g} seconds", name, seconds),
                                   ETIMEDOUT});
    }
    Clock::duration wait = pause;
    if (limit != Clock::duration::max()) wait = std::min(wait, limit - waited);
    if (ctx.waitFor(wait)) return std::unexpected(ctx.err());
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

bool lockedElsewhere(const std::string& path) {
  auto fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return false;
  int r;
  do {
    r = ::flock(fd->get(), LOCK_SH | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r != 0 && errno == EWOULDBLOCK;
}

}  // namespace vqx::core
