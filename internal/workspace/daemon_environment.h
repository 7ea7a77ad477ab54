// The environment of programs that act for a data root on the daemon's
// behalf: the detached daemon, the parked-folder monitor, the boot-startup
// commands, the dashboard's command runner and setup.
#pragma once

#include <string>
#include <vector>

namespace vqx::workspace {

// "NAME=value" entries sorted by name: a fixed PATH, LANG (C.UTF-8 unless the
// environment sets it), VQX_HOME = dataRoot, and HOME, USER, LOGNAME, LANG,
// LC_ALL, LC_CTYPE, TZ and XDG_RUNTIME_DIR taken from the given environment
// (the last entry of a name wins; a value holding NUL is not taken).
std::vector<std::string> daemonEnvironment(const std::vector<std::string>& environment, const std::string& dataRoot);

}  // namespace vqx::workspace
