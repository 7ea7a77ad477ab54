// A pseudo-terminal for tests that drive a program, or a function of this
// process, through a terminal: the program reads from the slave as from the
// user's terminal, the test types on the master and reads its echo there.
// Kernel termios types never appear here (a test that needs them next to the
// C library's reads the attributes of slave() itself).
#pragma once

#include <string>
#include <vector>

namespace vqx::testing {

class PseudoTerminal {
 public:
  // Opens a new master and its slave, neither as this process's controlling
  // terminal; a failure fails the test.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }

  // Types the text as a user would: a line reaches the reader at its line
  // feed, and with the line discipline's signals on, "\x03" (^C) raises
  // SIGINT and "\x1a" (^Z) SIGTSTP in the terminal's foreground group.
  void type(const std::string& text) const;
  // What the terminal sent back to the user (its echo), waiting at most
  // waitMs for the first bytes and briefly for more.
  std::string drainMaster(int waitMs) const;
  // One line as the slave's reader gets it in canonical mode.
  std::string readLine() const;

  // The argument prefix that runs a program in a new session whose
  // controlling terminal is its standard input (give it slave() there), so
  // that ^C and ^Z typed here reach it as signals.
  static std::vector<std::string> controllingPrefix() { return {"/usr/bin/setsid", "--ctty"}; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace vqx::testing
