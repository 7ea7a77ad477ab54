// The runtime operations: selection, installation, defaults and project
// pins of PHP, Node.js and Bun, which the php, which and runtime commands
// hand their words to. Until the runtime tooling is part of the build each
// of them reports that it is not available (not_built.cc).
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

// Makes the installed runtime matching the selector the default of its kind
// and prints the new default version.
Status setDefault(const std::string& dataRoot, const std::string& kind, const std::string& selector);

// Downloads, verifies, installs and registers a runtime (kind php or bun) and
// prints its version and directory.
Status installRuntime(const core::Context& context, const catalog::Client& client, const std::string& dataRoot,
                      const std::string& kind, const std::string& selector, bool preview, bool json);

// The single registered runtime of the kind whose version, compatibility line
// or id equals the selector. Prints nothing.
Result<workspace::Runtime> installedSelection(const std::string& dataRoot, const std::string& kind,
                                              const std::string& selector);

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

// Pins the working directory to a registered PHP version (.php-version) and
// prints the selection; removes that pin.
Status phpIsolate(const std::string& dataRoot, const std::string& version);
Status phpUnisolate();

}  // namespace vqx::runtimes
