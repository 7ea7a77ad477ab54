// The collector: the daemon's receiver of the events PHP sites post through
// the SDK, an HTTP server on the private socket of the capture directory
// that follows the capture configuration by itself. Nothing of it is logged;
// whether it serves shows only through Status.
#pragma once

#include <chrono>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::capture {

// How often the collector looks at the configuration, waiting or serving.
inline constexpr std::chrono::milliseconds kCollectorCycle{2000};

// Serves while capture is enabled and the socket path is clear, and waits
// otherwise; returns once the context ends.
void run(const core::Context& context, const std::string& dataRoot,
         std::chrono::milliseconds cycle = kCollectorCycle);

// The capture state for the user: enabled, listening (the collector answered
// a probe within limit), the number of stored events, the SDK's path and the
// line that includes it, the transport and the history's size bound.
Result<core::Json> status(const std::string& dataRoot,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// The PHP statement that includes the file at path.
std::string phpInclude(const std::string& path);

}  // namespace vqx::capture
