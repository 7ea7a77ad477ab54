// A strict reader of absolute URLs, for the addresses a web state stores
// (the ACME directory, proxy upstreams).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vqx::web {

struct URL {
  std::string scheme;  // lower-cased
  bool hasUser = false;
  std::string host;  // without brackets or port
  bool hasPort = false;
  std::string port;  // digits only
  std::string path;
  bool hasQuery = false;     // a "?" was present, even with nothing after it
  bool hasFragment = false;  // a "#" was present
};

// Reads scheme://[user@]host[:port][path][?query][#fragment]. Nothing: not a
// URL of that form (no scheme or authority, control bytes or spaces, a
// malformed bracketed host, a port that is not all digits).
std::optional<URL> parseURL(std::string_view text);

}  // namespace vqx::web
