// Exclusive locks on lock files (flock). A lock belongs to the open file:
// a second open of the same file competes for it even inside this process,
// and it ends when its FileLock unlocks it, whatever copies of the
// descriptor a forked child may still hold. Open the file with
// openPrivateFile first; these calls only lock it.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"

namespace vqx::core {

// A held lock. Moving transfers it; destruction and reset unlock and close.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock() { reset(); }

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Unlocks and closes; does nothing when nothing is held.
  void reset();

 private:
  friend Result<FileLock> tryLock(UniqueFd fd, std::string_view name);
  friend Result<FileLock> waitLock(const Context& ctx, UniqueFd fd, std::string_view name, Clock::duration limit);
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Takes the lock at once or fails: "lock NAME: reason", with the errno
// EWOULDBLOCK when another open file holds it.
Result<FileLock> tryLock(UniqueFd fd, std::string_view name);

// Waits for the lock, checking every few milliseconds, until it is taken,
// ctx ends (ctx.err()) or limit passes: then "lock NAME: held elsewhere for
// longer than N seconds" with the errno ETIMEDOUT. Other failures read as
// in tryLock.
Result<FileLock> waitLock(const Context& ctx, UniqueFd fd, std::string_view name,
                          Clock::duration limit = Clock::duration::max());

// True when another open file holds the lock of path; a missing or
// unreadable file holds none. Takes nothing.
bool lockedElsewhere(const std::string& path);

// Working files and directories that a process makes beside their final
// place carry their maker's lock for as long as it works with them, so a
// later process can tell a killed maker's leftover (lock free) from a live
// one's.
//
// Locks the file or directory just made at path (opened read-only, so an
// executable stays runnable). Fails when path no longer names what the lock
// was taken on: a cleaner removed the new entry before the lock, and the
// caller makes another.
Result<FileLock> lockMade(const std::string& path);

// Removes this account's entries of the kind in parent whose names begin
// with prefix and whose lock is free (directories with their contents):
// processes that were killed left them behind. Entries of another kind or
// owner, and those it cannot examine or lock, are left alone; nothing is
// reported.
enum class Leftover { directory, file };
void removeUnlockedLeftovers(const std::string& parent, std::string_view prefix, Leftover kind);

}  // namespace vqx::core
