#include "cmd/vqx/composer.h"

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/vqx/output.h"
#include "cmd/vqx/php.h"
#include "internal/catalog/client.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/devtools/composer.h"
#include "internal/http/url.h"
#include "internal/workspace/workspace.h"

namespace vqx::cli {

namespace {

// The version the receipt records, also when its PHAR is missing; empty
// when nothing is installed.
Result<std::string> installedVersion(const devtools::Composer& composer) {
  auto installed = composer.Installed();
  if (installed) return installed->release.Version;
  if (!installed.error().is(ENOENT)) return std::unexpected(installed.error());
  auto receipt = workspace::Read(core::joinPath(composer.directory(), "current.json"));
  if (!receipt) {
    if (receipt.error().is(ENOENT)) return std::string();
    return std::unexpected(receipt.error());
  }
  auto recorded = devtools::releaseFromJson(*receipt);
  if (!recorded) return std::unexpected(recorded.error());
  return recorded->Version;
}

}  // namespace

Status composerCommand(const core::Context& context, const std::string& dataRoot, const Words& words, bool json) {
  const std::string action = words.size() > 1 ? words[1] : "";
  auto composer = devtools::NewComposer(dataRoot);
  if (action == "setup" || action == "self-update") {
    auto release = composer.Install(context);
    if (!release) return std::unexpected(release.error());
    return output(devtools::toJson(*release), json);
  }
  if (action == "which") {
    auto installed = composer.Installed();
    if (!installed) return std::unexpected(installed.error());
    return output(core::Json(installed->path), json);
  }
  if (action == "check-update") {
    auto latest = composer.Latest(context);
    if (!latest) return std::unexpected(latest.error());
    auto installed = installedVersion(composer);
    if (!installed) return std::unexpected(installed.error());
    core::Json result = core::Json::object();
    result["installed"] = *installed;
    result["available"] = latest->Version;
    result["updateAvailable"] = *installed != latest->Version;
    return output(result, json);
  }
  return core::fail("unknown Composer management command");
}

Status execComposer(const std::string& dataRoot, const Words& arguments) {
  auto composer = devtools::NewComposer(dataRoot);
  auto installed = composer.Installed();
  if (!installed && installed.error().is(ENOENT)) {
    auto origin = http::parseUrl(composer.origin);
    std::fprintf(stderr, "Downloading and verifying Composer from %s.\n", origin ? origin->host.c_str() : composer.origin.c_str());
    std::fflush(stderr);
    auto release = composer.Install(core::Context::background());
    if (!release) return std::unexpected(release.error());
    installed = composer.Installed();
  }
  if (!installed) return std::unexpected(installed.error());
  return replaceProcess([&](const std::string& directory) {
    return runtimes::composerRunIn(directory, dataRoot, installed->path, arguments, core::processEnvironment(),
                                   catalog::defaultClient());
  });
}

}  // namespace vqx::cli
