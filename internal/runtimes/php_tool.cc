/*
 * Resolves a program in three steps, each ending the call on error: select a PHP for the
 * directory, load that package, look the program up in its executables. The configured variants
 * then add arguments built from the loaded package and the data root's settings. A failure there
 * travels inside the result, while selection and loading failures are returned as errors.
 */
#include "internal/runtimes/php_tool.h"

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/core/text.h"
#include "internal/phpconfig/arguments.h"
#include "internal/runtimes/selection.h"

namespace vqx::runtimes {

Result<SelectedProgram> selectedPHPProgram(const std::string& directory, const std::string& dataRoot,
                                           const std::string& name, const catalog::Client& client) {
  auto runtime = selectIn(directory, dataRoot, "php", "", client);
  if (!runtime) return std::unexpected(runtime.error());
  auto installed = catalog::loadInstalled(client, dataRoot, runtime->id);
  if (!installed) return std::unexpected(installed.error());
  auto program = installed->package.executables.find(name);
  // An entry with an empty path counts as missing, the same as no entry.
  if (program == installed->package.executables.end() || program->second.empty()) {
    return core::fail("package lacks " + name);
  }
  // Built before the return moves the package away, because program points into that package's
  // executables.
  std::string executable = core::cleanPath(core::joinPath(installed->dir, program->second));
  return SelectedProgram{std::move(executable), std::move(*installed)};
}

Result<ConfiguredPHP> configuredPHPExecutableIn(const std::string& directory, const std::string& dataRoot,
                                                const std::string& tool, const std::string& siteID,
                                                const catalog::Client& client) {
  auto selected = selectedPHPProgram(directory, dataRoot, tool, client);
  if (!selected) return std::unexpected(selected.error());
  const auto& installed = selected->installed;
  ConfiguredPHP configured{.executable = selected->executable, .packageDirectory = installed.dir};
  auto arguments = phpconfig::arguments(dataRoot, installed.dir, siteID, installed.package);
  if (arguments) {
    configured.arguments = std::move(*arguments);
  } else {
    // The call itself still succeeds here: checking only the outer result misses this error, and
    // arguments is left empty.
    configured.settings = std::unexpected(arguments.error());
  }
  return configured;
}

Result<ConfiguredPHP> configuredPHPExecutable(const std::string& dataRoot, const std::string& tool,
                                              const std::string& siteID) {
  auto directory = workingDirectory();
  if (!directory) return std::unexpected(directory.error());
  return configuredPHPExecutableIn(*directory, dataRoot, tool, siteID, catalog::defaultClient());
}

}  // namespace vqx::runtimes
