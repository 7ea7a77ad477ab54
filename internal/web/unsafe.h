// Character rules for every path, URL and address the web part stores or
// writes into the router's configuration.
#pragma once

#include <string_view>

namespace vqx::web {

// NUL, CR, LF, "{" or "}": refused in every stored path, URL and address
// ("{" and "}" would be read as placeholders by the router).
bool hasUnsafe(std::string_view text);

// A backslash, a control character (U+0000-U+001F, U+007F-U+009F) or bytes
// that are not UTF-8. The router's configuration writes quoted values raw,
// escaping only the double quote, so these could not be read back as written.
bool hasUnquotable(std::string_view text);

}  // namespace vqx::web
