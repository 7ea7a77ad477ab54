// The mail commands: messages held by a Mailpit service.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

Status mailCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                   const OptionMap& options, bool json);

// Claims every invocation whose command word is mail.
Claim validateMailInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
