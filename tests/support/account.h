// Acting as the unprivileged test account from a test that runs as root:
// its directories and running programs as it, optionally with files
// bind-mounted over system paths in a private mount namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/core/process.h"

namespace vqx::testing {

// The test account: VQX_TEST_ACCOUNT, else "vqxtest".
Result<core::Account> testAccount();

// A script of tests/support (found through VQX_SOURCE_DIR, set by CTest).
std::string supportScript(const std::string& name);

// A directory $HOME/vqx-test-XXXXXX of the account, owned by it, mode 0700;
// removed with its contents on destruction. Root only.
class AccountDir {
 public:
  explicit AccountDir(const core::Account& account);
  ~AccountDir();
  AccountDir(const AccountDir&) = delete;
  AccountDir& operator=(const AccountDir&) = delete;

  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates a directory (and its missing parents below an existing one) owned
// by the account with the given mode; adds a test failure on error.
void makeAccountDir(const core::Account& account, const std::string& path, unsigned mode = 0700);
// Writes a file owned by the account with exactly the given mode.
void writeAccountFile(const core::Account& account, const std::string& path, const std::string& content,
                      unsigned mode = 0600);

// One program run as the account, through tests/support/as-account.
struct AccountCommand {
  std::vector<std::string> argv;
  // NAME=VALUE entries added to the clean login environment (HOME, USER,
  // LOGNAME, PATH, LANG and XDG_RUNTIME_DIR when /run/user/UID exists).
  std::vector<std::string> env;
  std::string dir;  // working directory; empty: the account's home
  // (source, target) pairs mounted in a private mount namespace that only
  // this program and its descendants see.
  std::vector<std::pair<std::string, std::string>> binds;
  std::string netns;       // a named network namespace to run in (NetworkNamespace)
  bool lowPorts = false;   // CAP_NET_BIND_SERVICE as an ambient capability
  // A base, as allowFor in tests/support/wait.h takes.
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
  std::optional<std::string> input;
};

// The as-account command line for it, for a test that starts the program in
// the background itself.
std::vector<std::string> asAccountArgv(const core::Account& account, const AccountCommand& command);

// Runs it to completion and captures its output. Root only.
Result<core::RunResult> runAsAccount(const core::Account& account, const AccountCommand& command);

// Runs fn in a forked child of this (root) test process that first mounts the
// binds in a private mount namespace, then replaces its environment with env
// and switches to the account for good; returns the text fn returned, or
// "child failed: ..." when the child could not get that far. Lets a test call
// product code in-process as the account. Root only; fork it from the test's
// own thread.
std::string inAccountChild(const core::Account& account, const std::vector<std::pair<std::string, std::string>>& binds,
                           const std::vector<std::string>& env, const std::function<std::string()>& fn);

// Like inAccountChild without binds, but returns at once: the child's pid
// (the caller reaps it), or 0 when it could not fork. The child ends when fn
// returns. Lets a test kill product code in the middle of its work.
pid_t startInAccountChild(const core::Account& account, const std::vector<std::string>& env,
                          const std::function<void()>& fn);

}  // namespace vqx::testing
