// The catalog client: the one value through which the program talks to the
// download server. It fetches and verifies the signed runtime catalog and
// carries the settings that installing, loading and copying packages share.
//
// A Client holds settings only and keeps no state between calls; its methods
// may run concurrently on one value. Callers fill it in place, or start from
// defaultClient() which takes the build's settings.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/catalog/host.h"
#include "internal/catalog/manifest.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/http/client.h"

namespace vqx::catalog {

// Paths of the signed catalogs, relative to the download origin.
inline constexpr std::string_view kStableCatalogPath = "linux/v1/catalog-stable.json";
inline constexpr std::string_view kPreviewCatalogPath = "linux/v1/catalog-preview.json";
// Sent with every download; it does not follow the program's version.
inline constexpr std::string_view kUserAgent = "VQX-Linux/0.3";
// The overall limit of one download, catalog or archive.
inline constexpr std::chrono::minutes kDownloadTimeout{30};

struct Client {
  // The download origin: scheme, host and optional port; the path is empty
  // or "/". Plain http is accepted only for a literal loopback IP address.
  std::string baseURL;
  // The raw 32-byte Ed25519 key that signs catalogs.
  std::string publicKey;
  // The HTTP client each download copies (its redirect setting is always
  // replaced by "none"); absent: one with the 30-minute time limit.
  std::optional<http::Client> httpClient;
  // The clock for freshness decisions; absent: the system clock.
  std::function<Clock::time_point()> clock;
  // A fixed description of this computer; absent: detected afresh by each
  // operation that needs one.
  std::optional<catalog::Host> fixedHost;

  // One GET of a path relative to the download origin (a safe path). Returns
  // the open response of status 200 with no content encoding but identity;
  // the caller reads the body, bounded by the caller's context and the time
  // limit. Redirects are never followed: they fail like any other status.
  Result<http::Stream> request(const core::Context& ctx, std::string_view path) const;

  // Downloads the stable (or, with preview, the preview) catalog and returns
  // it verified and fresh. Nothing of a refused catalog is returned.
  Result<Manifest> fetch(const core::Context& ctx, bool preview) const;

  // The current time from clock, or the system clock.
  Clock::time_point now() const;
  // fixedHost when it is set, else this computer detected afresh.
  Result<catalog::Host> host() const;
  // publicKey when it is exactly 32 bytes, else "VQX's catalog signing key is
  // invalid".
  Result<std::string> key() const;
};

// The HTTP client downloads use unless a caller sets its own: the default
// transport with the 30-minute overall limit.
http::Client downloadHTTPClient();

// What a download of a signed document says when it fails; each caller names
// its own origin and server.
struct DownloadTexts {
  std::string_view invalidOrigin;  // an origin that is not a bare origin
  std::string_view needsHTTPS;     // plain http to anything but a loopback literal
  std::string_view server;         // "<server> returned HTTP <status>"
};

// An origin as scheme://authority: a bare origin (the path empty or "/"),
// and https unless it is a literal loopback address.
Result<std::string> downloadOrigin(std::string_view base, const DownloadTexts& texts);

// One request that follows no redirect: a redirect is the final answer, and
// following it would leave the checked origin. The client is used as it is
// when it already follows none (so its loaded trust store serves every
// request), else a copy that follows none; no client: downloadHTTPClient's
// options. Any status but 200 closes the response and fails.
Result<http::Stream> openWithoutRedirects(const core::Context& ctx, const http::Client* client,
                                          const http::Request& request, const DownloadTexts& texts);

// A client for the build's download origin and catalog key, with the
// download HTTP client and the system clock. A key that does not decode
// leaves publicKey empty, so that key() reports it.
Client defaultClient();

}  // namespace vqx::catalog
