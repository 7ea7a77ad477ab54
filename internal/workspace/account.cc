/*
 * Turns a numeric user id into its account entry through a replaceable lookup, folding a failed
 * lookup, an empty name and a different uid into one error.
 */
#include "internal/workspace/account.h"

#include <cstdlib>

#include "internal/core/failf.h"

namespace vqx::workspace {

Result<core::Account> systemAccountLookup(const std::string& uid) {
  char* end = nullptr;
  auto n = std::strtoul(uid.c_str(), &end, 10);
  // strtoul leaves end at the first character it cannot use, so "12x" is refused; empty text needs
  // its own test because end already points at the terminator.
  if (uid.empty() || *end != '\0') return core::fail("user: unknown userid " + uid);
  return core::lookupAccountByUid(static_cast<uid_t>(n));
}

Result<core::Account> operatingSystemAccount(uid_t uid, const AccountLookup& lookup) {
  auto text = std::to_string(uid);
  auto account = lookup(text);
  // The ids are compared as text, so an entry with "01234" does not match 1234.
  if (!account || account->name.empty() || account->uid != text) {
    return core::failf(
        "UID {} has no operating-system user entry; run VQX as an existing unprivileged account (PostgreSQL "
        "initialization requires it)",
        uid);
  }
  return account;
}

}  // namespace vqx::workspace
