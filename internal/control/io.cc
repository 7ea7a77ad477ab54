/*
 * Moves bytes over a socket under a deadline and a cancellation descriptor. Reading and writing
 * both try the transfer first with MSG_DONTWAIT and turn to waitFor only when the socket would
 * block, so bytes already at hand are delivered even if the deadline has passed. LineReader keeps
 * surplus bytes between calls, so successive lines of one socket must be read through the same
 * reader.
 */
#include "internal/control/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vqx::control::detail {

Result<Wait> waitFor(int fd, short events, Deadline deadline, int cancelFd) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and report the timeout
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - core::Clock::now()).count();
      if (left <= 0) return Wait::timeout;
      // A wait longer than poll can express is cut to INT_MAX; the loop then works out the rest
      // anew.
      timeoutMs = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::sysError("poll", errno));
    }
    // Tested before fd, so cancellation wins when both are ready at once.
    if (cancelFd >= 0 && fds[1].revents != 0) return Wait::cancelled;
    // POLLERR and POLLHUP count as ready too; the caller's next send or recv then meets the actual
    // condition.
    if (fds[0].revents != 0) return Wait::ready;
    // Timed out or spurious wake-up: the deadline check above decides.
  }
}

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(core::sysError("set socket non-blocking", errno));
  }
  return {};
}

WriteResult writeFully(int fd, std::string_view data, Deadline deadline, int cancelFd) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {WriteOutcome::failed, errno};
    auto w = waitFor(fd, POLLOUT, deadline, cancelFd);
    if (!w) return {WriteOutcome::failed, w.error().code};
    if (*w == Wait::timeout) return {WriteOutcome::timeout};
    if (*w == Wait::cancelled) return {WriteOutcome::cancelled};
  }
  return {WriteOutcome::written};
}

LineReader::LineReader(int fd, std::size_t maxLine, std::size_t initial)
    : fd_(fd), max_(maxLine), buf_(std::min(initial, maxLine + 1), '\0') {}

LineReader::Read LineReader::readLine(Deadline deadline, int cancelFd) {
  for (;;) {
    Read r = readAvailable();
    if (r.outcome != Outcome::pending) return r;
    auto w = waitFor(fd_, POLLIN, deadline, cancelFd);
    if (!w) return {Outcome::failed, {}, w.error().code};
    if (*w == Wait::timeout) return {Outcome::timeout};
    if (*w == Wait::cancelled) return {Outcome::cancelled};
  }
}

LineReader::Read LineReader::readAvailable() {
  // The buffer holds at most one byte more than the longest line, so a line
  // that is one byte too long is recognised as such.
  const std::size_t capacity = max_ + 1;
  for (;;) {
    auto begin = buf_.begin();
    auto lf = std::find(begin + static_cast<std::ptrdiff_t>(scanned_), begin + static_cast<std::ptrdiff_t>(used_), '\n');
    if (lf != begin + static_cast<std::ptrdiff_t>(used_)) {
      std::size_t len = static_cast<std::size_t>(lf - begin) + 1;
      if (len > max_) return {Outcome::tooLong};
      Read r{Outcome::line, buf_.substr(0, len)};
      buf_.erase(0, len);
      buf_.resize(std::max<std::size_t>(buf_.size(), 1));
      used_ -= len;
      // The bytes moved to the front have not been searched and may already hold the next complete
      // line.
      scanned_ = 0;
      return r;
    }
    scanned_ = used_;
    if (used_ == capacity) return {Outcome::tooLong};
    // Doubles up to the capacity: with max_ 8, a buffer of 4 grows to 8 and then 9. It also keeps
    // the length given to recv above zero, as a recv of zero bytes returns 0 and would look like
    // the end of the stream.
    if (used_ == buf_.size()) buf_.resize(std::min(capacity, std::max<std::size_t>(buf_.size() * 2, 1)));
    ssize_t n = ::recv(fd_, buf_.data() + used_, buf_.size() - used_, MSG_DONTWAIT);
    if (n > 0) {
      used_ += static_cast<std::size_t>(n);
      continue;
    }
    // An unfinished line is not returned here, but its bytes stay buffered and hasBuffered still
    // reports them.
    if (n == 0) return {Outcome::eof};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {Outcome::failed, {}, errno};
    return {Outcome::pending};
  }
}

}  // namespace vqx::control::detail
