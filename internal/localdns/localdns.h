// Local .test name resolution: the status record, the installer steps run
// from the account, and the entry of the root-owned copy's worker mode.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::localdns {

// The local DNS status record that Inspect returns and dns prints.
struct Inspection {
  bool installed = false;
  bool running = false;
  bool routing = false;
  std::string address;
  std::string domain;
  std::string message;  // omitted from JSON when empty
};

// JSON keys installed, running, routing, address, domain, message.
core::Json toJson(const Inspection& status);

// The current status; a missing installation is a status, not an error.
Result<Inspection> inspect(const core::Context& context);
Status enable(const core::Context& context);

// Whether this computer has what `dns enable` routes through: "active",
// "inactive" (systemd-resolved is installed but not running) or "missing"
// (its package is not installed; Debian 12 does not install it by default).
// resolvectlPath is a seam for tests; the production path is the default.
std::string resolverState(const core::Context& context, const std::string& resolvectlPath = "/usr/bin/resolvectl");
Status disable(const core::Context& context);

// internal-local-dns ACTION (serve, install, remove, route-start, route-stop).
Status rootCommand(const core::Context& context, const std::string& action);

}  // namespace vqx::localdns
