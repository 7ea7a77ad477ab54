// A process's line in /proc/PID/stat, read and split in one place. The
// command name (field 2) is in parentheses and may itself hold spaces and
// parentheses, so the fields are those after its last ')'.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vqx::core {

// A stat line with no ')' closing its command name.
inline constexpr ErrorKind kMalformedProcessStat{"malformed process stat line"};

struct ProcessStat {
  // Field 3 on, as the kernel wrote them: fields[0] is the state.
  std::vector<std::string> fields;

  // Field number n as proc(5) counts them (3 is the state, 4 the parent,
  // 22 the start time); empty past the end of the line.
  std::string_view field(std::size_t n) const;
  // The state letter (R, S, D, Z, X, ...); '\0' when the line has none.
  char state() const;
  // A zombie or a dead process: it runs no more.
  bool ended() const { return state() == 'Z' || state() == 'X'; }
  // The parent's pid; none when the field is missing or not a pid.
  std::optional<pid_t> parent() const;
  // The start time in clock ticks after boot; none when the field is
  // missing, not a decimal number or beyond 64 bits.
  std::optional<std::uint64_t> startTicks() const;
};

// Reads <procRoot>/PID/stat without following a link. Errors: the read
// error (its errno kept: ENOENT once the process is reaped), and
// kMalformedProcessStat. A line that ends early is no error: the fields it
// lacks read as missing.
Result<ProcessStat> readProcessStat(pid_t pid, const std::string& procRoot = "/proc");

}  // namespace vqx::core
