// Switching a terminal's echo off while the user types a secret.
#pragma once

#include <functional>

#include "internal/core/error.h"

namespace vqx::cli {

// Undoes terminalWithoutEcho: applies the saved attributes again. May be
// called any number of times.
using RestoreTerminal = std::function<Status()>;

// Clears ECHO and ECHONL on the terminal open on fd, at once and without
// discarding pending input; canonical line mode and every other attribute
// stay as they were. Fails with the system's error (a pipe or file gives
// "inappropriate ioctl for device") and then changes nothing. The caller
// restores on every way out of its prompt, also when a signal cancels it.
Result<RestoreTerminal> terminalWithoutEcho(int fd);

}  // namespace vqx::cli
