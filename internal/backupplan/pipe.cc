#include "internal/backupplan/pipe.h"

#include <algorithm>
#include <cstring>

namespace vqx::backupplan {

Status Pipe::write(const char* data, std::size_t n) {
  std::unique_lock lock(mu_);
  if (readClosed_) return std::unexpected(readErr_.value_or(Error{"write on closed pipe", 0}));
  if (writeClosed_) return core::fail("write on closed pipe");
  if (n == 0) return {};
  data_ = data;
  left_ = n;
  cv_.notify_all();
  cv_.wait(lock, [&] { return left_ == 0 || readClosed_; });
  bool taken = left_ == 0;
  data_ = nullptr;
  left_ = 0;
  if (!taken) return std::unexpected(readErr_.value_or(Error{"write on closed pipe", 0}));
  return {};
}

Result<std::size_t> Pipe::read(char* buf, std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return left_ > 0 || writeClosed_ || readClosed_; });
  if (readClosed_) return core::fail("read on closed pipe");
  if (left_ == 0) {
    if (writeErr_) return std::unexpected(*writeErr_);
    return 0;
  }
  std::size_t k = std::min(n, left_);
  std::memcpy(buf, data_, k);
  data_ += k;
  left_ -= k;
  if (left_ == 0) cv_.notify_all();
  return k;
}

void Pipe::closeWrite(const Status& err) {
  std::lock_guard lock(mu_);
  writeClosed_ = true;
  if (!err) writeErr_ = err.error();
  cv_.notify_all();
}

void Pipe::closeRead(const Status& err) {
  std::lock_guard lock(mu_);
  readClosed_ = true;
  if (!err) readErr_ = err.error();
  cv_.notify_all();
}

Status BlockWriter::write(const char* data, std::size_t n) {
  if (buf_.size() + n <= size_) {
    if (buf_.capacity() < size_) buf_.reserve(size_);
    buf_.append(data, n);
    if (buf_.size() == size_) return flush();
    return {};
  }
  if (auto s = flush(); !s) return s;
  if (n >= size_) return out_.write(data, n);
  buf_.append(data, n);
  return {};
}

Status BlockWriter::flush() {
  if (buf_.empty()) return {};
  auto s = out_.write(buf_.data(), buf_.size());
  buf_.clear();
  return s;
}

}  // namespace vqx::backupplan
