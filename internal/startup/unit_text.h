// The text of the daemon's systemd user unit, vqx.service. `daemon unit`
// prints it and boot startup installs it; both render it here so the two can
// never disagree.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vqx::startup {

// The unit's first line; it marks a vqx.service as this program's own.
inline constexpr std::string_view kUnitHeader = "# Managed by VQX. Configure with vqx startup.\n";

// Refuses a path that lies in temporary storage (/tmp, /var/tmp, /run,
// /var/run, /dev/shm), tested both as written (cleaned) and with its
// symbolic links resolved; a path that does not exist is tested as written.
Status persistentStartupPath(std::string_view path);

// An executable path as the program of ExecStart: one double-quoted word
// with C-style escapes and every "%" doubled. A "$" stays single: systemd
// expands variables in the arguments but never in the program path, where a
// doubled "$" would name a file that does not exist. Fails for a path holding
// NUL, CR or LF.
Result<std::string> systemdQuote(std::string_view path);

// The line that ties a unit to its data root: Environment="VQX_HOME=...".
// The caller has already refused a data root holding NUL, CR or LF.
std::string unitEnvironmentLine(std::string_view dataRoot);

// The complete unit text for an executable and a data root, ending in a
// line feed. Both paths must be absolute and in persistent storage.
Result<std::string> systemdUnit(std::string_view executable, std::string_view dataRoot);

}  // namespace vqx::startup
