// Small text helpers shared by every package: the quoted form used in
// messages, lexical path cleaning and the program's anchored patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vqx::core {

// Double-quoted form with escapes for quotes, backslashes, control
// characters and bytes that are not valid UTF-8 (the %q of messages):
// \a \b \f \n \r \t \v, \xNN for other control bytes and invalid UTF-8,
// \uNNNN or \UNNNNNNNN for other characters that do not print.
std::string quote(std::string_view s);

// Lexical cleaning: repeated slashes collapse, "." elements go, ".." removes
// the element before it (never above the root); "" becomes ".".
std::string cleanPath(std::string_view path);

// Joins path elements with single slashes and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);

// Parent directory of a cleaned path ("/" for "/x", "." for "x").
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

bool isValidUTF8(std::string_view s);

// Decodes the UTF-8 sequence starting at s[i] (i < s.size()): its length, 1
// to 4, with the code point in cp, or 0 when it is not well-formed (a stray
// continuation byte, a truncated or overlong form, a surrogate, a code point
// above U+10FFFF), cp then meaning nothing. Inline: the catalog parser calls
// it for every non-ASCII byte it reads.
inline std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n > s.size() - i) return 0;
  for (std::size_t k = 1; k < n; k++) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
inline std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  char32_t cp;
  return decodeUTF8(s, i, cp);
}
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
std::string trimSpace(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
std::string toLower(std::string_view s);

// A whole text read as a decimal integer with an optional sign ("+5", "-5");
// nothing else (spaces, other bases, overflow) reads as one.
std::optional<std::int64_t> parseInt(std::string_view s);

// Names of services, runtimes and plans: ^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$
bool isValidName(std::string_view s);

// Version patterns shared by the runtime commands and the update planner.
// ^[0-9]+\.[0-9]+\.[0-9]+$
bool matchesReleaseVersion(std::string_view s);
// ^[0-9]+\.[0-9]+\.[0-9]+(?:alpha|beta|RC)[0-9]+$
bool matchesPrereleaseVersion(std::string_view s);
// ^[0-9]+(?:\.[0-9]+){0,2}$
bool matchesVersionSelector(std::string_view s);
// (?i)(alpha|beta|rc|dev|preview|canary), searched anywhere in s.
bool containsPrereleaseWord(std::string_view s);
// PHP size limits: ^[1-9][0-9]{0,5}[KMG]$ (such as 512M).
bool matchesSizeLimit(std::string_view s);

// RFC 3339 form of a moment in UTC to the second: "2006-01-02T15:04:05Z".
std::string formatUTC(std::time_t seconds);
// A query component as forms write it: letters, digits and "-._~" stay,
// a space becomes "+", every other byte "%XX" (upper-case digits).
std::string queryEscape(std::string_view s);

// n bytes from the system's secure random source (getrandom); its failure
// is returned, never papered over.
Result<std::string> secureRandom(std::size_t n);
// 2*n lowercase hexadecimal characters from n random bytes.
std::string randomHex(std::size_t n);
std::string toHex(std::string_view bytes);
bool isLowerHex(std::string_view s, std::size_t length);
// The value of one hexadecimal digit of either case, or -1 for any other character.
int hexDigit(char c);
// Every byte but ASCII letters, digits and the characters of keep as "%XX"
// with upper-case digits (URL and signing escapes).
std::string percentEncode(std::string_view s, std::string_view keep);

// Standard base64 with padding (RFC 4648 alphabet "+/").
std::string base64Encode(std::string_view bytes);
// Strict decoding: padding required, no white space, no other characters,
// and unused bits of the last group must be zero. nullopt when invalid.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace vqx::core
