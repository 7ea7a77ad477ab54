/*
 * Checks the zone, subdomain and credentials path of a share start in a fixed order and returns
 * the error of the first rule they break. All three empty means a quick link and passes. Pairing
 * and shape come first, so the joined host name is built only from parts that already fit.
 */
#include "internal/sharing/options.h"

#include <string>

#include "internal/web/site.h"

namespace vqx::sharing {

using web::domain;
using web::localDomain;
namespace {

// ^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$
bool shareLabel(std::string_view s) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Emptiness is tested before front() and back(), which need at least one character.
  if (s.empty() || s.size() > 63 || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

// Absolute, without ".", ".." or doubled or trailing separators.
bool cleanAbsolute(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  std::size_t i = 1;
  // In "/home//a" the part between the slashes is empty, and "/a/../b" has the part "..", so both
  // fail.
  while (i <= p.size()) {
    auto next = p.find('/', i);
    if (next == std::string_view::npos) next = p.size();
    auto part = p.substr(i, next - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = next + 1;
  }
  return true;
}

}  // namespace

Status validateShareOptions(std::string_view zone, std::string_view subdomain, std::string_view credentialsFile) {
  if (zone.empty() != subdomain.empty()) return core::fail("choose an authorized --zone and a --subdomain together");
  if (!zone.empty()) {
    auto normal = domain(zone);
    if (!normal || *normal != zone || localDomain(zone) || !shareLabel(subdomain))
      return core::fail("use a complete authorized zone and a single subdomain label, without a URL");
    // Zone and label can each fit while the joined name is too long.
    if (auto host = domain(std::string(subdomain) + "." + std::string(zone)); !host)
      return std::unexpected(host.error());
  }
  if (!credentialsFile.empty() && !cleanAbsolute(credentialsFile))
    return core::fail("Cloudflare credentials require an absolute private file path");
  if (!credentialsFile.empty() && zone.empty())
    return core::fail("quick links do not need Cloudflare credentials; use share connect for custom domains");
  return core::ok();
}

}  // namespace vqx::sharing
