// Small text helpers shared by every package: the quoted form used in
// messages, lexical path cleaning and the program's anchored patterns.
#pragma once

#include <optional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vqx::core {

// Double-quoted form with escapes for quotes, backslashes, control
// characters and bytes that are not valid UTF-8 (the %q of messages).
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

// 2*n lowercase hexadecimal characters from n random bytes.
std::string randomHex(std::size_t n);
std::string toHex(std::string_view bytes);
bool isLowerHex(std::string_view s, std::size_t length);

// Standard base64 with padding (RFC 4648 alphabet "+/").
std::string base64Encode(std::string_view bytes);
// Strict decoding: padding required, no white space, no other characters,
// and unused bits of the last group must be zero. nullopt when invalid.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace vqx::core
