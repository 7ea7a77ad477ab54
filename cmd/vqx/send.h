// The daemon request helper: one operation over the control socket, the
// reply printed by the output convention, a refused reply as the error.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/core/error.h"

namespace vqx::cli {

Status send(const std::string& dataRoot, const std::string& operation,
            const std::optional<std::map<std::string, std::string>>& arguments, bool json);

}  // namespace vqx::cli
