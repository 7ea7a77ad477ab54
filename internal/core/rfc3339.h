#pragma once

#include "internal/core/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace vqx::core {

// Stored records write an unset moment as this text; it reads back as the
// default time_point, which is how the program holds "unset".
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// RFC 3339 in UTC with as many fractional digits as the moment needs (up to
// nanoseconds, trailing zeros dropped): "2026-12-13T03:05:12.5Z".
std::string formatRFC3339(std::chrono::system_clock::time_point t);

// As formatRFC3339, but the default time_point is written as kZeroTime.
std::string formatRFC3339OrZero(std::chrono::system_clock::time_point t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (at most nine fractional digits).
// kZeroTime reads as the default time_point; any other moment outside what
// a system_clock time_point holds is refused ("invalid time").
Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

}  // namespace vqx::core
