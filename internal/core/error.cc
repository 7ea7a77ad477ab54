/*
 * Turns errno values and causes into messages: the reason from errnoText goes last, and wrap and
 * join add only text around it.
 */
#include "internal/core/error.h"

#include <cctype>
#include <cstring>
#include <fmt/core.h>

namespace vqx::core {

std::string errnoText(int err) {
  char buf[256];
  // This strerror_r returns the text's address, which need not be buf, so only the returned
  // pointer is read.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  // A second capital marks an abbreviation, which keeps its case.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error{fmt::format("{} {}: {}", op, path, errnoText(err)), err};
}

Error sysError(std::string_view context, int err) {
  return Error{fmt::format("{}: {}", context, errnoText(err)), err};
}

Error wrap(std::string_view context, const Error& cause) {
  return Error{fmt::format("{}: {}", context, cause.message), cause.code, cause.kind};
}

// Only the first error's code and kind survive.
Error join(const Error& first, const Error& second) {
  return Error{first.message + "\n" + second.message, first.code, first.kind};
}

}  // namespace vqx::core
