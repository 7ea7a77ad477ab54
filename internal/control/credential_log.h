// A filter in front of a service log that replaces every occurrence of the
// service password in a program's output by "[redacted]", also when the
// password arrives split across writes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/control/byte_writer.h"

namespace vqx::control {

inline constexpr std::string_view kRedacted = "[redacted]";

// Thread-safe: a program's standard output and standard error may be copied
// into one filter from two threads; each write and the flush are atomic with
// respect to each other. Holds back at most secret.size() - 1 bytes that may
// begin the secret until the next write or flush.
class CredentialLog final : public ByteWriter {
 public:
  // out must outlive the filter; secret is never empty.
  CredentialLog(ByteWriter& out, std::string secret);

  // Accepts every byte (returns bytes.size()), or returns the destination's
  // error as soon as a write to it fails.
  Result<std::size_t> write(std::string_view bytes) override;
  // Writes out what is held back; call it after the program has exited and
  // before the destination is closed.
  Status flush();

 private:
  Status emit(std::string_view bytes);

  // Serialises write and flush: the destination sees whole filtered writes.
  std::mutex mu_;
  ByteWriter& out_;  // written only under mu_
  const std::string secret_;
  std::string pending_;  // guarded by mu_
};

}  // namespace vqx::control
