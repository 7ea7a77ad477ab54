// The unified update command.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

Status updatesCommand(const core::Context& context, const std::string& dataRoot, const OptionMap& options,
                      bool json);

// Claims every invocation whose command word is update.
Claim validateUpdatesInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
