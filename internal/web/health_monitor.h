// The website health monitor: while the daemon runs, every enabled site
// with a health path is probed through the live router once a minute, and
// the outcomes of a pass are kept in web/health/latest.json for the active
// revision. The web status turns that snapshot into each site's observation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "internal/web/site.h"

namespace vqx::http {
class Client;
}

namespace vqx::web {

struct Manager;

// One site's health record, stored in the snapshot and shown by the web
// status. A time never set is the zero time_point and is written as
// "0001-01-01T00:00:00Z".
struct SiteHealth {
  std::string domain;
  bool configured = false;
  std::string state;  // healthy, unhealthy, not-configured, pending, stopped or stale
  bool healthy = false;
  std::chrono::system_clock::time_point checkedAt{};
  std::chrono::system_clock::time_point lastHealthyAt{};
  int consecutiveFailures = 0;
  int status = 0;          // left out when 0
  int expectedStatus = 0;  // left out when 0
  std::int64_t durationMS = 0;  // left out when 0
  std::string reason;      // left out when empty
  bool stale = false;

  bool operator==(const SiteHealth&) const = default;
};

// Keys in the order of the record above.
core::Json toJson(const SiteHealth& health);

// The stored snapshot: the revision its records belong to, the records by
// site id and the site index the next pass starts at.
struct HealthSnapshot {
  std::string revision;
  std::map<std::string, SiteHealth> sites;
  int next = 0;  // left out when 0
};

core::Json toJson(const HealthSnapshot& snapshot);

// web/health/latest.json of the data root; any read or validation failure
// gives an empty snapshot.
HealthSnapshot readHealthSnapshot(const std::string& dataRoot);

// The pause between two passes of the daemon's monitor.
inline constexpr std::chrono::seconds kHealthMonitorInterval{60};

// What the status shows for a site of the given revision: "not-configured"
// without a health path, "stopped" when disabled, the stored record when it
// belongs to the revision and the site (stale, and so not healthy, when it
// has no check time or is more than 180 s old or further in the future than
// kHealthMonitorInterval), else
// "pending" and stale.
SiteHealth healthObservation(const Site& site, const HealthSnapshot& snapshot, const std::string& revision,
                             std::chrono::system_clock::time_point now);

// The probe outcomes of a failed probe.
inline constexpr std::string_view kReasonConnection = "connection-failed";
inline constexpr std::string_view kReasonTimeout = "timeout";
inline constexpr std::string_view kReasonStatus = "unexpected-status";
inline constexpr std::string_view kReasonAuthority = "certificate-authority-unavailable";

// The settings of one monitor pass; the defaults are the product's, the
// fields are seams for in-process tests.
struct MonitorSettings {
  // From the first read of the active generation to the last probe start.
  std::chrono::steady_clock::duration budget = std::chrono::seconds(50);
  // Probes running at the same time.
  int slots = 4;
  // One site's probe; empty: the manager's monitorProbe. A probe that
  // made no check (an error) leaves the site's record as it was, and the
  // next pass starts at the site.
  std::function<Result<SiteHealth>(const core::Context&, const State&, const Site&)> probe;
};

// One request through the transport to the site's health path, at most 10
// seconds (less when the site's time-out is shorter) within ctx; redirects
// are not followed. Fills checkedAt, durationMS, status and, on failure, the
// reason. The system's refusal (kThreadRefused) when no thread could be
// started to keep that limit or the transport's own: no check was made,
// which says nothing of the site.
Result<SiteHealth> probeSiteHealth(const core::Context& ctx, const http::Client& transport, const Site& site);

// The daemon's loop: a pass at once and then one every interval, never two
// at a time, until ctx ends; pass errors are dropped. A data root whose web
// manager cannot be made ends the loop at once.
void runHealthMonitor(const core::Context& ctx, const std::string& dataRoot,
                      std::chrono::steady_clock::duration interval = kHealthMonitorInterval);

}  // namespace vqx::web
