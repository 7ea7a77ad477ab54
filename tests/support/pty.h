// A pseudo-terminal for tests that drive a program through a terminal: the
// program reads its answers from the slave, the test types on the master.
#pragma once

#include <string>

namespace vqx::testing {

class PseudoTerminal {
 public:
  // Opens a new master and its slave, neither as a controlling terminal; a
  // failure fails the test.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  // Types the text as a user would (a line reaches the program at its line feed).
  void type(const std::string& text) const;

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace vqx::testing
