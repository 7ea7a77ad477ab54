// The share worker's parts: the local proxy in front of the site, the
// readiness signs of the connector, and the worker itself with the values a
// test may replace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/http/client.h"
#include "internal/web/site.h"

namespace vqx::sharing {

struct Shares;

// Serves every request of one accepted connection, then returns; the caller
// closes the descriptor.
using ShareHandler = std::function<void(int connection)>;

// The proxy: the Host must equal the private host value and the public host
// name must be known, else 404; CONNECT and absolute-form targets get 400;
// everything else goes to the site through the transport, with the client's
// forwarding headers replaced by the public side's, and the site's
// Location and Set-Cookie rewritten to the public host name. ctx ends every
// exchange with the site.
ShareHandler shareProxy(const std::string& privateHost, std::function<std::string()> publicHost,
                        http::Client transport, const web::Site& site, core::Context ctx);

// A Location that names the site's own domain (any scheme of http and
// https, no port or port 80 or 443, no user information) moved to
// https://<public host> with the same path, query and fragment; any other
// location unchanged.
std::string rewriteShareLocation(std::string_view location, const std::string& siteDomain,
                                 const std::string& publicHost);
// A Set-Cookie value parsed and written again in standard form, its domain
// the public host name when it was the site's; nullopt when it cannot be
// parsed.
std::optional<std::string> rewriteShareCookie(std::string_view header, const std::string& siteDomain,
                                              const std::string& publicHost);

// Visitors' connections the proxy serves at once.
inline constexpr std::size_t kShareProxyConnections = 256;

// Accepts connections on a listening socket, one thread each, until stop();
// then closes the connections still open and waits for their threads. A
// connection past maxConnections, or one no thread can be started for, is
// answered 503 and closed.
class ShareProxyServer {
 public:
  explicit ShareProxyServer(std::size_t maxConnections = kShareProxyConnections);
  Status serve(int listener, const ShareHandler& handler);
  void stop();

 private:
  core::UniqueFd stop_;
  std::size_t maxConnections_;
};

// A HEAD of the site's "/" within 12 seconds through the transport: any
// answer at all shows the site reachable over a verified connection.
Status checkShareOrigin(const core::Context& ctx, const http::Client& transport, const web::Site& site);

// True when the process owns the listening IPv4 socket of 127.0.0.1:port.
bool shareMetricsOwned(pid_t pid, int port);

// The quick host name a connector output line announces: the first
// "https://" followed by a name of the quick form and then a character
// outside the name, or the line's end; empty when there is none.
std::string quickHostInLine(std::string_view line);

// What the worker builds its transport with; tests reach a site of their own.
using ShareTransport = std::function<Result<http::Client>(const std::string& dataRoot, const web::State& state,
                                                          const web::Site& site)>;

struct ShareWorkerSettings {
  ShareTransport transport;  // empty: shareProxyTransport
  std::chrono::milliseconds tick{2000};
};

// runShareWorker with shares of the caller's (over a manager whose Load was
// replaced, for instance) and these settings.
Status runShareWorker(const core::Context& ctx, const Shares& shares, const std::string& shareID,
                      const ShareWorkerSettings& settings = {});

}  // namespace vqx::sharing
