// php extensions and php settings: show or change the PHP settings of the
// defaults, one PHP line or one site.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

// Runs php extensions list|enable|disable and php settings. Runs without a
// cancellation context: signals end it by their default action.
Status phpConfigCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                        const OptionMap& options, bool json);

// Claims php followed by extensions or settings, and checks its words,
// options, scope and values before any work. An option given with an empty
// value counts as not given, except in the test of allowed names.
Claim validatePHPConfig(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
