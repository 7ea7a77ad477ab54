// The operating-system account that owns a data root and runs its programs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "internal/core/error.h"
#include "internal/core/files.h"

namespace vqx::workspace {

// Maps a decimal user-id text to the account entry of that id.
using AccountLookup = std::function<Result<core::Account>(const std::string& uid)>;

// The account file's entry of uid (/etc/passwd; no other account source).
Result<core::Account> systemAccountLookup(const std::string& uid);

// The entry for uid, accepted only when the lookup succeeds with a non-empty
// user name and exactly this uid; otherwise an error that asks for an
// existing unprivileged account.
Result<core::Account> operatingSystemAccount(uid_t uid, const AccountLookup& lookup = systemAccountLookup);

}  // namespace vqx::workspace
