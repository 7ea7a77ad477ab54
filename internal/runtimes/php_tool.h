// A program of the PHP selected for a directory, with the PHP option
// arguments of the data root's settings: what the php passthrough and
// Composer run.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.h"

#include "internal/catalog/install.h"

namespace vqx::runtimes {

// The PHP selected in the directory, its package loaded and verified, and
// the path of one of its programs ("package lacks NAME" when it has none).
struct SelectedProgram {
  std::string executable;  // the package directory joined with the program's path
  catalog::InstalledPackage installed;
};
Result<SelectedProgram> selectedPHPProgram(const std::string& directory, const std::string& dataRoot,
                                           const std::string& name, const catalog::Client& client);

struct ConfiguredPHP {
  std::string executable;        // the package directory joined with the program's path
  std::string packageDirectory;
  std::vector<std::string> arguments;  // placed right after the executable
  // The failure of reading the settings or building the arguments. The
  // executable and package directory are filled in all the same; callers
  // test this first and use nothing else when it failed.
  Status settings;
};

// The tool ("php", "php-fpm") of the PHP selected in the directory, its
// package loaded and verified, and the settings' arguments for the site
// (empty: none). A package without the tool: "package lacks TOOL".
Result<ConfiguredPHP> configuredPHPExecutableIn(const std::string& directory, const std::string& dataRoot,
                                                const std::string& tool, const std::string& siteID,
                                                const catalog::Client& client);
// The same for the working directory with the standard catalog client.
Result<ConfiguredPHP> configuredPHPExecutable(const std::string& dataRoot, const std::string& tool,
                                              const std::string& siteID);

}  // namespace vqx::runtimes
