// The backup commands: recovery keys, plans and offsite recovery.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/error.h"

namespace vqx::cli {

// Sets up its own cancellation where it needs one.
Status backupCommand(const std::string& dataRoot, const Words& words, const OptionMap& options, bool json);

// Claims every invocation whose command word is backup.
Claim validateBackupInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
