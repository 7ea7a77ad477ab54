// How the program itself reaches a site as the router serves it (health
// probes, share proxies), and how it starts children that must die with it.
#pragma once

#include <string>

#include "internal/core/error.h"
#include "internal/core/process.h"
#include "internal/core/processes.h"
#include "internal/http/client.h"
#include "internal/web/site.h"

namespace vqx::web {

// A client that sends every request to the router on 127.0.0.1 (port 443,
// or 80 for a site whose tls is "off"), whatever host the URL names, and
// verifies the certificate for the site's domain against the system's
// authorities plus the site's own: the local authority for a "local" site,
// the state's acmeRoot otherwise (loaded for "off" sites too). Callers
// address requests to the site's own host name. The client and its copies
// share up to 64 idle connections (32 per host), each kept for at most 60
// seconds, and are safe for concurrent requests. Fails with "the site's
// trusted certificate authority is unavailable" when that file fails the
// owned-path check, and "the site's certificate authority could not be
// verified" when it cannot be read, exceeds 1 MiB or holds no certificate.
Result<http::Client> shareOriginTransport(const std::string& dataRoot, const State& state, const Site& site);

// shareOriginTransport for a share proxy: the same verification, but
// connected to the router's share socket for the site (shareSocket), where
// the router passes the proxy's X-Forwarded-Host, -Proto and -Port on to
// the site. While no such socket exists (a router configuration staged
// before share listeners existed), the public port as above.
Result<http::Client> shareProxyTransport(const std::string& dataRoot, const State& state, const Site& site);

// Starts a child that gets SIGTERM when this process ends, whatever thread
// asks: the start happens on one thread that lives as long as the process.
// The command's own session, group and parent-death settings are replaced.
// The caller owns the child: it signals, waits for and reaps it on any
// thread.
Result<core::Child> startHealthRouter(core::SpawnOptions command);

}  // namespace vqx::web
