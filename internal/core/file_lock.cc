/*
 * Takes, waits for and probes flock locks, and uses them to tell abandoned working files from live
 * ones. A single non-blocking attempt underlies both the immediate and the waiting call, and
 * success wraps the descriptor in a FileLock that unlocks when it goes away. Makers lock a new
 * entry and then check that its name still leads to it; the cleaner locks an entry before deleting
 * it. Both sides compare device and inode, because a lock follows the opened file and not its
 * path.
 */
#include "internal/core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/core/text.h"

namespace vqx::core {

// The lock held so far is given up before the new one is taken over. Assigning the descriptor
// alone would close the old one without unlocking it, and a forked child's copy would keep that
// lock alive. The self check keeps an object from dropping its own lock.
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

// The descriptor is taken over in either case: on failure it is closed on return, so a caller that
// wants to retry must open the file again.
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
    // Checked before the attempt, so a context that has already ended never takes a lock, even a
    // free one.
    if (ctx.done()) return std::unexpected(ctx.err());
    int err = lockNow(fd.get());
    if (err == 0) return FileLock(std::move(fd));
    if (err != EWOULDBLOCK) return std::unexpected(pathError("lock", name, err));
    auto waited = Clock::now() - start;
    // Tested after an attempt, so even a limit of zero gets one try.
    if (limit != Clock::duration::max() && waited >= limit) {
      auto seconds = std::chrono::duration<double>(limit).count();
      return std::unexpected(Error{fmt::format("lock {}: held elsewhere for longer than {:g} seconds", name, seconds),
                                   ETIMEDOUT});
    }
    Clock::duration wait = pause;
    // The last pause is cut to the time left. With a limit of 10 ms the pauses are about 1, 2, 4
    // and then 3 ms, followed by a final attempt.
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
    // A shared request conflicts with an exclusive holder but not with another probe. If it
    // succeeds, closing the descriptor on return gives it up.
    r = ::flock(fd->get(), LOCK_SH | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r != 0 && errno == EWOULDBLOCK;
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock of the entry at path when it is the one lstat saw and free.
Result<FileLock> lockEntry(const std::string& path, const struct stat& seen) {
  auto fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (S_ISDIR(seen.st_mode) ? O_DIRECTORY : 0));
  if (!fd) return std::unexpected(fd.error());
  auto locked = tryLock(std::move(*fd), path);
  if (!locked) return std::unexpected(locked.error());
  struct stat opened {};
  // The entry may have been replaced between lstat and open. On a mismatch the lock just taken is
  // released on return.
  if (::fstat(locked->fd(), &opened) != 0 || !sameFile(opened, seen)) {
    return std::unexpected(pathError("lock", path, ESTALE));
  }
  return locked;
}

}  // namespace

Result<FileLock> lockMade(const std::string& path) {
  auto seen = lstatPath(path);
  if (!seen) return std::unexpected(seen.error());
  auto locked = lockEntry(path, *seen);
  if (!locked) return locked;
  // Still there after the lock: a cleaner that comes later finds it locked.
  auto now = lstatPath(path);
  // A cleaner may have deleted the entry after it was opened but before it was locked, which would
  // leave a lock on a file no path reaches.
  if (!now || !sameFile(*now, *seen)) return std::unexpected(pathError("lock", path, ESTALE));
  return locked;
}

void removeUnlockedLeftovers(const std::string& parent, std::string_view prefix, Leftover kind) {
  auto names = listDirectory(parent);
  if (!names) return;
  for (const auto& name : *names) {
    if (!hasPrefix(name, prefix)) continue;
    const std::string path = joinPath(parent, name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the kind check below instead of
    // exposing its target.
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (kind == Leftover::directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
    // Stays in scope until the entry is deleted, so a maker calling lockMade meanwhile fails
    // rather than working in a vanishing directory.
    auto locked = lockEntry(path, st);
    if (!locked) continue;
    if (kind == Leftover::directory) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    } else {
      ::unlink(path.c_str());
    }
  }
}

}  // namespace vqx::core
