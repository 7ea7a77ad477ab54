/*
 * Appends engine output to a size-capped file and moves a full file aside to a single backup.
 * openLog trims what is already there and passes the remaining size to RotatingLog, whose write
 * counts on from it without asking the file system. write calls rotate with mu_ held, so rotate
 * takes no lock itself.
 */
#include "internal/control/service_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/control/private_file.h"
#include "internal/core/log_file.h"

namespace vqx::control {

Result<std::unique_ptr<RotatingLog>> openLog(const std::string& path) {
  auto file = privateFile(path, O_RDWR | O_CREAT | O_APPEND);
  if (!file) return std::unexpected(file.error());
  auto size = core::keepNewest(file->get(), kServiceLogLimit, path);
  if (!size) return std::unexpected(size.error());
  return std::make_unique<RotatingLog>(path, std::move(*file), *size);
}

RotatingLog::RotatingLog(std::string path, core::UniqueFd file, std::int64_t size)
    : path_(std::move(path)), file_(std::move(file)), size_(size) {}

RotatingLog::~RotatingLog() { (void)close(); }

Result<std::size_t> RotatingLog::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (failed_) return bytes.size();
  std::string_view kept = bytes;
  // Cut before the fit test, so the kept bytes always fit an empty file: 9 MiB shrinks to its last
  // 8 MiB, which a fresh log holds exactly.
  if (static_cast<std::int64_t>(kept.size()) > kServiceLogLimit) kept = kept.substr(kept.size() - kServiceLogLimit);
  if (size_ + static_cast<std::int64_t>(kept.size()) > kServiceLogLimit) {
    if (!rotate()) {
      failed_ = true;
      return bytes.size();
    }
  }
  ssize_t n;
  do {
    n = ::write(file_.get(), kept.data(), kept.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0) size_ += n;
  if (n < 0 || static_cast<std::size_t>(n) < kept.size()) failed_ = true;
  return bytes.size();
}

Status RotatingLog::rotate() {
  std::string backup = path_ + ".1";
  // A missing backup is fine, as rename creates it. Other errors return while the current log is
  // still open and in place.
  if (auto old = privateFile(backup, O_RDONLY); !old && !old.error().is(ENOENT)) return std::unexpected(old.error());
  if (auto c = core::closeReported(file_, path_); !c) return c;
  if (::rename(path_.c_str(), backup.c_str()) != 0) return std::unexpected(core::pathError("rename", path_, errno));
  auto fresh = privateFile(path_, O_WRONLY | O_CREAT | O_EXCL | O_APPEND);
  if (!fresh) return std::unexpected(fresh.error());
  file_ = std::move(*fresh);
  size_ = 0;
  return {};
}

Status RotatingLog::close() {
  std::lock_guard lock(mu_);
  return core::closeReported(file_, path_);
}

bool RotatingLog::failed() const { return failed_; }

}  // namespace vqx::control
