/*
 * Text, path, version, encoding and randomness helpers that take views and return new strings or a
 * verdict. Character classes are written out as ASCII ranges, so they do not depend on the process
 * locale. Larger helpers rest on smaller ones: joinPath, dirName and baseName go through
 * cleanPath, the dotted version tests through split and allDigits, and queryEscape through
 * percentEncode. Paths are handled as text alone, without asking the file system. Bad input comes
 * back as false, nullopt or an error, while randomHex aborts when it gets no random bytes.
 */
#include "internal/core/text.h"

#include "internal/core/printable.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace vqx::core {

namespace {

const char kHex[] = "0123456789abcdef";

bool allDigits(std::string_view s) {
  // Refusing the empty text is what makes the version tests below reject "1..2" and "8.", since
  // split yields an empty piece for them.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      auto n = decodeUTF8(s, i, cp);
      // Only one byte is escaped before decoding resumes at the next, so a well-formed character
      // right after a stray byte is still recognised.
      if (n == 0) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        i++;
      } else if (isPrintableRune(cp)) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        int digits = cp > 0xffff ? 8 : 4;
        out += cp > 0xffff ? "\\U" : "\\u";
        // Writes the code point from its highest hex digit down, zero-padded: 0x85 with four
        // digits takes shifts 12, 8, 4 and 0 and gives 0085.
        for (int d = digits - 1; d >= 0; d--) out += kHex[(cp >> (4 * d)) & 15];
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  // The elements are views into path and are copied only when the result is built.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') i++;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') j++;
    auto elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the last real element but never another "..". In a relative path with
      // nothing left to cancel it is kept, so "a/../../b" becomes "../b"; in a rooted path it is
      // dropped, so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  // Reached when the elements of a relative path cancel out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // An empty side is left out before the slash is added; otherwise an empty a would turn the
  // relative "x" into "/x". A leading slash in b does not replace a: "a" and "/x" give "a/x".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return cleanPath(s);
}

std::string dirName(std::string_view path) {
  // Cleaning first removes a trailing slash, so "/a/b/" has the parent "/a" and, in baseName, the
  // last element "b".
  auto p = cleanPath(path);
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string baseName(std::string_view path) {
  auto p = cleanPath(path);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) b++;
  while (e > b && isSpace(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

// Empty pieces are kept: n separators always give n + 1 pieces, "a..b" gives "a", "" and "b", and
// an empty text gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // Only ASCII capitals change; the bytes of multi-byte UTF-8 characters pass through untouched.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isValidName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The stricter rule for the first character refuses ".", ".." and names that start with a dash.
  if (!alnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool matchesReleaseVersion(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.size() != 3) return false;
  for (auto& p : parts)
    if (!allDigits(p)) return false;
  return true;
}

bool matchesPrereleaseVersion(std::string_view s) {
  // Three dotted numbers, a word, then digits.
  auto parts = split(s, '.');
  if (parts.size() != 3 || !allDigits(parts[0]) || !allDigits(parts[1])) return false;
  // The third piece holds number, word and digits together: "8.4.0RC1" leaves "0RC1" here, d stops
  // at 1, and "RC" followed by "1" matches. The words are case-sensitive, so "8.4.0rc1" does not
  // match.
  std::string_view last = parts[2];
  std::size_t d = 0;
  while (d < last.size() && last[d] >= '0' && last[d] <= '9') d++;
  if (d == 0) return false;
  auto rest = last.substr(d);
  for (std::string_view word : {"alpha", "beta", "RC"}) {
    if (rest.starts_with(word)) return allDigits(rest.substr(word.size()));
  }
  return false;
}

bool matchesVersionSelector(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.empty() || parts.size() > 3) return false;
  for (auto& p : parts)
    if (!allDigits(p)) return false;
  return true;
}

bool containsPrereleaseWord(std::string_view s) {
  auto lower = toLower(s);
  for (std::string_view word : {"alpha", "beta", "rc", "dev", "preview", "canary"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool matchesSizeLimit(std::string_view s) {
  // One to six digits and a unit make 2 to 7 characters. The loop below covers what lies between
  // the first digit and the unit, the "12" of "512M".
  if (s.size() < 2 || s.size() > 7 || s[0] < '1' || s[0] > '9') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    if (c < '0' || c > '9') return false;
  }
  return s.back() == 'K' || s.back() == 'M' || s.back() == 'G';
}

std::string formatUTC(std::time_t seconds) {
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string queryEscape(std::string_view s) {
  // Spaces are kept through the encoding and swapped afterwards. A "+" in the input has become
  // "%2B" by then, so the two stay distinct: "a b+c" gives "a+b%2Bc".
  std::string out = percentEncode(s, "-._~ ");
  for (char& c : out) {
    if (c == ' ') c = '+';
  }
  return out;
}

std::string percentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F; a negative char would
  // index outside kUpper.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kUpper[c >> 4];
      out += kUpper[c & 15];
    }
  }
  return out;
}

std::string toHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> secureRandom(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
  // received; a call interrupted by a signal is simply repeated.
  while (got < n) {
    auto r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("secure random source", errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return bytes;
}

std::string randomHex(std::size_t n) {
  auto bytes = secureRandom(n);
  if (!bytes) std::abort();  // no secure randomness: nothing sensible can continue
  return toHex(*bytes);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isLowerHex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three bytes, each giving four characters: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E
    // and gives "TWFu".
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // Leftover bytes are placed at the top of the 24 bits, with zeros below. One byte needs two
  // characters and two bytes need three; "=" fills the group, so "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (std::size_t rest = bytes.size() - i; rest == 1) {
    std::uint32_t v = b(i) << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Receipts and catalogs carry megabytes of base64: every group but the
  // last goes through a table straight into the sized result.
  static const auto table = [] {
    std::array<std::int8_t, 256> t;
    // -1 marks bytes outside the alphabet. "=" is one of them, so padding in any group but the
    // last is refused by the same test as other stray characters.
    t.fill(-1);
    for (int k = 0; k < 64; k++) t[static_cast<unsigned char>(kBase64[k])] = static_cast<std::int8_t>(k);
    return t;
  }();
  auto value = [](char c) { return static_cast<int>(table[static_cast<unsigned char>(c)]); };
  std::string out;
  if (text.empty()) return out;
  // Sized once and written once: a growing string would copy megabytes and
  // touch each of their pages again.
  bool valid = true;
  // The size passed is the upper bound, three bytes per group; the length returned by the callback
  // becomes the real one. The callback can only return a length, so failures are reported through
  // valid.
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* o, std::size_t) -> std::size_t {
    char* const start = o;
    // The text is non-empty and a multiple of four long, so this cannot go below zero.
    const std::size_t full = text.size() / 4 - 1;  // groups before the last
    const char* p = text.data();
    for (std::size_t g = 0; g < full; g++, p += 4, o += 3) {
      int a = value(p[0]), b = value(p[1]), c = value(p[2]), d = value(p[3]);
      // Bitwise OR keeps the sign bit of any -1, so one comparison checks all four characters.
      if ((a | b | c | d) < 0) {
        valid = false;
        return 0;
      }
      std::uint32_t group = (static_cast<std::uint32_t>(a) << 18) | (b << 12) | (c << 6) | d;
      o[0] = static_cast<char>(group >> 16);
      o[1] = static_cast<char>((group >> 8) & 0xFF);
      o[2] = static_cast<char>(group & 0xFF);
    }
    // The last group may carry padding.
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = p[k];
      // "=" counts as padding only in the third and fourth place; earlier it falls through to the
      // table and is refused.
      if (c == '=' && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad > 0) {  // data after padding
        valid = false;
        return 0;
      }
      v[k] = value(c);
      if (v[k] < 0) {
        valid = false;
        return 0;
      }
    }
    // "TQ==" gives 0x4D0000, whose low 16 bits are zero, and yields the one byte "M". "TR==" gives
    // 0x4D1000 and is refused below, so each byte string has a single accepted encoding.
    std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Unused bits of a padded group must be zero.
    if ((pad == 2 && (group & 0xFFFF)) || (pad == 1 && (group & 0xFF))) {
      valid = false;
      return 0;
    }
    *o++ = static_cast<char>((group >> 16) & 0xFF);
    if (pad < 2) *o++ = static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) *o++ = static_cast<char>(group & 0xFF);
    return static_cast<std::size_t>(o - start);
  });
  if (!valid) return std::nullopt;
  return out;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus but no plus, which is why the plus is removed by hand; without this
    // test "+-5" would read as -5.
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end must be reached, or "12x" would read as 12; a value beyond 64 bits is reported through
  // ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace vqx::core
