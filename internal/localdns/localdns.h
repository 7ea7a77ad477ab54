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
Status disable(const core::Context& context);

// internal-local-dns ACTION (serve, install, remove, route-start, route-stop).
Status rootCommand(const core::Context& context, const std::string& action);

}  // namespace vqx::localdns
