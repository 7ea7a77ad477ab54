/*
 * Walks the numeric entries of /proc, compares each one's cwd link with the given directory and
 * leaves out processes that have ended.
 */
#include "tests/support/processes.h"

#include <filesystem>

#include "internal/core/process_stat.h"

namespace vqx::testing {

std::vector<pid_t> processesWorkingIn(const std::string& dir) {
  std::vector<pid_t> out;
  std::error_code listed;
  for (const auto& e : std::filesystem::directory_iterator("/proc", listed)) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // The link gives a resolved absolute path, so dir must be spelled that way; a process that
    // vanishes meanwhile is skipped.
    if (std::filesystem::read_symlink(e.path() / "cwd", ec) != dir || ec) continue;
    auto stat = core::readProcessStat(std::stoi(name));
    if (stat && !stat->ended()) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace vqx::testing
