/*
 * Answers questions about processes from the text files in /proc. processesOf() walks the numbered
 * directories, matches each process against the root and lets alive() drop the ones that have
 * exited; describe() turns that list into message text. blocksSignal() stands apart and reads one
 * process's signal mask.
 */
#include "tests/support/root_processes.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/tempdir.h"

namespace vqx::testing {

bool alive(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself contain ")", so the last one counts: in "42 (a) b) S 1" the state
  // S is two characters after it.
  auto paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

std::vector<RootProcess> processesOf(const std::string& root) {
  // The slash keeps root /tmp/a from matching /tmp/ab.
  const std::string below = root + "/";
  std::vector<RootProcess> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (pid == ::getpid()) continue;
    auto line = readFile(e.path().string() + "/cmdline");
    for (auto& c : line) {
      if (c == '\0') c = ' ';
    }
    std::error_code linkError;
    const auto exe = std::filesystem::read_symlink(e.path() / "exe", linkError).string();
    if ((line.find(below) != std::string::npos || exe.starts_with(below)) && alive(pid)) {
      found.push_back({pid, line});
    }
  }
  return found;
}

std::string describe(const std::vector<RootProcess>& processes) {
  std::string text;
  for (const auto& p : processes) text += std::to_string(p.pid) + ": " + p.commandLine + "\n";
  return text;
}

bool blocksSignal(pid_t pid, int signal) {
  const auto status = readFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nSigBlk:");
  if (at == std::string::npos) return false;
  const auto mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  // Signal n is bit n-1: SIGTERM (15) is blocked in mask 4000 hex.
  return (mask >> (signal - 1)) & 1;
}

}  // namespace vqx::testing
