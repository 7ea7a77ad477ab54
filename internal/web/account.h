// What the parts beside the web manager (project tasks, public links) take
// of it: the account's paths, the one command runner, the user units it may
// drive with their check and journal, the user manager's preparation and the
// package loader. Nothing here reaches sites, generations or the apply.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/catalog/install.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/web/command.h"

namespace vqx::web {

struct Manager;

// A read-only view of one manager, taken as it was when the view was made
// (a runner or loader replaced on the manager before counts; one replaced
// after does not). Cheap to copy; safe to share between threads.
class Account {
 public:
  explicit Account(const Manager& manager);

  const std::string& root() const;    // the data root
  const std::string& config() const;  // the account's user configuration directory
  const std::string& home() const;    // home from the user database
  // <Config>/systemd/user and <Root>/web.
  std::string userUnitDirectory() const;
  std::string webDirectory() const;

  // Manager::runCommand.
  Captured run(const core::Context& ctx, bool interactive, const std::string& program,
               const std::vector<std::string>& arguments) const;
  // Manager::load.
  Result<catalog::InstalledPackage> load(const std::string& dataRoot, const std::string& id) const;
  // Manager::active, checkUnit, ensureUser and journal.
  bool active(const core::Context& ctx, bool user, const std::string& unit) const;
  Status checkUnit(const std::string& path, bool system) const;
  Status ensureUser(const core::Context& ctx) const;
  Result<std::string> journal(const core::Context& ctx, const std::string& unit) const;

 private:
  std::shared_ptr<const Manager> manager_;
};

// The account of newManager(dataRoot).
Result<Account> newAccount(const std::string& dataRoot);

}  // namespace vqx::web
