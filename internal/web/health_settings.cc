// The health-check settings of a site, shared by the site model, the health
// options of the command line and the deployment health gate.
#include "internal/web/site.h"

#include <optional>
#include <string_view>

#include "internal/core/text.h"

namespace vqx::web {

namespace {

// The path of a request target, percent-decoded; nullopt when the text does
// not read as a plain request path (control bytes or a broken escape).
std::optional<std::string> decodeRequestPath(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); i++) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c != '%') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = core::hexDigit(raw[i + 1]), lo = core::hexDigit(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

Status validateHealth(const Site& site) {
  const std::string& path = site.healthPath;
  if (path.empty()) {
    if (site.healthStatus != 0 || site.healthTimeout != 0) {
      return core::fail("health status and timeout require a health path");
    }
    return {};
  }
  const char* notLocal = "health path must be an absolute local path without a query, fragment or URL";
  if (path.size() > 2048 || path[0] != '/' || path.starts_with("//") ||
      path.find_first_of(std::string_view("?#\\\0\r\n", 6)) != std::string::npos) {
    return core::fail(notLocal);
  }
  auto decoded = decodeRequestPath(path);
  if (!decoded) return core::fail(notLocal);
  for (char ch : *decoded) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '\\') return core::fail("health path contains an invalid character");
  }
  if (site.healthStatus != 0 && (site.healthStatus < 200 || site.healthStatus > 299)) {
    return core::fail("health status must be a successful HTTP status from 200 to 299");
  }
  if (site.healthTimeout != 0 && (site.healthTimeout < 1 || site.healthTimeout > 120)) {
    return core::fail("health timeout must be between 1 and 120 seconds");
  }
  return {};
}

}  // namespace vqx::web
