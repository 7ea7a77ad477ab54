// Pieces shared by the program's bounded log files (the daemon's log and
// each service's log): cutting a file to its newest bytes and a close that
// reports its failure.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/files.h"

namespace vqx::core {

// Cuts the open file down to its last `limit` bytes when it is longer (read
// them, truncate to empty, write them back) and leaves it positioned at its
// end; returns that size. Errors read "OP NAME: reason" (stat, read,
// truncate, seek) or are writeAll's.
Result<std::int64_t> keepNewest(int fd, std::int64_t limit, std::string_view name);

// close(2) that reports its failure as "close NAME: reason"; the descriptor
// is gone either way, and an interrupted close counts as done.
Status closeReported(UniqueFd& fd, std::string_view name);

}  // namespace vqx::core
