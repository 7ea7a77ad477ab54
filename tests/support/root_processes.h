// What a test that kills a daemon looks for afterwards: the processes that
// still belong to a data root, and where a starting engine is in its
// start-up. Read from /proc, so it sees every account's processes as root
// and the account's own otherwise.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vqx::testing {

// A live process; an orphan that has exited but is not reaped yet is not.
bool alive(pid_t pid);

// Live processes whose command line names a path below the root, or whose
// executable lies below it (an engine's helper processes name no path but
// run the package's program), with their command lines for a message.
struct RootProcess {
  pid_t pid;
  std::string commandLine;
};
std::vector<RootProcess> processesOf(const std::string& root);
std::string describe(const std::vector<RootProcess>& processes);

// The process's main thread has the signal in its blocked mask.
bool blocksSignal(pid_t pid, int signal);

}  // namespace vqx::testing
