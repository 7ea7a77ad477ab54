// A real `systemd --user` manager for the test account on a machine whose
// PID 1 is not systemd (tests/support/user-manager does the work). Tests that
// use it run as root (vqx_test(... AS_ROOT)), run the product as the account
// (runAsAccount), and carry the CTest RESOURCE_LOCK "user-manager".
//
//   auto manager = UserManager::start(account);
//   ASSERT_TRUE(manager) << manager.error().message;
//   ... (*manager)->systemctl({"is-active", "x.service"}) ...
//
// The product reaches the manager the way it would on a real machine:
// `systemctl --user` with XDG_RUNTIME_DIR=/run/user/UID. Units are read from
// the account's ~/.config/systemd/user. The units' output goes to a journal
// of the manager's own (journalBind()); there is no lingering.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/core/process.h"

namespace vqx::testing {

// Owns the running manager; stops it on destruction. Not thread-safe.
class UserManager {
 public:
  // Waits for another test's manager of the same account to end (a lock
  // file under /run), then starts one and waits until default.target is
  // active. With a network namespace (NetworkNamespace::name()) the manager
  // and every unit it starts run in it.
  static Result<std::unique_ptr<UserManager>> start(const core::Account& account, const std::string& netns = "");
  ~UserManager();
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // Asks the manager to exit (stopping its units), kills whatever is left in
  // its cgroups and removes them. Safe to call more than once.
  Status stop();

  const core::Account& account() const { return account_; }
  std::string runtimeDir() const { return "/run/user/" + account_.uid; }
  // The mount under which `journalctl --user`, run as the account, reads the
  // output of the manager's units: the manager's journal directory over
  // /var/log (for AccountCommand::binds).
  std::pair<std::string, std::string> journalBind() const {
    return {"/run/vqx-test-user-manager/" + account_.uid + "/log", "/var/log"};
  }

  // Holds the manager's journal still (SIGSTOP) until the hold goes, then
  // lets it go on: what units write meanwhile waits in the journal's sockets
  // and is taken in afterwards, as on a machine too busy to run the journal
  // in time. Only about ten of the manager's own messages fit meanwhile (each
  // further one waits for the journal), so a hold should span one start or
  // stop of a unit, not more.
  class JournalHold {
   public:
    explicit JournalHold(std::vector<pid_t> pids) : pids_(std::move(pids)) {}
    JournalHold(JournalHold&& other) noexcept : pids_(std::exchange(other.pids_, {})) {}
    JournalHold& operator=(JournalHold&&) = delete;
    JournalHold(const JournalHold&) = delete;
    JournalHold& operator=(const JournalHold&) = delete;
    ~JournalHold();

   private:
    std::vector<pid_t> pids_;
  };
  Result<JournalHold> holdJournal() const;

  // `systemctl --user ARGS` as the account; a failure to run it at all is
  // reported as exit code -1 with the reason in err.
  core::RunResult systemctl(const std::vector<std::string>& args) const;
  // One property of a unit (`show -p NAME --value`), trimmed.
  std::string property(const std::string& unit, const std::string& name) const;

 private:
  UserManager(core::Account account, core::UniqueFd lock) : account_(std::move(account)), lock_(std::move(lock)) {}

  core::Account account_;
  core::UniqueFd lock_;
  bool running_ = true;
};

}  // namespace vqx::testing
