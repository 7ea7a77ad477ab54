// The kernel's TCP tables (/proc/net/tcp and tcp6) read line by line.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace vqx::core {

// The white-space-separated fields of one line.
std::vector<std::string> tableFields(const std::string& line);

// Calls each with the white-space-separated fields of every non-empty line
// of a kernel TCP table until it returns false. A line over 64 KiB ends the
// reading with "read PATH: line too long"; a read error is returned.
Status readTCPTable(std::FILE* f, const std::string& path,
                    const std::function<bool(const std::vector<std::string>&)>& each);

}  // namespace vqx::core
