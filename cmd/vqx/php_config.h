// php extensions and php settings.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

Status phpConfigCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                        const OptionMap& options, bool json);

// Claims php followed by extensions or settings.
Claim validatePHPConfig(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
