// Absolute http and https URLs as the HTTP client reads them. The parser is
// strict on purpose: URLs reach it from settings and from redirect answers,
// and nothing it accepts may change the request line.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vqx::http {

// The parts of an absolute URL, scheme lower-cased, everything else as
// written (the path keeps its percent escapes).
struct Url {
  std::string scheme;    // "http" or "https"
  std::string userinfo;  // text before "@" in the authority, without the "@"
  bool hasUserinfo = false;
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // decimal text; empty when the URL names none
  std::string path;      // "" or beginning with "/"
  std::string query;     // after "?", without it
  bool hasQuery = false;
  std::string fragment;  // after "#", without it
  bool hasFragment = false;

  // Port number, from the URL or the scheme's default.
  int effectivePort() const;
  // host[:port], IPv6 literals in brackets: the Host header's value.
  std::string authority() const;
  // path (or "/") and the query: the request target.
  std::string target() const;
  // scheme://authority, the origin this URL belongs to.
  std::string origin() const;
  std::string str() const;
};

// Parses an absolute http or https URL. Refused: other schemes, an empty or
// malformed host, a port outside 1-65535, spaces, control characters and
// bytes above 0x7e anywhere.
Result<Url> parseUrl(std::string_view text);

// Resolves a redirect's Location against the URL it answered: an absolute
// URL, a "//authority/path" reference or a path (absolute or relative).
Result<Url> resolveReference(const Url& base, std::string_view reference);

// True when host is a literal IP address in 127.0.0.0/8 or exactly ::1.
// Names such as "localhost" are not literals and give false.
bool isLoopbackLiteral(std::string_view host);

}  // namespace vqx::http
