/*
 * Checks the settings of an S3 destination and loads its credentials from a JSON file. validate()
 * tests endpoint, bucket with region, then prefix, and reports the first failure; it looks at the
 * text alone and contacts nothing. readCredentials() returns a complete set or an error, with
 * fixed messages for bad contents so that no value from the file ends up in them.
 */
#include "internal/backupplan/destination.h"

#include <nlohmann/json.hpp>

#include "internal/backupplan/portable.h"
#include "internal/backupplan/private_files.h"
#include "internal/core/text.h"
#include "internal/http/url.h"

namespace vqx::backupplan {

namespace {

// The length test comes first because front() and back() need a non-empty name. "a..b" and
// "My-bucket" are refused, "my-bucket.1" passes.
bool validBucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63 || b.find("..") != std::string_view::npos) return false;
  auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerDigit(b.front()) || !lowerDigit(b.back())) return false;
  for (char c : b)
    if (!lowerDigit(c) && c != '.' && c != '-') return false;
  return true;
}

// Regions are not matched against a list, so "auto" passes.
bool validRegion(std::string_view r) {
  if (r.empty() || r.size() > 64) return false;
  return r.find_first_of(std::string_view("/\r\n\t ", 5)) == std::string_view::npos;
}

bool validEndpoint(std::string_view e) {
  // The scheme may be written in any case; the parser wants it lower-case.
  std::string text(e);
  auto colon = text.find("://");
  if (colon == std::string::npos || core::toLower(text.substr(0, colon)) != "https") return false;
  text = "https" + text.substr(colon);
  auto url = http::parseUrl(text);
  if (!url) return false;
  return url->scheme == "https" && !url->host.empty() && !url->hasUserinfo && !url->hasQuery && !url->hasFragment &&
         (url->path.empty() || url->path == "/");
}

}  // namespace

bool validPrefix(std::string_view p) {
  if (p.empty() || p.size() > 512) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(p.front())) return false;
  for (char c : p)
    if (!alnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
  if (p.find("//") != std::string_view::npos || p.back() == '/') return false;
  // "a/../b" passes every test above, so archiveName decides on it.
  return archiveName(p);
}

Status Destination::validate() const {
  if (!validEndpoint(endpoint))
    return core::fail("S3 endpoint must be an HTTPS origin without credentials, a path, query or fragment");
  if (!validBucket(bucket) || !validRegion(region))
    return core::fail("invalid S3 bucket or signing region; use region auto for Cloudflare R2");
  if (!validPrefix(prefix))
    return core::fail("choose a relative object prefix using letters, numbers, periods, underscores, slashes or hyphens");
  return {};
}

Result<Credentials> readCredentials(const std::string& path) {
  auto text = readPrivate(path, kCredentialFileLimit);
  if (!text) return std::unexpected(text.error());
  auto value = core::parseJSON(*text, {.maxBytes = kCredentialFileLimit, .maxDepth = 4, .rejectDuplicateKeys = true});
  const auto invalidFile = [] { return core::fail("invalid S3 credential file"); };
  if (!value || !value->is_object()) return invalidFile();
  if (!onlyKeys(*value, {"accessKeyId", "secretAccessKey", "sessionToken"})) return invalidFile();
  Credentials c;
  for (auto [key, field] : {std::pair{"accessKeyId", &c.accessKeyId}, std::pair{"secretAccessKey", &c.secretAccessKey},
                            std::pair{"sessionToken", &c.sessionToken}}) {
    // An absent key leaves its field empty. The length limits below then refuse a missing
    // accessKeyId or secretAccessKey, while sessionToken may be left out.
    if (!value->contains(key)) continue;
    const auto& v = (*value)[key];
    if (!v.is_string()) return invalidFile();
    *field = v.get<std::string>();
  }
  // JSON escapes can put line breaks and NUL into a string. The explicit length 3 keeps NUL in the
  // set, where a plain C string would end before it.
  auto clean = [](const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; };
  bool ok = c.accessKeyId.size() >= 3 && c.accessKeyId.size() <= 256 && c.secretAccessKey.size() >= 8 &&
            c.secretAccessKey.size() <= 4096 && c.sessionToken.size() <= 8192 && clean(c.accessKeyId) &&
            clean(c.secretAccessKey) && clean(c.sessionToken);
  if (!ok) return core::fail("invalid S3 credentials");
  return c;
}

}  // namespace vqx::backupplan
