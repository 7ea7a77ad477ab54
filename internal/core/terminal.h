// Terminal attributes saved around a program that may change them.
#pragma once

#include <termios.h>

namespace vqx::core {

// Saves the attributes of a terminal descriptor (nothing when it is not a
// terminal) so that they can be put back after a program that may have
// switched echo off (a password prompt) had to be stopped.
class TerminalGuard {
 public:
  explicit TerminalGuard(int fd);
  void restore();

 private:
  int fd_;
  struct termios saved_ {};
  bool held_ = false;
};

}  // namespace vqx::core
