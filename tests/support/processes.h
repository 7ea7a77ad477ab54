// What tests look for among this machine's processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vqx::testing {

// The processes still running (not ended, not zombies) whose working
// directory is dir, as an engine works in its data directory with every
// process it starts.
std::vector<pid_t> processesWorkingIn(const std::string& dir);

}  // namespace vqx::testing
