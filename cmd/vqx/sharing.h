// The share commands: public links for a site.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

Status sharingCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                      const OptionMap& options, bool json);

// Claims every invocation whose command word is share.
Claim validateSharingInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
