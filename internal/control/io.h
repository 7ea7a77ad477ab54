// Deadline- and cancellation-aware reads and writes on a non-blocking socket,
// shared by both ends of the control socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::control::detail {

using Deadline = std::optional<core::Clock::time_point>;

enum class Wait { ready, timeout, cancelled };

// Waits until fd reports one of events, the deadline passes, or cancelFd
// (an eventfd of a context, or -1) becomes readable.
Result<Wait> waitFor(int fd, short events, Deadline deadline, int cancelFd);

Status setNonBlocking(int fd);

enum class WriteOutcome { written, timeout, cancelled, failed };
struct WriteResult {
  WriteOutcome outcome;
  int err = 0;  // errno when failed
};
// Writes all of data; never raises SIGPIPE.
WriteResult writeFully(int fd, std::string_view data, Deadline deadline, int cancelFd);

// Reads up to and including the first line feed. Bytes read past it stay in
// the reader (the daemon's hang-up watcher counts them as a further byte).
class LineReader {
 public:
  enum class Outcome { line, eof, tooLong, timeout, cancelled, failed, pending };
  struct Read {
    Outcome outcome;
    std::string line;  // with its line feed, for Outcome::line
    int err = 0;       // errno for Outcome::failed
  };

  // maxLine counts the line feed; the buffer starts at initial bytes and
  // grows as needed up to maxLine.
  LineReader(int fd, std::size_t maxLine, std::size_t initial);
  Read readLine(Deadline deadline, int cancelFd);
  // Reads what the socket holds without waiting: a line, or pending when
  // the line is not complete yet (never timeout or cancelled).
  Read readAvailable();
  bool hasBuffered() const { return used_ > 0; }

 private:
  int fd_;
  std::size_t max_;
  std::string buf_;
  std::size_t used_ = 0;
  std::size_t scanned_ = 0;  // bytes at the front known to hold no line feed
};

}  // namespace vqx::control::detail
