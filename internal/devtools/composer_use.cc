/*
 * Compares the recorded Composer version with the one on offer, and installs Composer when a run
 * first needs it; in both, ENOENT alone means missing, and other errors go back to the caller.
 */
#include "internal/devtools/composer_use.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "internal/http/url.h"
#include "internal/workspace/workspace.h"

namespace vqx::devtools {

namespace {

Result<std::string> installedVersion(const Composer& composer) {
  auto installed = composer.installed();
  if (installed) return installed->release.version;
  if (!installed.error().is(ENOENT)) return std::unexpected(installed.error());
  // ENOENT from installed() can mean a missing receipt or a missing PHAR; reading the receipt
  // directly tells them apart.
  auto receipt = workspace::read(core::joinPath(composer.directory(), "current.json"));
  if (!receipt) {
    if (receipt.error().is(ENOENT)) return std::string();
    return std::unexpected(receipt.error());
  }
  auto recorded = releaseFromJson(*receipt);
  if (!recorded) return std::unexpected(recorded.error());
  return recorded->version;
}

}  // namespace

Result<ComposerUpdate> checkUpdate(const core::Context& ctx, const Composer& composer) {
  auto latest = composer.latest(ctx);
  if (!latest) return std::unexpected(latest.error());
  auto installed = installedVersion(composer);
  if (!installed) return std::unexpected(installed.error());
  // With nothing installed, the empty string differs from the offered version and so counts as an
  // update.
  return ComposerUpdate{*installed, latest->version, *installed != latest->version};
}

Result<InstalledComposer> installedOnFirstUse(const Composer& composer, std::FILE* err) {
  auto installed = composer.installed();
  if (installed || !installed.error().is(ENOENT)) return installed;
  auto origin = http::parseUrl(composer.origin);
  std::fprintf(err, "Downloading and verifying Composer from %s.\n",
               origin ? origin->host.c_str() : composer.origin.c_str());
  std::fflush(err);
  auto release = composer.install(core::Context::background());
  if (!release) return std::unexpected(release.error());
  // Verifies what was just written and supplies the PHAR's path, which install does not return.
  return composer.installed();
}

}  // namespace vqx::devtools
