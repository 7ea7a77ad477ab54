/*
 * Replaces this process with a tool. replaceProcess finds the working directory, lets the callback
 * build the arguments and environment for it, and then executes them; passthrough uses it for PHP.
 */
#include "cmd/vqx/php.h"

#include <cstdio>

#include "internal/catalog/client.h"
#include "internal/core/process.h"
#include "internal/runtimes/selection.h"

namespace vqx::cli {

Status replaceProcess(const std::function<Result<runtimes::ToolRun>(const std::string& directory)>& build) {
  auto directory = runtimes::workingDirectory();
  if (!directory) return std::unexpected(directory.error());
  auto run = build(*directory);
  if (!run) return std::unexpected(run.error());
  // What this process wrote must not be lost or repeated by the tool.
  std::fflush(stdout);
  std::fflush(stderr);
  // A successful exec does not come back, so reaching the return means it failed.
  return std::unexpected(core::execReplace(run->argv, run->env));
}

Status passthrough(const std::string& dataRoot, const std::string&, const Words& arguments) {
  return replaceProcess([&](const std::string& directory) {
    return runtimes::phpRunIn(directory, dataRoot, arguments, core::processEnvironment(), catalog::defaultClient());
  });
}

}  // namespace vqx::cli
