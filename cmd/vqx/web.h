// The web, site and sites commands.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

Status webCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                  const OptionMap& options, bool json);

// Claims every invocation whose command word is web, site or sites.
Claim validateWebInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
