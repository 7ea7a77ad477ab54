/*
 * Turns text into checked http or https URLs, writes them back as text, and resolves redirect
 * references against a base URL. parseUrl checks the bytes of the whole text, then the scheme,
 * cuts out the authority for parseAuthority and gives the remainder to splitTail. resolveReference
 * sends a reference that names its own authority back through parseUrl; for others it keeps the
 * base's authority and joins the paths. The Url methods rely on the form the parser leaves behind,
 * such as a host without brackets and a port that is a checked number.
 */
#include "internal/http/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/core/failf.h"
#include "internal/core/text.h"

namespace vqx::http {
namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

core::Error invalid(std::string_view text) {
  return core::Error{"invalid URL " + core::quote(text), 0};
}

// Drops "." and ".." segments of an absolute path the way a browser does.
std::string removeDotSegments(std::string_view path) {
  // Index 0 is the text before the leading slash, so the walk starts at 1. "/dir/../up/./x" pushes
  // dir, pops it, pushes up, skips the dot and pushes x, giving "/up/x".
  std::vector<std::string> out;
  auto parts = core::split(path, '/');
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    bool last = i + 1 == parts.size();
    if (p == ".") {
      // A final dot segment leaves an empty one behind so that the trailing slash survives: "/a/."
      // becomes "/a/".
      if (last) out.emplace_back();
    } else if (p == "..") {
      // Above the root there is nothing to pop, so extra ".." segments are dropped and "/../top"
      // becomes "/top".
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(p);
    }
  }
  std::string result;
  for (const auto& p : out) result += "/" + p;
  return result.empty() ? "/" : result;
}

// Splits "path?query#fragment" into the URL's fields.
void splitTail(std::string_view rest, Url& u) {
  // The fragment must be cut off first, because a "?" after "#" belongs to it: "/p?a=1#x?y" has
  // the query "a=1" and the fragment "x?y".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
}

bool validBytes(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f;
  });
}

bool parseAuthority(std::string_view authority, Url& u) {
  // The last "@" ends the userinfo, so "a@b@c" has the host "c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUserinfo = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view hostPart = authority;
  std::string_view portPart;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    hostPart = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      hasPort = true;
      portPart = after.substr(1);
    }
    in6_addr a6;
    if (::inet_pton(AF_INET6, std::string(hostPart).c_str(), &a6) != 1) return false;
  } else {
    // The first colon ends the host. A second one lands in the port text, where the number check
    // refuses it.
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      hasPort = true;
      portPart = authority.substr(colon + 1);
      hostPart = authority.substr(0, colon);
    }
    if (!std::all_of(hostPart.begin(), hostPart.end(), isHostNameChar)) return false;
  }
  if (hostPart.empty()) return false;
  if (hasPort) {
    int port = 0;
    auto [end, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), port);
    // from_chars stops at the first character that is not a digit, so the end must be compared
    // too: "8x" reads as 8 but leaves "x" over.
    if (portPart.empty() || ec != std::errc() || end != portPart.data() + portPart.size() ||
        port < 1 || port > 65535)
      return false;
    u.port = std::string(portPart);
  }
  u.host = std::string(hostPart);
  return true;
}

}  // namespace

int Url::effectivePort() const {
  // stoi cannot fail on a port that parseAuthority accepted; a port filled in by hand with other
  // text would throw.
  if (!port.empty()) return std::stoi(port);
  return scheme == "https" ? 443 : 80;
}

std::string Url::authority() const {
  // A colon in the host can only come from an IPv6 literal, since isHostNameChar refuses it in
  // names.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string Url::target() const {
  std::string t = path.empty() ? "/" : path;
  if (hasQuery) t += "?" + query;
  return t;
}

std::string Url::origin() const { return scheme + "://" + authority(); }

std::string Url::str() const {
  std::string s = scheme + "://";
  if (hasUserinfo) s += userinfo + "@";
  s += authority() + path;
  if (hasQuery) s += "?" + query;
  if (hasFragment) s += "#" + fragment;
  return s;
}

Result<Url> parseUrl(std::string_view text) {
  if (!validBytes(text)) return std::unexpected(invalid(text));
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(invalid(text));
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return std::unexpected(invalid(text));
  }
  Url u;
  u.scheme = core::toLower(text.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https") {
    return core::failf("unsupported URL scheme {}", core::quote(u.scheme));
  }
  std::string_view rest = text.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (!parseAuthority(authority, u)) return std::unexpected(invalid(text));
  // substr would throw for npos, so a URL that ends with its authority passes an empty tail.
  splitTail(end == std::string_view::npos ? std::string_view() : rest.substr(end), u);
  return u;
}

Result<Url> resolveReference(const Url& base, std::string_view ref) {
  if (!validBytes(ref) || ref.empty()) return std::unexpected(invalid(ref));
  if (ref.find("://") != std::string_view::npos && ref.find("://") < ref.find_first_of("/?#")) {
    return parseUrl(ref);
  }
  if (ref.starts_with("//")) return parseUrl(base.scheme + ":" + std::string(ref));
  Url u = base;
  u.hasQuery = u.hasFragment = false;
  u.query.clear();
  u.fragment.clear();
  std::string_view pathPart = ref.substr(0, std::min(ref.find_first_of("?#"), ref.size()));
  Url tail;
  splitTail(ref, tail);
  // "?only" keeps the base path but replaces the query; "#x" keeps both path and query.
  if (pathPart.empty()) {
    tail.path = base.path;
    if (!tail.hasQuery) {
      tail.hasQuery = base.hasQuery;
      tail.query = base.query;
    }
  } else if (pathPart.front() != '/') {
    // The directory runs through the last slash: "/dir/page" gives "/dir/", and "rel" becomes
    // "/dir/rel". An empty base path has no slash, so rfind's npos plus one wraps to 0 and dir is
    // empty.
    std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    tail.path = dir + tail.path;
  }
  u.path = removeDotSegments(tail.path);
  u.hasQuery = tail.hasQuery;
  u.query = tail.query;
  u.hasFragment = tail.hasFragment;
  u.fragment = tail.fragment;
  return u;
}

bool isLoopbackLiteral(std::string_view host) {
  std::string h(host);
  in_addr a4;
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    return std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
  }
  return false;
}

}  // namespace vqx::http
