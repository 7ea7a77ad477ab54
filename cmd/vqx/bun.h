// The bun management commands and Bun run in place of the command line.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

// words: the words after bun, a management word first.
Status bunCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                  const OptionMap& options, bool json);

// Replaces the process with Bun (bunx: its package executor); returns only on failure.
Status execBun(const std::string& dataRoot, const std::string& word, const Words& arguments);

// Claims every invocation whose command word is bun.
Claim validateBunInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
