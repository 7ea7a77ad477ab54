// The search for another process of this account that uses a service's
// data, made before an engine starts on it and before its data is copied.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/control/process_view.h"
#include "internal/core/error.h"
#include "internal/workspace/state.h"

namespace vqx::control {

// The engine programs whose processes must be identified before a start:
// one of them whose arguments cannot be read blocks the search.
bool isEngineProgram(std::string_view name);

// The pid of a process of the view's user, other than the view's own and
// pid 1, whose working directory is dataDir (both lexically cleaned) or one
// of whose arguments is exactly dataDir, configPath or "--datadir=" followed
// by dataDir; 0 when none. The daemon's own engines are found too. Fails
// with "cannot inspect database process ownership" when the process list
// cannot be read, and with "cannot verify ownership of an existing database
// process" when an engine program's arguments cannot be read. Vanished and
// other users' processes are skipped.
Result<pid_t> dataInUse(const std::string& dataDir, const std::string& configPath, const ProcessView& view = {});

// dataInUse for a registered service: the data directory and the redis.conf
// of its generation below root.
Result<pid_t> serviceDataInUse(const std::string& root, const workspace::Service& service);

}  // namespace vqx::control
