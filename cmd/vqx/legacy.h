// legacy inspect: what an existing Quorvex configuration holds, read only.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace vqx::cli {

// The most of the configuration file that is read.
inline constexpr std::size_t kLegacyReadLimit = 1u << 20;

// Prints the path of ~/.config/vqx/config.json and the names of its top-level
// members (never their values). XDG_CONFIG_HOME is not consulted.
Status legacyInspect(bool json);

}  // namespace vqx::cli
