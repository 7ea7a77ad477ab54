// A strict reader of absolute URLs, for the addresses a web state stores
// (the ACME directory, proxy upstreams).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vqx::web {

struct URL {
  std::string Scheme;  // lower-cased
  bool HasUser = false;
  std::string Host;  // without brackets or port
  bool HasPort = false;
  std::string Port;  // digits only
  std::string Path;
  bool HasQuery = false;     // a "?" was present, even with nothing after it
  bool HasFragment = false;  // a "#" was present
};

// Reads scheme://[user@]host[:port][path][?query][#fragment]. Nothing: not a
// URL of that form (no scheme or authority, control bytes or spaces, a
// malformed bracketed host, a port that is not all digits).
std::optional<URL> parseURL(std::string_view text);

}  // namespace vqx::web
