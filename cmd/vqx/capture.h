// The capture commands: the diagnostics collector.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

Status captureCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                      const OptionMap& options, bool json);

// Claims every invocation whose command word is capture.
Claim validateCaptureInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
