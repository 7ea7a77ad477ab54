// The private browser dashboard.
#pragma once

#include <string>
#include <string_view>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::cli {

Status dashboardCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                        const OptionMap& options);

// The dashboard's result of a command that succeeded within its limits: a
// runtime-default change (php|node|bun use V), which prints text, becomes a
// fixed confirmation; anything else must print exactly one JSON value.
Result<core::Json> dashboardResponse(const Words& words, std::string_view output);

// Claims every invocation whose command word is dashboard.
Claim validateDashboardInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
