#include "cmd/vqx/terminal_linux.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace vqx::cli {

namespace {

// TCGETS and TCSETS work on the kernel's own termios record, so what is
// saved is restored exactly, byte for byte. TCSETS applies at once and keeps
// pending input (TCSETSF would flush it).
Status setAttributes(int fd, const struct termios& attributes) {
  while (::ioctl(fd, TCSETS, &attributes) != 0) {
    if (errno != EINTR) return core::fail(core::errnoText(errno), errno);
  }
  return {};
}

}  // namespace

Result<RestoreTerminal> terminalWithoutEcho(int fd) {
  struct termios saved {};
  if (::ioctl(fd, TCGETS, &saved) != 0) return core::fail(core::errnoText(errno), errno);
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (auto ok = setAttributes(fd, quiet); !ok) return std::unexpected(ok.error());
  return RestoreTerminal([fd, saved] { return setAttributes(fd, saved); });
}

}  // namespace vqx::cli
