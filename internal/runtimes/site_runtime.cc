/*
 * Turns a kind and a selector into one registration, trying local answers before the network. A
 * selector that names something under packages/ is settled there, whether that succeeds or fails.
 * Otherwise the text to look up is taken from the selector, the pin or the default and matched
 * against the loaded state. Only when that does not give exactly one registration does control
 * pass to the install path, which fetches, selects, installs and registers, each step needing the
 * result of the one before.
 */
#include "internal/runtimes/site_runtime.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/core/text.h"
#include "internal/runtimes/selection.h"
#include "internal/workspace/workspace.h"

namespace vqx::runtimes {

Result<std::optional<Registration>> retainedSiteRuntime(const std::string& dataRoot, const std::string& kind,
                                                        const std::string& selector, const PackageLoader& loader) {
  // The selector becomes a path component below, so a text that is no valid name never reaches the
  // filesystem. This is no error: nullopt lets the caller go on.
  if (!core::isValidName(selector)) return std::optional<Registration>{};
  std::string path = core::joinPath(core::joinPath(dataRoot, "packages"), selector);
  struct stat st {};
  // lstat does not follow a link, so even a dangling one counts as present and goes to the loader.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means absent. Taking EACCES, say, for absence would let the caller replace a
    // package it merely could not look at.
    if (errno == ENOENT) return std::optional<Registration>{};
    return std::unexpected(core::pathError("lstat", path, errno));
  }
  auto loaded = loader(dataRoot, selector);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->package.kind != kind || loaded->package.id != selector) {
    return core::fail("retained site runtime identity does not match its authenticated package");
  }
  return std::optional<Registration>(registrationOf(loaded->package));
}

Result<Registration> installSiteRuntime(const core::Context& context, const std::string& dataRoot,
                                        const std::string& kind, const std::string& selector,
                                        const catalog::Client& client, std::FILE* err) {
  auto manifest = client.fetch(context, false);
  if (!manifest) return std::unexpected(manifest.error());
  auto package = catalog::select(kind, selector, kArchitecture, *manifest);
  if (!package) return std::unexpected(package.error());
  std::fprintf(err, "Verifying %s %s\n", kind.c_str(), package->version.c_str());
  // err may be a buffered stream, so the line is pushed out before the install starts.
  std::fflush(err);
  auto directory = catalog::install(client, context, dataRoot, *package);
  if (!directory) return std::unexpected(directory.error());
  // Registration comes last, so a failed install adds none here.
  return registerInstalled(dataRoot, *package);
}

Result<Registration> installSiteRuntime(const core::Context& context, const std::string& dataRoot,
                                        const std::string& kind, const std::string& selector) {
  return installSiteRuntime(context, dataRoot, kind, selector, catalog::defaultClient());
}

Result<Registration> resolveSiteRuntime(const core::Context& context, const std::string& dataRoot,
                                        const std::string& kind, const std::string& selector,
                                        const std::string& projectDirectory, const catalog::Client& client,
                                        std::FILE* err) {
  auto retained = retainedSiteRuntime(dataRoot, kind, selector, [&](const std::string& root, const std::string& id) {
    return catalog::loadInstalled(client, root, id);
  });
  if (!retained) return std::unexpected(retained.error());
  // The first dereference opens the Result, the second the optional; nullopt falls through to the
  // steps below.
  if (*retained) return **retained;

  std::string text = selector;
  // A site's pin is read as it is: no "v" is dropped and no historical
  // package is consulted, so a pin always names a registration or a release.
  if (text.empty() && !projectDirectory.empty()) {
    auto pin = nearestPin(projectDirectory, pinFileName(kind), "invalid project runtime pin");
    if (!pin) return std::unexpected(pin.error());
    if (*pin) text = **pin;
  }
  // The state is read once, so that an unreadable state is reported instead
  // of being taken for a missing registration.
  auto state = workspace::load(dataRoot);
  if (!state) return std::unexpected(state.error());
  if (text.empty()) {
    // The default may be a full package id such as "caddy-2.6.2-linux-amd64", which is then looked
    // up like any other text.
    if (auto current = state->defaults.find(kind); current != state->defaults.end()) text = current->second;
  }
  // "latest" names no registration, so an empty text always reaches the catalog.
  std::string lookup = text.empty() ? "latest" : text;
  auto found = registrationsNamed(*state, kind, lookup);
  // No match and several matches are treated alike: neither picks a registration, and the catalog
  // decides.
  if (found.size() == 1) return found.front();
  return installSiteRuntime(context, dataRoot, kind, lookup, client, err);
}

Result<Registration> resolveSiteRuntime(const core::Context& context, const std::string& dataRoot,
                                        const std::string& kind, const std::string& selector,
                                        const std::string& projectDirectory) {
  return resolveSiteRuntime(context, dataRoot, kind, selector, projectDirectory, catalog::defaultClient());
}

}  // namespace vqx::runtimes
