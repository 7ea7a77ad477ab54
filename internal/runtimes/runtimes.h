// The runtime tools the command line hands over to: the paths of the
// selected PHP, Bun and Node.js programs and the Bun default. Until the tool
// commands are part of the build each of these reports that it is not
// available (not_built.cc). Registration, selection, pins and site
// runtimes are in registration.h, selection.h and site_runtime.h.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/workspace/state.h"

namespace vqx::catalog {
struct Client;
}

namespace vqx::runtimes {

// An executable of an installed package.
struct ToolPath {
  std::string executable;
  std::string packageDirectory;
};

// Prints the path of php or php-fpm of the PHP selected for the working
// directory.
Status showWhich(const std::string& dataRoot, const std::string& executable);

// Bun for a selector (empty: the one selected for the working directory),
// checked against its authenticated package. Prints nothing.
Result<ToolPath> bunExecutableWithClient(const std::string& dataRoot, const std::string& selector,
                                         const catalog::Client& client);

// A Node.js tool for a version (empty: the one selected for the working
// directory). Prints nothing.
Result<ToolPath> nodeExecutableForVersion(const std::string& dataRoot, const std::string& tool,
                                          const std::string& version);

// Makes an installed Bun version (without a leading "v") the default and
// prints it.
Status setBunDefault(const std::string& dataRoot, const std::string& version, const catalog::Client& client);

}  // namespace vqx::runtimes
