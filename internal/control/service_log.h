// The service log: service.log in a generation directory with one backup,
// service.log.1, each holding at most 8 MiB. Every engine and initialiser
// writes its output here; the log never fails or blocks its writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/control/byte_writer.h"
#include "internal/core/error.h"
#include "internal/core/files.h"

namespace vqx::control {

inline constexpr std::int64_t kServiceLogLimit = 8 << 20;
inline constexpr std::string_view kServiceLogName = "service.log";

// Thread-safe: the output copiers write, the engine's waiter closes and the
// status reads failed() at the same time.
class RotatingLog final : public ByteWriter {
 public:
  RotatingLog(std::string path, core::UniqueFd file, std::int64_t size);
  ~RotatingLog() override;
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Always accepts every byte. Keeps only the newest 8 MiB of a larger
  // write, moves service.log to service.log.1 first when the bytes would
  // not fit, and latches its first failure (a short write too): from then
  // on everything is dropped.
  Result<std::size_t> write(std::string_view bytes) override;
  // Closes the file and returns the close error; closing again succeeds.
  Status close();
  // Whether a failure is latched (shown as the service's logWriteFailed).
  // Never waits for a write in progress: status is answered on the thread
  // that serves every control connection, and a write can stall in the
  // kernel for as long as the disk makes it.
  bool failed() const;

 private:
  Status rotate();

  mutable std::mutex mu_;
  const std::string path_;
  core::UniqueFd file_;  // guarded by mu_
  std::int64_t size_;    // guarded by mu_
  // Set under mu_, read without it: failed() never waits for a write.
  std::atomic<bool> failed_{false};
};

// Opens (creating) the private log file for appending and cuts a larger
// file to its newest 8 MiB before anything is written. Starts without a
// latched failure.
Result<std::unique_ptr<RotatingLog>> openLog(const std::string& path);

}  // namespace vqx::control
