/*
 * Takes a snapshot of a terminal's attributes at construction and writes it back on request.
 */
#include "internal/core/terminal.h"

#include <unistd.h>

namespace vqx::core {

TerminalGuard::TerminalGuard(int fd) : fd_(fd) {
  if (::isatty(fd) && ::tcgetattr(fd, &saved_) == 0) held_ = true;
}

void TerminalGuard::restore() {
  if (held_) ::tcsetattr(fd_, TCSANOW, &saved_);
}

}  // namespace vqx::core
