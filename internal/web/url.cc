/*
 * Splits an absolute URL by cutting pieces off a shrinking view: fragment, scheme, query, path,
 * user part, then host and port. Each cut relies on the ones before it, so the order matters.
 * User, query and fragment are flagged but their text is dropped, which is enough for a caller
 * that refuses them.
 */
#include "internal/web/url.h"

#include "internal/core/text.h"

namespace vqx::web {

std::optional<URL> parseURL(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  URL url;
  // Cut first, so that a "?" or "/" behind the "#" is not taken for a query or a path.
  if (auto hash = text.find('#'); hash != text.npos) {
    url.hasFragment = true;
    text = text.substr(0, hash);
  }
  std::size_t colon = text.find(':');
  if (colon == text.npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; i++) {
    char c = text[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return std::nullopt;
  }
  url.scheme = core::toLower(text.substr(0, colon));
  text = text.substr(colon + 1);
  if (auto q = text.find('?'); q != text.npos) {
    url.hasQuery = true;
    text = text.substr(0, q);
  }
  if (!text.starts_with("//")) return std::nullopt;
  text = text.substr(2);
  std::size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  url.path = slash == text.npos ? "" : std::string(text.substr(slash));
  if (auto at = authority.rfind('@'); at != authority.npos) {
    url.hasUser = true;
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == authority.npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      url.hasPort = true;
      port = rest.substr(1);
    }
  } else {
    auto c = authority.rfind(':');
    url.host = std::string(authority.substr(0, c));
    if (c != authority.npos) {
      url.hasPort = true;
      port = authority.substr(c + 1);
    }
    if (url.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  url.port = std::string(port);
  return url;
}

}  // namespace vqx::web
