// debug and coverage: PHP with Xdebug, run in place of the command line.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/error.h"

namespace vqx::cli {

// Replaces the process with PHP in Xdebug's debug or coverage mode; returns only on failure.
Status execDebugPHP(const std::string& dataRoot, const std::string& word, const Words& arguments);

}  // namespace vqx::cli
