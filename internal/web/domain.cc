// Host-name rules for the names a site answers to. They are written bare on
// the router's address lines, so only what Domain accepts may reach them.
#include <arpa/inet.h>

#include "internal/core/text.h"
#include "internal/web/site.h"

namespace vqx::web {

namespace {

// IPv4 or IPv6 literal, an IPv6 zone ("fe80::1%eth0") included.
bool isIPLiteral(const std::string& text) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return true;
  std::string address = text.substr(0, text.find('%'));
  return ::inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

// ^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$
bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(label.front()) || !alnum(label.back())) return false;
  for (char c : label) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

Result<std::string> domain(std::string_view name) {
  std::string lower = core::toLower(name);
  if (lower.size() > 253 || isIPLiteral(lower) || core::trimSpace(lower) != lower) {
    return core::fail("use a DNS hostname, without a scheme, path, port or wildcard");
  }
  auto labels = core::split(lower, '.');
  if (labels.size() < 2 && lower != "localhost") {
    return core::fail("use a complete DNS hostname such as app.example.com");
  }
  for (const auto& label : labels) {
    if (!isLabel(label)) return core::fail("invalid hostname; use ASCII or an IDNA punycode hostname");
  }
  return lower;
}

bool localDomain(std::string_view name) {
  if (name == "localhost") return true;
  for (std::string_view suffix : {".localhost", ".test", ".internal", ".local", ".home.arpa"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace vqx::web
