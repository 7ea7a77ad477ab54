// What /proc tells about a process's sockets, for the checks that a
// listener belongs to the process it should (Node workers, the tunnel
// connector's metrics).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vqx::web {

// The whitespace-separated fields of one line of /proc/net/tcp.
std::vector<std::string> procFields(std::string_view line);

// Adds the socket inodes of the process's open descriptors; fails when its
// descriptors cannot be listed.
Status processSocketInodes(const std::string& pid, std::set<std::string>& inodes);

}  // namespace vqx::web
