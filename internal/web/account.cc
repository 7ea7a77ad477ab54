// The account view over a copy of the manager.
#include "internal/web/account.h"

#include "internal/web/manager.h"

namespace vqx::web {

// Copies the manager once into a shared const object. Copies of the account then share that
// object, so copying one costs a pointer and not another manager.
Account::Account(const Manager& manager) : manager_(std::make_shared<const Manager>(manager)) {}

// These three return references into the shared manager, so a caller must not keep one beyond the
// last account that holds it; the two directory getters return strings of their own.
const std::string& Account::root() const { return manager_->root; }
const std::string& Account::config() const { return manager_->config; }
const std::string& Account::home() const { return manager_->home; }
std::string Account::userUnitDirectory() const { return manager_->userUnitDirectory(); }
std::string Account::webDirectory() const { return manager_->webDirectory(); }

Captured Account::run(const core::Context& ctx, bool interactive, const std::string& program,
                      const std::vector<std::string>& arguments) const {
  return manager_->runCommand(ctx, interactive, program, arguments);
}

Result<catalog::InstalledPackage> Account::load(const std::string& dataRoot, const std::string& id) const {
  return manager_->load(dataRoot, id);
}

bool Account::active(const core::Context& ctx, bool user, const std::string& unit) const {
  return manager_->active(ctx, user, unit);
}

Status Account::checkUnit(const std::string& path, bool system) const { return manager_->checkUnit(path, system); }

Status Account::ensureUser(const core::Context& ctx) const { return manager_->ensureUser(ctx); }

Result<std::string> Account::journal(const core::Context& ctx, const std::string& unit) const {
  return manager_->journal(ctx, unit);
}

// The manager is a local that ends with this call; the account stays valid because its constructor
// copies it. An error from newManager is passed on unchanged.
Result<Account> newAccount(const std::string& dataRoot) {
  auto manager = newManager(dataRoot);
  if (!manager) return std::unexpected(manager.error());
  return Account(*manager);
}

}  // namespace vqx::web
