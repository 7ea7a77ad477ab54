// service detect and service import: existing local database servers.
#pragma once

#include <optional>
#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/error.h"

namespace vqx::cli {

// Runs service detect and service import; nullopt when the words are not
// one of them, else the command's outcome.
std::optional<Status> runImportCommand(const std::string& dataRoot, const Words& words, const OptionMap& options,
                                       bool json);

// Claims service followed by detect or import.
Claim validateImportInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
