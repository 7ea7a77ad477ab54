// The failure that makes recovery wait: a service's data is still held by
// this program's own earlier engine process, which is finishing its clean
// shutdown after a daemon restart. Recognised by its kind, also when
// wrapped, never by its text.
#pragma once

#include <sys/types.h>

#include "internal/core/error.h"
#include "internal/workspace/state.h"

namespace vqx::control {

inline constexpr core::ErrorKind kPriorShutdown{"prior shutdown"};

// "VQX's previous database process (PID N) is finishing its clean shutdown.
// Recovery will retry automatically; its data and process are untouched."
core::Error priorShutdownError(const workspace::Service& service, pid_t pid);

inline constexpr std::string_view kRecoveryCancelled =
    "Automatic recovery was cancelled by Stop. Use service recover after the previous database has finished "
    "shutting down.";

}  // namespace vqx::control
