/*
 * Pumps a pipe into a ByteWriter on a separate thread. The thread sleeps in poll on two
 * descriptors, the pipe's read end and a stop context, and ends at end of file, on an error or on
 * the stop. Finishing closes our write end, arms a timer that raises the stop, and joins the
 * thread.
 */
#include "internal/control/output_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/threads.h"

namespace vqx::control {

Result<std::unique_ptr<OutputPipe>> OutputPipe::open(ByteWriter& out) {
  int fds[2];
  // Close-on-exec keeps unrelated children from inheriting the write end, which would hold off end
  // of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(core::sysError("pipe", errno));
  std::unique_ptr<OutputPipe> p(new OutputPipe);
  p->read_.reset(fds[0]);
  p->write_.reset(fds[1]);
  p->stop_ = core::Context::withCancel(core::Context::background());
  int readFd = p->read_.get();
  core::Context stop = p->stop_.context;
  auto copy = [readFd, stop, &out] {
    char buf[16384];
    pollfd fds[2] = {{readFd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Output already waiting is copied before a stop is obeyed.
      if (fds[0].revents != 0) {
        auto n = ::read(readFd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means that every write end is closed and the pipe is drained.
        if (n <= 0) return;
        (void)out.write(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (fds[1].revents != 0) return;
    }
  };
  if (auto started = core::startThread(p->copier_, copy); !started)
    return std::unexpected(core::wrap("output copier", started.error()));
  return p;
}

void OutputPipe::finish(std::chrono::milliseconds limit) {
  // Our own copy of the write end would otherwise keep the copier from ever seeing end of file.
  write_.reset();
  // Covers a repeated call, and the destructor when open could not start the thread.
  if (!copier_.joinable()) return;
  auto timer = core::Context::withTimeout(core::Context::background(), limit);
  auto stopWhenLate = timer.context.onCancel(stop_.cancel);
  copier_.join();
  stopWhenLate.release();
  timer.cancel();
}

OutputPipe::~OutputPipe() { finish(std::chrono::milliseconds(0)); }

}  // namespace vqx::control
