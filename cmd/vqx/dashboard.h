// The private browser dashboard.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

Status dashboardCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                        const OptionMap& options);

// Claims every invocation whose command word is dashboard.
Claim validateDashboardInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
