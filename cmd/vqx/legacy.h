// legacy inspect: what an existing Quorvex configuration holds, read only.
#pragma once

#include "internal/core/error.h"

namespace vqx::cli {

Status legacyInspect(bool json);

}  // namespace vqx::cli
