// The routed website record. Only the health-check settings are here so far;
// the rest of the site model arrives with routing.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace vqx::web {

struct Site {
  std::string HealthPath;  // JSON healthPath; "" for no health check
  int HealthStatus = 0;    // JSON healthStatus; 0 for the default
  int HealthTimeout = 0;   // JSON healthTimeoutSeconds, in seconds; 0 for the default
};

// Judges only the health settings: an absolute local path of at most 2048
// bytes without query, fragment or URL form; a status from 200 to 299; a
// time-out from 1 to 120 seconds; no status or time-out without a path.
Status validateHealth(const Site& site);

}  // namespace vqx::web
