// The daemon's bounded log: daemon.log in the data root with one older
// generation, daemon.log.1, each capped at a fixed size, written under the
// exclusive lock daemon.log.lock that admits one daemon per data root.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/file_lock.h"
#include "internal/core/files.h"

namespace vqx::workspace {

// Opens (creating with mode 0600) one private log or lock file without
// following a symbolic link. Refuses anything but a regular file of mode
// exactly 0600, owned by the real user id, with one link; nothing is repaired.
Result<core::UniqueFd> checkedLog(const std::string& path);

inline constexpr std::int64_t kDaemonLogLimit = 2 << 20;

// The open log. Thread-safe: Write, rotation and Close are serialised.
// The first write or rotation failure is latched: later writes are dropped
// and Close reports it. Write never reports a failure to its caller.
class DaemonLog {
 public:
  ~DaemonLog();
  DaemonLog(const DaemonLog&) = delete;
  DaemonLog& operator=(const DaemonLog&) = delete;

  // Appends the bytes, rotating as needed; always returns bytes.size().
  std::size_t write(std::string_view bytes);
  // Flushes and closes the log and releases its lock; returns the first
  // failure seen over the log's life.
  Status close();

 private:
  friend Result<std::unique_ptr<DaemonLog>> openDaemonLog(const std::string& dataRoot, std::int64_t limit);
  DaemonLog(std::string path, std::int64_t limit, std::int64_t size, core::UniqueFd file, core::FileLock guard);
  Status rotate();

  std::mutex mu_;
  std::string path_;
  std::int64_t limit_;
  std::int64_t size_;
  core::UniqueFd file_;
  core::FileLock guard_;
  std::optional<Error> firstError_;
};

// Takes the data root's log lock (a busy lock fails at once with "another
// VQX daemon owns this workspace's log"), trims both generations to `limit`
// (1 byte to 64 MiB) and opens daemon.log at its end.
Result<std::unique_ptr<DaemonLog>> openDaemonLog(const std::string& dataRoot, std::int64_t limit);

// Whether a daemon still holds the data root's log lock. A daemon removes its
// socket before it closes its log, so a restart waits for this too before
// starting the next daemon. A missing lock file counts as free.
bool daemonLogBusy(const std::string& dataRoot);

}  // namespace vqx::workspace
