/*
 * Composer management and Composer itself both start from the newComposer object for the data
 * root. The management path picks an action by the second word and prints its result as JSON data
 * through output. The run path resolves the installed Composer first and then hands over to
 * replaceProcess, so a failed lookup still comes back as an ordinary error.
 */
#include "cmd/vqx/composer.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/vqx/output.h"
#include "cmd/vqx/php.h"
#include "internal/catalog/client.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/devtools/composer.h"
#include "internal/devtools/composer_use.h"

namespace vqx::cli {

Status composerCommand(const core::Context& context, const std::string& dataRoot, const Words& words, bool json) {
  const std::string action = words.size() > 1 ? words[1] : "";
  auto composer = devtools::newComposer(dataRoot);
  // Both words take the same path: install runs whether or not a Composer is already there.
  if (action == "setup" || action == "self-update") {
    auto release = composer.install(context);
    if (!release) return std::unexpected(release.error());
    return output(devtools::toJson(*release), json);
  }
  // Prints just the path, as a JSON string, and fails when installed() does.
  if (action == "which") {
    auto installed = composer.installed();
    if (!installed) return std::unexpected(installed.error());
    return output(core::Json(installed->path), json);
  }
  if (action == "check-update") {
    auto update = devtools::checkUpdate(context, composer);
    if (!update) return std::unexpected(update.error());
    core::Json result = core::Json::object();
    result["installed"] = update->installed;
    result["available"] = update->available;
    result["updateAvailable"] = update->updateAvailable;
    return output(result, json);
  }
  return core::fail("unknown Composer management command");
}

Status execComposer(const std::string& dataRoot, const Words& arguments) {
  auto composer = devtools::newComposer(dataRoot);
  auto installed = devtools::installedOnFirstUse(composer);
  if (!installed) return std::unexpected(installed.error());
  // The callback captures by reference, so installed and the arguments must live until
  // replaceProcess returns.
  return replaceProcess([&](const std::string& directory) {
    return runtimes::composerRunIn(directory, dataRoot, installed->path, arguments, core::processEnvironment(),
                                   catalog::defaultClient());
  });
}

}  // namespace vqx::cli
