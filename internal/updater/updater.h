// Self-update of the command line from a signed release.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::updater {

// The newest signed release of the command line.
struct Release {
  std::string version;
  std::string architecture;
  bool updateAvailable = false;  // newer than the running version (after Install: it was installed)
};

// {"version":…,"architecture":…,"updateAvailable":…}
core::Json toJson(const Release& release);

class Client {
 public:
  // The newest release and whether it is newer than runningVersion.
  Result<Release> Check(const core::Context& context, const std::string& runningVersion) const;
  // Checks as Check does and, when a newer release exists, verifies it and
  // replaces the executable at executablePath with it.
  Result<Release> Install(const core::Context& context, const std::string& runningVersion,
                          const std::string& executablePath) const;
};

// A client for the built-in download origin and release key.
Client New();

}  // namespace vqx::updater
