// Boot startup of the daemon through the user unit vqx.service.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace vqx::cli {

// action is enable, disable or status.
Status startupCommand(const std::string& dataRoot, const std::string& action, bool sessionOnly, bool json);
Status restartDaemon(const std::string& dataRoot);

}  // namespace vqx::cli
