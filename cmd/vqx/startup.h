// The boot startup front ends: `startup` and `daemon restart` over the
// account's startup manager (internal/startup).
#pragma once

#include <string>

#include "internal/core/error.h"

namespace vqx::cli {

// `vqx startup enable|disable|status`; sessionOnly is --session-only.
Status startupCommand(const std::string& dataRoot, const std::string& action, bool sessionOnly, bool json);
// `vqx daemon restart`: through systemd when a unit of this data root is
// configured, else stop a standalone daemon and start a detached one.
Status restartDaemon(const std::string& dataRoot);

}  // namespace vqx::cli
