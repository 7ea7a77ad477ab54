// The installed package a website, the router or a share runs, found
// without asking the user: the package a site already runs while it still
// verifies, else the project's pin, else the kind's default, else the
// newest stable release, downloaded, installed and registered when no
// registration matches.
//
// Resolution reads pins and the state without locks. An install takes the
// package's install lock and afterwards, separately, the data root's
// workspace lock; neither is held while the other is taken.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/runtimes/registration.h"

namespace vqx::catalog {
struct Client;
struct InstalledPackage;
}  // namespace vqx::catalog

namespace vqx::runtimes {

// Loads and fully verifies packages/<id> of a data root.
using PackageLoader =
    std::function<Result<catalog::InstalledPackage>(const std::string& dataRoot, const std::string& id)>;

// The installed package the selector names by its id, when the selector is
// such a name and packages/<selector> exists: nullopt when it names none.
// The package must verify and be of the kind with exactly that id ("retained
// site runtime identity does not match its authenticated package"); a
// failure is returned, never replaced by another package.
Result<std::optional<Registration>> retainedSiteRuntime(const std::string& dataRoot, const std::string& kind,
                                                        const std::string& selector, const PackageLoader& loader);

// Selects the kind's newest stable package for the selector, installs it
// (writing "Verifying KIND VERSION" on err) and registers it.
Result<Registration> installSiteRuntime(const core::Context& context, const std::string& dataRoot,
                                        const std::string& kind, const std::string& selector,
                                        const catalog::Client& client, std::FILE* err = stderr);
// The same with the standard catalog client.
Result<Registration> installSiteRuntime(const core::Context& context, const std::string& dataRoot,
                                        const std::string& kind, const std::string& selector);

// The package of the kind for a site: the retained package the selector
// names, else (selector empty) the pin ".KIND-version" nearest above the
// project directory (when one is given), else the kind's default; the
// registration that text names exactly, else installSiteRuntime for it
// ("latest" for an empty text). The context ends the fetch and download.
Result<Registration> resolveSiteRuntime(const core::Context& context, const std::string& dataRoot,
                                        const std::string& kind, const std::string& selector,
                                        const std::string& projectDirectory, const catalog::Client& client,
                                        std::FILE* err = stderr);
// The same with the standard catalog client.
Result<Registration> resolveSiteRuntime(const core::Context& context, const std::string& dataRoot,
                                        const std::string& kind, const std::string& selector,
                                        const std::string& projectDirectory);

}  // namespace vqx::runtimes
