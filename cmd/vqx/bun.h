// The bun management commands and Bun run in place of the command line.
#pragma once

#include <string>

#include "cmd/vqx/command.h"
#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

// bun and a management word, with the dispatcher's catalog client.
Status bunCommand(const core::Context& context, const CommandInput& input);

// Replaces the process with Bun (bunx: its package executor); returns only on failure.
Status execBun(const std::string& dataRoot, const std::string& word, const Words& arguments);

// Claims every invocation whose command word is bun.
Claim validateBunInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
