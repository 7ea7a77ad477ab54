/*
 * Computes an AWS Signature Version 4 for one HTTP request and stores it in the request's headers.
 * signServiceS3 hashes the body, joins method, path, sorted query and three headers into a
 * canonical text, and signs that text's hash with a key derived from the secret, day, region and
 * service. The time stamp and body hash go both into headers and into the signed text, so method,
 * URL, body and these headers must stay unchanged afterwards.
 */
#include "internal/control/service_s3_sign.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "internal/catalog/sha256.h"
#include "internal/core/text.h"
#include "internal/http/url.h"

namespace vqx::control {
namespace {

constexpr std::string_view kAccessKey = "vqx";
// The region, service and closing word here are repeated in the key derivation of signServiceS3;
// the two must change together.
constexpr std::string_view kScopeTail = "/us-east-1/s3/aws4_request";
constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";

void setHeader(http::Headers& headers, std::string_view name, std::string value) {
  // Names match in any case, so an existing "x-amz-date" is removed and not sent beside
  // "X-Amz-Date".
  std::erase_if(headers, [&](const auto& h) { return core::toLower(h.first) == core::toLower(name); });
  headers.emplace_back(std::string(name), std::move(value));
}

// Form decoding of one query name or value: "+" is a blank, "%XX" a byte;
// a malformed escape stays as written.
std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && core::hexDigit(s[i + 1]) >= 0 && core::hexDigit(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte for "/".
      out += static_cast<char>(core::hexDigit(s[i + 1]) * 16 + core::hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Signature Version 4's encoding: unreserved characters as they are, every
// other byte as %XX with upper-case digits ("%20" for a blank).
std::string awsEncode(std::string_view s) { return core::percentEncode(s, "-._~"); }

// Decodes and encodes again so that different spellings of a query sign alike: "b=2&a=x+y&c"
// becomes "a=x%20y&b=2&c=". A name without "=" gets an empty value, and sorting follows the
// encoded text, by name and then by value.
std::string canonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& part : core::split(query, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string name = part.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
    pairs.emplace_back(awsEncode(formDecode(name)), awsEncode(formDecode(value)));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) out += (out.empty() ? "" : "&") + name + "=" + value;
  return out;
}

std::string payloadHash(const http::Request& request) {
  if (!request.source) {
    return catalog::sha256Hex(std::string_view(request.body).substr(0, kServiceS3PayloadLimit));
  }
  catalog::Sha256 hash;
  if (request.source->open) {
    if (auto reader = request.source->open(); reader && *reader) {
      std::string buf(64 << 10, '\0');
      std::size_t total = 0;
      while (total < kServiceS3PayloadLimit) {
        // The last read is shortened so that no byte past the limit is hashed.
        auto n = (*reader)->read(buf.data(), std::min(buf.size(), kServiceS3PayloadLimit - total));
        if (!n || *n == 0) break;
        hash.update(buf.data(), *n);
        total += *n;
      }
    }
  }
  return hash.hex();
}

}  // namespace

void signServiceS3(http::Request& request, std::string_view secretKey, std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stampBuf[32];
  std::strftime(stampBuf, sizeof stampBuf, "%Y%m%dT%H%M%SZ", &utc);
  const std::string stamp = stampBuf;
  // The stamp looks like 20260102T030405Z; taking the day from it keeps the scope and the date
  // header in agreement.
  const std::string date = stamp.substr(0, 8);
  const std::string hash = payloadHash(request);
  setHeader(request.headers, "X-Amz-Date", stamp);
  setHeader(request.headers, "X-Amz-Content-Sha256", hash);

  auto url = http::parseUrl(request.url);
  std::string host = url ? url->authority() : "";
  std::string path = url && !url->path.empty() ? url->path : "/";
  std::string query = url ? canonicalQuery(url->query) : "";
  // The header lines must follow the order of kSignedHeaders, and the lone line break after them
  // ends the header block.
  std::string canonical = request.method + "\n" + path + "\n" + query + "\n" + "host:" + host + "\n" +
                          "x-amz-content-sha256:" + hash + "\n" + "x-amz-date:" + stamp + "\n" + "\n" +
                          std::string(kSignedHeaders) + "\n" + hash;
  std::string scope = date + std::string(kScopeTail);
  std::string toSign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + catalog::sha256Hex(canonical);
  // Each HMAC result is the raw key of the next step, so the order matters; only the final
  // signature is turned into hex.
  std::string key = catalog::hmacSha256("AWS4" + std::string(secretKey), date);
  key = catalog::hmacSha256(key, "us-east-1");
  key = catalog::hmacSha256(key, "s3");
  key = catalog::hmacSha256(key, "aws4_request");
  setHeader(request.headers, "Authorization",
            "AWS4-HMAC-SHA256 Credential=" + std::string(kAccessKey) + "/" + scope +
                ", SignedHeaders=" + std::string(kSignedHeaders) +
                ", Signature=" + core::toHex(catalog::hmacSha256(key, toSign)));
}

}  // namespace vqx::control
