// The texts of the systemd units the web part writes: a site's worker (a
// user unit that starts this program in its site worker mode) and the
// router (a system unit that starts the router package as the account).
#pragma once

#include <string>

#include "internal/catalog/manifest.h"
#include "internal/core/error.h"
#include "internal/web/site.h"

namespace vqx::web {

// vqx-site-<worker>.service.
std::string workerUnit(const std::string& worker);

// The worker unit of a PHP or Node site. The executable is quoted for
// /usr/bin/env, so a "%" or "$" in its path reaches env literally; the data
// root in the header stays raw. Fails with "runtime lacks php-fpm" (or
// node) when the package does not name the program the worker becomes.
Result<std::string> workerBytes(const std::string& dataRoot, const std::string& generation,
                                const std::string& executable, const Site& site, const catalog::Package& package);

// The router's system unit: the package's caddy run as the numeric uid and
// gid with CAP_NET_BIND_SERVICE, loading <data root>/web/current/caddy.json.
// Fails with "authenticated package lacks Caddy" when the package does not
// name it.
Result<std::string> routerBytes(const std::string& dataRoot, const std::string& caddyDir, const std::string& uid,
                                const std::string& gid, const catalog::Package& package, const std::string& home);

}  // namespace vqx::web
