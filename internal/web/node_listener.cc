// The listener check of a Node worker: its whole process tree may listen
// only on loopback addresses, and the routed listener must be its own.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/web/proc_sockets.h"
#include "internal/web/units.h"

namespace vqx::web {

namespace {

// Visiting stops growing the tree once this many processes were seen, so a
// fork bomb cannot hold the apply step.
constexpr std::size_t kMaxVisited = 512;
constexpr std::string_view kIPv4Loopback = "0100007F";
constexpr std::string_view kIPv6Loopback = "00000000000000000000000001000000";

// Depth first from pid: its sockets, then each child in the order the
// kernel lists them. Only a failure to list pid's own descriptors is
// returned; a child that vanished ends its branch.
Status visit(const std::string& pid, std::set<std::string>& visited, std::set<std::string>& inodes) {
  visited.insert(pid);
  if (auto s = processSocketInodes(pid, inodes); !s) return s;
  auto children = core::readFileNoFollow("/proc/" + pid + "/task/" + pid + "/children", 1 << 20);
  if (!children) return core::ok();
  for (const auto& child : procFields(*children)) {
    char* end = nullptr;
    long id = std::strtol(child.c_str(), &end, 10);
    if (*end != 0 || id <= 1 || visited.contains(child) || visited.size() > kMaxVisited) continue;
    (void)visit(child, visited, inodes);
  }
  return core::ok();
}

}  // namespace

Status Manager::checkNodeListener(const core::Context& ctx, const Site& site) const {
  auto shown = runCommand(ctx, false, "systemctl", {"--user", "show", workerUnit(site.worker), "--property=MainPID", "--value"});
  if (!shown.status) return shown.status;
  std::string mainPID = core::trimSpace(shown.output);
  bool decimal = !mainPID.empty() && mainPID.size() <= 10 && mainPID.find_first_not_of("0123456789") == std::string::npos;
  if (!decimal || std::strtoll(mainPID.c_str(), nullptr, 10) <= 1) return core::fail("cannot verify the Node worker PID");
  mainPID = std::to_string(std::strtoll(mainPID.c_str(), nullptr, 10));

  std::set<std::string> inodes, visited;
  if (auto s = visit(mainPID, visited, inodes); !s) return s;

  bool routed = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = core::readFileNoFollow(table, 64 << 20);
    if (!text) return std::unexpected(text.error());
    bool ipv4 = std::string_view(table) == "/proc/net/tcp";
    for (const auto& line : core::split(*text, '\n')) {
      auto f = procFields(line);
      if (f.size() < 10 || f[3] != "0A" || !inodes.contains(f[9])) continue;
      auto colon = f[1].find(':');
      if (colon == std::string::npos) continue;
      std::string address = f[1].substr(0, colon);
      if (address != kIPv4Loopback && address != kIPv6Loopback) {
        return core::fail(
            "Node app opened a public listener; bind every application listener to 127.0.0.1 or ::1 and use "
            "process.env.PORT for the routed listener");
      }
      long port = std::strtol(f[1].c_str() + colon + 1, nullptr, 16);
      if (ipv4 && port == site.port) routed = true;
    }
  }
  if (!routed) return core::fail("the expected loopback listener does not belong to the Node site worker");
  return core::ok();
}

}  // namespace vqx::web
