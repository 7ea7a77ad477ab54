// The composer management commands and Composer run in place of the command line.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

Status composerCommand(const core::Context& context, const std::string& dataRoot, const Words& words, bool json);

// Replaces the process with Composer run by the selected PHP; returns only on failure.
Status execComposer(const std::string& dataRoot, const Words& arguments);

}  // namespace vqx::cli
