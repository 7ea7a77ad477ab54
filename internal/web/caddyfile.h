// The router's configuration: the Caddyfile rendered from a web state and the
// correction applied to the JSON the router's adapter makes of it.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/web/site.h"

namespace vqx::web {

// The Caddyfile for the data root's web state: the global options block,
// then per enabled site in list order its block and its share listener's. Validates the state first
// and returns that error unchanged. Every line inside a block begins with
// exactly one space.
Result<std::string> render(const std::string& dataRoot, const State& state);

// Appends the handler lines of one site: the local-only guard, the private
// and artifact refusals, then the kind's own lines. Also used by the private
// health router. On a share listener the upstream gets the client's
// X-Forwarded-Host, -Proto and -Port instead of the router's own values;
// elsewhere the listener's port and no Forwarded header. On both, a
// visitor's header whose name holds anything but letters, digits and
// hyphens (X_Forwarded_For, X.Forwarded.Proto, X_Note) is dropped.
void renderSiteHandlers(std::string& out, const Site& site, bool shareListener = false);

// The router's socket for the data root's share proxies to reach a site
// through (one for TLS sites, one for sites whose tls is "off"). It lies in
// the private run directory, so only the account can connect. Its path is
// at most five bytes longer than the admin socket's, which setup keeps at
// 100 bytes: within the 107 of a socket address.
std::string shareSocket(const std::string& dataRoot, const Site& site);

// Re-serialises the adapter's JSON with two-space indentation, object keys in
// byte order and no final newline, setting apps.tls.automation.renew_interval
// (creating the objects) when the state has a renewal interval. Fails only
// when the input is not one JSON object.
Result<std::string> adjustJSON(std::string_view adapted, const State& state);

}  // namespace vqx::web
