// The invocation grammar: every command line that is not help, --version or
// a tool run in place of the command line is checked here before any work.
#pragma once

#include "cmd/vqx/validator.h"
#include "internal/core/error.h"

namespace vqx::cli {

// The whole grammar; an empty result means the invocation is valid.
Status validateInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
