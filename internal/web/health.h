// The deployment health gate: one site checked through a private,
// throw-away router that serves only it on a private Unix socket, so the
// live router and its ports are never touched. The operations below are the
// check's own steps, declared for the manager's checks and their tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/web/site.h"

namespace vqx::web {

// The outcome of one check. expectedStatus and receivedStatus are left out
// of the JSON form when 0.
struct HealthResult {
  std::string domain;
  bool configured = false;  // the site has a health path
  bool healthy = false;     // the expected status arrived
  int expectedStatus = 0;   // healthStatus or 200; 0 without a path
  int receivedStatus = 0;   // the last status received; 0 when none arrived
  std::chrono::system_clock::time_point checkedAt;
};

// domain, configured, healthy, expectedStatus, receivedStatus, checkedAt
// (UTC, RFC 3339 with fractional seconds), in that order.
core::Json toJson(const HealthResult& result);

// UTC, RFC 3339 with the fraction of a second when it is not zero.
std::string fractionalUTC(std::chrono::system_clock::time_point t);

// The URL a health request is sent to: the scheme, the site's domain and
// its health path, with every byte a request line cannot carry (space,
// control bytes, bytes beyond ASCII) percent-encoded; the path's own
// escapes stay as written.
std::string healthURL(const Site& site, bool tls);

// A check's result with its failure; the result is filled either way.
struct HealthCheck {
  HealthResult result;
  Status status;
};

// Writes cert.pem and key.pem (a new P-256 key, SEC 1) of a self-signed
// certificate for the domain alone, valid from a minute ago for ten
// minutes, into the private directory; returns the certificate as PEM, the
// only root the check then trusts.
Result<std::string> healthCertificate(const std::string& directory, const std::string& domain);

// Rewrites the adapted one-site configuration for the private router: its
// one server listens only on <socket>|0600 over HTTP/1.1, with no admin
// endpoint, logs, storage or other applications; with TLS, it serves the
// directory's certificate files.
Result<std::string> healthConfiguration(std::string_view adapted, const std::string& directory,
                                        const std::string& socket, bool tls);

// The time the private router gets to end after SIGTERM before SIGKILL.
inline constexpr std::chrono::seconds kHealthRouterStopGrace{3};

}  // namespace vqx::web
