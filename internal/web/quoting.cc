/*
 * Builds the quoted values for generated configuration; any doubling is done on the raw text
 * before the quotes go on.
 */
#include "internal/web/quoting.h"

#include "internal/core/text.h"

namespace vqx::web {

namespace {

std::string doubled(std::string_view text, std::string_view chars) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // "50%$HOME" becomes "50%%$$HOME" with "%$" and "50%%$HOME" with "%".
    if (chars.find(c) != chars.npos) out += c;
  }
  return out;
}

}  // namespace

std::string quoted(std::string_view text) { return core::quote(text); }

// Qualified, since a std::string argument would also bring in std::quoted by argument-dependent
// lookup.
std::string systemQuote(std::string_view text) { return web::quoted(doubled(text, "%$")); }

std::string pathQuote(std::string_view text) { return web::quoted(doubled(text, "%")); }

std::string fpmQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string caddyQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace vqx::web
