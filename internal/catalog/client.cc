/*
 * Fetches the signed runtime catalog and opens other downloads from the same origin. fetch picks
 * the catalog path and calls request, which checks the origin and path before any connection is
 * made and then opens the GET through openWithoutRedirects. The body is read up to a fixed bound
 * and handed to verify with the key and the current time, so nothing unverified is returned. The
 * origin and redirect helpers take their error texts from the caller, so that other signed
 * downloads can share them.
 */
#include "internal/catalog/client.h"

#include <optional>

#include <fmt/core.h>

#include "internal/core/failf.h"
#include "internal/core/text.h"
#include "internal/http/url.h"
#include "vqx/build_info.h"

namespace vqx::catalog {
namespace {

constexpr DownloadTexts kCatalogTexts{.invalidOrigin = "invalid VQX download origin",
                                      .needsHTTPS = "VQX downloads require HTTPS",
                                      .server = "VQX download server"};

// Safe paths may hold spaces and other bytes a request line cannot carry;
// they travel percent-encoded. Safe paths hold no "%", so this is exact.
std::string escapePath(std::string_view path) {
  // "/" is kept so that path separators survive. A space becomes %20, and a character of several
  // bytes is escaped byte by byte, so "é" in UTF-8 becomes %C3%A9.
  static constexpr std::string_view kKeep = "-._~/!$&'()*+,;=@";
  std::string out;
  for (char c : path) {
    // A plain char may be signed, and a byte above 127 would then be formatted as a negative
    // number.
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// True when no Content-Encoding header is present or each one is empty or "identity". A value is
// compared whole, so "identity, gzip" is refused.
bool identityEncoding(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (core::toLower(name) != "content-encoding") continue;
    std::string v = core::toLower(core::trimSpace(value));
    if (!v.empty() && v != "identity") return false;
  }
  return true;
}

}  // namespace

Result<std::string> downloadOrigin(std::string_view base, const DownloadTexts& texts) {
  auto sep = base.find("://");
  if (sep == std::string_view::npos) return core::fail(std::string(texts.invalidOrigin));
  std::string scheme = core::toLower(base.substr(0, sep));
  // Judge the form first with a scheme the URL reader accepts, so that an
  // otherwise valid origin of another scheme is told that HTTPS is needed.
  bool known = scheme == "http" || scheme == "https";
  auto url = http::parseUrl((known ? scheme : std::string("https")) + std::string(base.substr(sep)));
  if (!url || url->hasUserinfo || url->hasQuery || url->hasFragment || (url->path != "" && url->path != "/")) {
    return core::fail(std::string(texts.invalidOrigin));
  }
  if (scheme == "https" || (scheme == "http" && http::isLoopbackLiteral(url->host))) {
    url->scheme = scheme;
    return url->origin();
  }
  return core::fail(std::string(texts.needsHTTPS));
}

Result<http::Stream> openWithoutRedirects(const core::Context& ctx, const http::Client* client,
                                          const http::Request& request, const DownloadTexts& texts) {
  // Holds the adjusted copy when one is needed. It is destroyed on return while the stream goes on
  // to the caller, so a stream must not depend on the client that opened it.
  std::optional<http::Client> noRedirects;
  if (!client || client->options().maxRedirects != 0) {
    http::Options options = client ? client->options() : downloadHTTPClient().options();
    options.maxRedirects = 0;
    noRedirects.emplace(std::move(options));
    client = &*noRedirects;
  }
  auto stream = client->open(ctx, request);
  if (!stream) return std::unexpected(stream.error());
  // A redirect arrives here as an ordinary status, such as 302, and fails like the rest.
  if (stream->status() != 200) {
    int status = stream->status();
    stream->close();
    return core::failf("{} returned HTTP {}", texts.server, status);
  }
  return stream;
}

Result<http::Stream> Client::request(const core::Context& ctx, std::string_view path) const {
  auto origin = downloadOrigin(baseURL, kCatalogTexts);
  if (!origin) return std::unexpected(origin.error());
  if (!safePath(path)) return core::fail("invalid download path");

  http::Request req;
  req.method = "GET";
  req.url = *origin + "/" + escapePath(path);
  // Asks for an unencoded body, because callers use the bytes as they arrive. A server may ignore
  // the request, so the response headers are checked below.
  req.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept-Encoding", "identity"}};

  // The download server never sends a redirect.
  auto stream = openWithoutRedirects(ctx, httpClient ? &*httpClient : nullptr, req, kCatalogTexts);
  if (!stream) return stream;
  if (!identityEncoding(stream->headers())) {
    stream->close();
    return core::fail("unexpected encoded download");
  }
  return stream;
}

Result<Manifest> Client::fetch(const core::Context& ctx, bool preview) const {
  auto stream = request(ctx, preview ? kPreviewCatalogPath : kStableCatalogPath);
  if (!stream) return std::unexpected(stream.error());
  // A declared length over the limit is refused before any of the body is read. The header may be
  // absent, so the loop below keeps its own bound.
  if (auto declared = stream->contentLength(); declared && *declared > kMaxDocumentBytes) {
    stream->close();
    return core::fail("Linux catalog exceeds its download limit");
  }
  // One byte past the document limit is read, so that an over-long body
  // reaches verification and is refused there for its size.
  constexpr std::size_t kCap = kMaxDocumentBytes + 1;
  std::string document;
  std::string chunk(128 * 1024, '\0');
  while (document.size() < kCap) {
    // The read size shrinks to the room left, so the document cannot grow past kCap.
    auto n = stream->read(chunk.data(), std::min(chunk.size(), kCap - document.size()));
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    document.append(chunk.data(), *n);
  }
  stream->close();
  auto k = key();
  if (!k) return std::unexpected(k.error());
  return verify(std::move(document), *k, now(), true);
}

Clock::time_point Client::now() const { return clock ? clock() : Clock::now(); }

// A detected host is not stored, so each call without fixedHost detects again.
Result<catalog::Host> Client::host() const {
  if (fixedHost) return *fixedHost;
  return detectHost();
}

// Checks the length only. The empty key that defaultClient leaves after a failed decode is
// reported here.
Result<std::string> Client::key() const {
  if (publicKey.size() != kPublicKeyBytes) return core::fail("VQX's catalog signing key is invalid");
  return publicKey;
}

http::Client downloadHTTPClient() {
  http::Options options;
  options.timeout = kDownloadTimeout;
  return http::Client(std::move(options));
}

Client defaultClient() {
  Client c;
  c.baseURL = build::kDownloadOrigin;
  // A decoding failure becomes an empty key, so building a client cannot fail and the error
  // appears when the key is first needed.
  c.publicKey = core::base64Decode(build::kCatalogPublicKey).value_or("");
  c.httpClient = downloadHTTPClient();
  c.clock = [] { return Clock::now(); };
  return c;
}

}  // namespace vqx::catalog
