// The guided setup command.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

Status setupCommand(const core::Context& context, const std::string& dataRoot, const OptionMap& options);

// Claims every invocation whose command word is setup.
Claim validateSetupInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
