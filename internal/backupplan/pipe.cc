/*
 * Passes bytes between threads without storing them in between, announces the growth of a file to
 * those reading it, and gathers small writes into blocks. Pipe and GrowingFile each guard their
 * state with one mutex and wake waiters through one condition variable, so every change that a
 * waiter tests for must be followed by a notify. BlockWriter has no lock and keeps a partial block
 * until flush is called.
 */
#include "internal/backupplan/pipe.h"

#include <algorithm>
#include <cstring>

namespace vqx::backupplan {

Status Pipe::write(const char* data, std::size_t n) {
  std::unique_lock lock(mu_);
  if (readClosed_) return std::unexpected(readErr_.value_or(Error{"write on closed pipe", 0}));
  if (writeClosed_) return core::fail("write on closed pipe");
  if (n == 0) return {};
  // The pipe keeps only a pointer to the caller's buffer. That holds because write does not return
  // until the bytes are taken or the reader has closed.
  data_ = data;
  left_ = n;
  cv_.notify_all();
  cv_.wait(lock, [&] { return left_ == 0 || readClosed_; });
  // Noted before the fields are reset: if the reader took the last byte and then closed, the write
  // still succeeded.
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
  // Reached with nothing left only once the writer has closed; 0 then means a regular end.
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

GrowingFile::GrowingFile(std::int64_t size, std::string sha256)
    : created_(true), last_(true), finished_(true), size_(size), bound_(size), sha256_(std::move(sha256)) {}

void GrowingFile::created(std::int64_t bound) {
  std::lock_guard lock(mu_);
  created_ = true;
  bound_ = bound;
  cv_.notify_all();
}

void GrowingFile::grew(std::int64_t size, bool last) {
  std::lock_guard lock(mu_);
  size_ = size;
  if (last) {
    last_ = true;
    // With the last byte written, the bound becomes the exact size.
    bound_ = size;
  }
  cv_.notify_all();
}

void GrowingFile::finish(const Status& outcome, const std::string& sha256) {
  std::lock_guard lock(mu_);
  // The first outcome stands; later calls change nothing.
  if (finished_) return;
  finished_ = true;
  if (!outcome) error_ = outcome.error();
  else sha256_ = sha256;
  cv_.notify_all();
}

Result<GrowingFile::Seen> GrowingFile::wait(const core::Context& ctx, std::int64_t want) const {
  // Taking the mutex in the callback keeps a cancellation from slipping in between a waiter's
  // check and its sleep.
  auto wake = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // With want at 100 and 64 bytes written this sleeps; grew(80, true) then ends it with 80 bytes,
  // marked as last.
  cv_.wait(lock, [&] { return error_ || ctx.done() || finished_ || (created_ && (last_ || size_ >= want)); });
  if (error_) return std::unexpected(*error_);
  if (ctx.done()) return std::unexpected(ctx.err());
  if (!created_ || (finished_ && !last_)) return core::fail("bundle writer ended without its last byte");
  return Seen{size_, last_, bound_};
}

Status GrowingFile::outcome(const core::Context& ctx) const {
  auto wake = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return finished_ || ctx.done(); });
  if (error_) return std::unexpected(*error_);
  if (!finished_) return std::unexpected(ctx.err());
  return {};
}

bool GrowingFile::failed() const {
  std::lock_guard lock(mu_);
  return error_.has_value();
}

std::string GrowingFile::sha256() const {
  std::lock_guard lock(mu_);
  return sha256_;
}

Status BlockWriter::write(const char* data, std::size_t n) {
  // With blocks of 8 and 6 bytes held, a write of 3 sends the 6 and keeps the 3, while a write of
  // 10 sends the 6 and then passes straight through.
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
  // Cleared even when the write failed, so a later flush does not send the same bytes again.
  buf_.clear();
  return s;
}

}  // namespace vqx::backupplan
