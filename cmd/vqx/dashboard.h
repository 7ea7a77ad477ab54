// The private browser dashboard.
#pragma once

#include <string>
#include <string_view>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/dashboard/call.h"

namespace vqx::cli {

Status dashboardCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                        const OptionMap& options);

// The dashboard's result of a command that succeeded within its limits: a
// runtime-default change (php|node|bun use V), which prints text, becomes a
// fixed confirmation; anything else must print exactly one JSON value.
Result<core::Json> dashboardResponse(const Words& words, std::string_view output);

// The dashboard's command runner: children get the data root's daemon
// environment; the answer goes through dashboardResponse.
dashboard::CallFunc dashboardRunner(std::string executable, std::string dataRoot);

// Claims every invocation whose command word is dashboard.
Claim validateDashboardInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
