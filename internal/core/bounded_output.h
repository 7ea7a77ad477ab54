// An in-memory collector of a program's output with a size limit, for
// callers that copy a stream themselves (core::run's maxStdout and
// outTruncated give the same for programs it captures).
#pragma once

#include <string>

#include "internal/core/byte_writer.h"

namespace vqx::core {

// Written by one copier and read after the program has ended; no lock.
class BoundedOutput final : public ByteWriter {
 public:
  explicit BoundedOutput(std::size_t limit) : limit_(limit) {}

  // Keeps what fits and marks the overflow; always accepts every byte.
  Result<std::size_t> write(std::string_view bytes) override {
    auto room = limit_ - bytes_.size();
    if (bytes.size() > room) overflow_ = true;
    bytes_.append(bytes.substr(0, room));
    return bytes.size();
  }

  const std::string& bytes() const { return bytes_; }
  // More was offered than fits: the caller treats the command as failed.
  bool overflow() const { return overflow_; }

 private:
  std::string bytes_;
  std::size_t limit_;
  bool overflow_ = false;
};

}  // namespace vqx::core
