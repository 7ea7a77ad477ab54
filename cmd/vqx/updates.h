// The update command: the plan's confirmation on the terminal, its printing,
// and the validation of its options; the work is the updates package's.
#pragma once

#include <cstdio>
#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/updates/plan.h"

namespace vqx::cli {

class SetupReader;

Status runUpdates(const core::Context& context, bool check, bool yes, bool json, SetupReader& input,
                  std::FILE* out, const updates::UpdateOperations& operations, updates::UpdateReport& report);

Status updatesCommand(const core::Context& context, const std::string& dataRoot, const OptionMap& options,
                      bool json);

// Claims every invocation whose command word is update.
Claim validateUpdatesInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
