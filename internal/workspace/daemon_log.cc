/*
 * Keeps a size-capped log with one backup, owned through a lock file for as long as the log object
 * is open. Opening takes the lock before it looks at either log, so a refused second opener alters
 * neither. Writes fill the current file up to the limit and rotate when more bytes arrive. The
 * first failure is stored and stops later writes; closing reports it and then gives up the lock.
 */
#include "internal/workspace/daemon_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/log_file.h"
#include "internal/core/private_files.h"
#include "internal/core/text.h"

namespace vqx::workspace {
namespace {

// 64 << 20 is 67108864 bytes, itself still accepted.
constexpr std::int64_t kMaxLimit = 64 << 20;

}  // namespace

Result<core::UniqueFd> checkedLog(const std::string& path) {
  static const core::PrivateRule rule{
      .exactMode = 0600, .wrongKind = "daemon log must be a private regular file owned by this account"};
  return core::openPrivateFile(path, O_RDWR | O_CREAT, rule);
}

Result<std::unique_ptr<DaemonLog>> openDaemonLog(const std::string& dataRoot, std::int64_t limit) {
  if (limit < 1 || limit > kMaxLimit) return core::fail("invalid daemon log limit");
  std::string path = core::joinPath(dataRoot, "daemon.log");
  auto guardFile = checkedLog(path + ".lock");
  if (!guardFile) return std::unexpected(guardFile.error());
  auto guard = core::tryLock(std::move(*guardFile), path + ".lock");
  if (!guard && guard.error().is(EWOULDBLOCK)) return core::fail("another VQX daemon owns this workspace's log");
  if (!guard) return std::unexpected(guard.error());
  // From here the guard closes (and unlocks) on every early return.
  struct stat st;
  // checkedLog creates missing files, so the backup is probed first; otherwise each open would
  // leave an empty daemon.log.1.
  if (::lstat((path + ".1").c_str(), &st) == 0) {
    auto backup = checkedLog(path + ".1");
    if (!backup) return std::unexpected(backup.error());
    if (auto t = core::keepNewest(backup->get(), limit, "daemon log"); !t) return std::unexpected(t.error());
  } else if (errno != ENOENT) {
    return std::unexpected(core::pathError("stat", path + ".1", errno));
  }
  auto file = checkedLog(path);
  if (!file) return std::unexpected(file.error());
  auto size = core::keepNewest(file->get(), limit, "daemon log");
  if (!size) return std::unexpected(size.error());
  return std::unique_ptr<DaemonLog>(new DaemonLog(path, limit, *size, std::move(*file), std::move(*guard)));
}

bool daemonLogBusy(const std::string& dataRoot) {
  return core::lockedElsewhere(core::joinPath(dataRoot, "daemon.log.lock"));
}

DaemonLog::DaemonLog(std::string path, std::int64_t limit, std::int64_t size, core::UniqueFd file,
                     core::FileLock guard)
    : path_(std::move(path)), limit_(limit), size_(size), file_(std::move(file)), guard_(std::move(guard)) {}

DaemonLog::~DaemonLog() { (void)close(); }

std::size_t DaemonLog::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (firstError_) return bytes.size();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // Tested only while bytes remain, so a log filled exactly to the limit stays until the next
    // byte. With limit 10, 25 bytes go out as 10, 10 and 5 with two rotations, and the first 10
    // are lost.
    if (size_ >= limit_) {
      if (auto r = rotate(); !r) {
        firstError_ = r.error();
        break;
      }
    }
    // size_ is below limit_ here, so the difference is positive and the loop advances.
    auto piece = rest.substr(0, static_cast<std::size_t>(limit_ - size_));
    ssize_t n;
    do {
      n = ::write(file_.get(), piece.data(), piece.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      firstError_ = core::pathError("write", path_, errno);
      break;
    }
    size_ += n;
    if (static_cast<std::size_t>(n) < piece.size()) {
      firstError_ = Error{"write " + path_ + ": short write"};
      break;
    }
    rest.remove_prefix(piece.size());
  }
  return bytes.size();
}

// Runs with mu_ already held by write; locking it again here would deadlock.
Status DaemonLog::rotate() {
  struct stat open, named;
  if (::fstat(file_.get(), &open) != 0) return std::unexpected(core::pathError("stat", path_, errno));
  // Compares device and inode, so the rename below moves the file that is open and not another one
  // put at its path.
  if (::lstat(path_.c_str(), &named) != 0 || named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
    return core::fail("daemon log was replaced while it was open");
  }
  std::string backup = path_ + ".1";
  struct stat st;
  // rename replaces its target silently, so an existing backup must pass the private-file check
  // first.
  if (::lstat(backup.c_str(), &st) == 0) {
    auto checked = checkedLog(backup);
    if (!checked) return std::unexpected(checked.error());
  } else if (errno != ENOENT) {
    return std::unexpected(core::pathError("stat", backup, errno));
  }
  // From here on a failure can leave no open log; write stores the error and does not touch the
  // file again.
  if (auto c = core::closeReported(file_, path_); !c) return c;
  if (::rename(path_.c_str(), backup.c_str()) != 0) {
    return std::unexpected(core::pathError("rename", path_, errno));
  }
  auto fresh = checkedLog(path_);
  size_ = 0;
  if (!fresh) return std::unexpected(fresh.error());
  file_ = std::move(*fresh);
  return {};
}

Status DaemonLog::close() {
  std::lock_guard lock(mu_);
  Status result = {};
  if (firstError_) result = std::unexpected(*firstError_);
  // Covers a log already closed, by an earlier close or by a rotation that failed midway.
  if (file_.valid()) {
    Status flushed = {};
    if (::fsync(file_.get()) != 0) flushed = std::unexpected(core::pathError("sync", path_, errno));
    auto closed = core::closeReported(file_, path_);
    // A stored failure outranks a sync error, which outranks a close error; the file is closed in
    // all three cases.
    if (result) result = !flushed ? flushed : closed;
  }
  // Released last, so the next daemon cannot open the log while this one is still flushing it.
  guard_.reset();
  return result;
}

}  // namespace vqx::workspace
