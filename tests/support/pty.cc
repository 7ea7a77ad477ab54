/*
 * Holds both ends of one terminal pair until destruction: input typed on the master reaches the
 * slave's reader, and the echo is collected from the master.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vqx::testing {

PseudoTerminal::PseudoTerminal() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master_, 0);
  // The slave can be opened only after the master has been granted and unlocked.
  EXPECT_EQ(::grantpt(master_), 0);
  EXPECT_EQ(::unlockpt(master_), 0);
  const char* name = ::ptsname(master_);
  EXPECT_NE(name, nullptr);
  if (name != nullptr) slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(slave_, 0);
}

PseudoTerminal::~PseudoTerminal() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void PseudoTerminal::type(const std::string& text) const {
  ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string PseudoTerminal::drainMaster(int waitMs) const {
  std::string out;
  char buf[256];
  struct pollfd p {master_, POLLIN, 0};
  while (::poll(&p, 1, waitMs) > 0) {
    auto n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Once something has arrived, 50 ms of silence ends the drain, so a long waitMs delays only a
    // terminal that sends nothing.
    waitMs = 50;
  }
  return out;
}

std::string PseudoTerminal::readLine() const {
  char buf[256];
  auto n = ::read(slave_, buf, sizeof buf);  // canonical mode: one line
  // The line feed is kept; end of file or an error gives an empty string.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace vqx::testing
