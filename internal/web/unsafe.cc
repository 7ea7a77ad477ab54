/*
 * Checks text for two sets of refused characters, one byte by byte and one on decoded UTF-8.
 */
#include "internal/web/unsafe.h"

#include "internal/core/text.h"

namespace vqx::web {

// The explicit length keeps the leading NUL in the set.
bool hasUnsafe(std::string_view text) { return text.find_first_of(std::string_view("\0\r\n{}", 5)) != text.npos; }

bool hasUnquotable(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = core::decodeUTF8(text, i, cp);
    if (n == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == '\\') return true;
    i += n;
  }
  return false;
}

}  // namespace vqx::web
