// The one result printer of the command line: plain text stays text, every
// other result, and everything in JSON mode, is indented JSON.
#pragma once

#include <cstdio>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::cli {

Status output(const core::Json& result, bool jsonMode, std::FILE* out = stdout);

}  // namespace vqx::cli
