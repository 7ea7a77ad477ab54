/*
 * Turns results and messages into escaped text and writes them to a stream. Strings outside JSON
 * mode go through printMessage and everything else through the indented dump; both are escaped
 * before the shared write helper sends them out.
 */
#include "cmd/vqx/output.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/core/text.h"

namespace vqx::cli {

namespace {

void appendEscape(std::string& out, const char* prefix, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  out += kHex[(value >> 4) & 0xf];
  out += kHex[value & 0xf];
}

Status write(std::string_view text, std::FILE* out) {
  // Short text may sit in the stream's buffer and count as written, so the flush is what brings a
  // device error to light here.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    // Building the message allocates, which may change errno.
    const int err = errno;
    return core::fail("write standard output: " + core::errnoText(err), err);
  }
  return {};
}

}  // namespace

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
        appendEscape(out, "\\u00", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = core::decodeUTF8(text, i, cp);
    if (n == 0) {
      // A byte that starts no valid sequence is judged alone: 0x9b becomes \x9b, while 0xff passes
      // through.
      if (c <= 0x9f) {
        appendEscape(out, "\\x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    if (cp <= 0x9f) {
      appendEscape(out, "\\u00", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

Status printMessage(std::string_view message, std::FILE* out) {
  std::string text = terminalSafe(message);
  if (text.empty() || text.back() != '\n') text += '\n';
  return write(text, out);
}

Status output(const core::Json& result, bool jsonMode, std::FILE* out) {
  if (result.is_string() && !jsonMode) return printMessage(result.get_ref<const std::string&>(), out);
  return write(terminalSafe(core::dumpIndented(result)), out);
}

}  // namespace vqx::cli
