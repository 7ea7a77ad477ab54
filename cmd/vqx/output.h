// The one result printer of the command line: plain text stays text, every
// other result, and everything in JSON mode, is indented JSON. Everything it
// writes, and every message line the front ends print, passes through
// terminalSafe, so a reply cannot drive the user's terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::cli {

Status output(const core::Json& result, bool jsonMode, std::FILE* out = stdout);

// Writes one message line (a newline is added unless it ends with one) and
// flushes.
Status printMessage(std::string_view message, std::FILE* out = stdout);

// The text with every control character other than newline and tab
// escaped: C0 controls and DEL, and the C1 controls U+0080 to U+009F, as
// \u00XX (so escaped JSON stays valid JSON), and bytes 0x80 to 0x9F that are
// not part of a UTF-8 sequence, which 8-bit terminals read as C1 controls,
// as \xXX. Everything else, valid or not, passes unchanged.
std::string terminalSafe(std::string_view text);

}  // namespace vqx::cli
