/*
 * Splits lines of /proc text into fields and gathers the inode numbers of a process's open sockets
 * from its descriptor links.
 */
#include "internal/web/proc_sockets.h"

#include <unistd.h>

#include "internal/core/files.h"

namespace vqx::web {

std::vector<std::string> procFields(std::string_view line) {
  std::vector<std::string> out;
  std::string field;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!field.empty()) out.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      field.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty()) out.push_back(std::move(field));
  return out;
}

Status processSocketInodes(const std::string& pid, std::set<std::string>& inodes) {
  std::string fdDir = "/proc/" + pid + "/fd";
  auto names = core::listDirectory(fdDir);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    char target[256];
    auto n = ::readlink((fdDir + "/" + name).c_str(), target, sizeof target - 1);
    // A descriptor closed since the listing is skipped, not treated as an error.
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    if (link.starts_with("socket:[") && link.ends_with("]")) {
      // "socket:[12345]" has 14 characters, so the 5 from index 8 are "12345".
      inodes.emplace(link.substr(8, link.size() - 9));
    }
  }
  return core::ok();
}

}  // namespace vqx::web
