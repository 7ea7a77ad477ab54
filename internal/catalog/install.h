// Installing, loading and copying packages through the catalog client.
//
// Install puts one package of a freshly verified catalog into a data root's
// store; loadInstalled verifies an installed package in full (receipt
// signature, host, every file's hash, owner and mode, native checks) on
// every call; copyInstalled moves a verified package between data roots.
// Nothing here repairs, replaces or removes an installed package: a damaged
// one fails every load and every re-install with the damage's message.
#pragma once

#include <string>
#include <vector>

#include "internal/catalog/client.h"
#include "internal/catalog/manifest.h"
#include "internal/catalog/store.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::catalog {

// A verified installed package and its directory <root>/packages/<id>.
struct InstalledPackage {
  Package package;
  std::string dir;
};

// Installs the package (taken from a catalog Fetch just verified) and
// returns the absolute path of packages/<id>. An identical package already
// installed is returned after a full verification. progress, when set, gets
// (0, size) and then the running total after each received chunk, on the
// calling thread. The archive is unpacked while it arrives; nothing unpacked
// counts unless the whole archive then matches its signed size and digest.
Result<std::string> install(const Client& client, const core::Context& ctx, const std::string& dataRoot,
                            const Package& package, const Progress& progress = {});

// Loads packages/<id> of the data root with full re-verification.
Result<InstalledPackage> loadInstalled(const Client& client, const std::string& dataRoot, const std::string& id);
// The same with the standard client (built-in key, system clock, detected host).
Result<InstalledPackage> loadInstalled(const std::string& dataRoot, const std::string& id);

// The installed packages of exactly this runtime kind ("php", "node" or
// "bun") and version for the host's architecture, each fully loaded, in the
// name order of their directories.
Result<std::vector<Package>> installedVersion(const Client& client, const std::string& dataRoot,
                                              const std::string& kind, const std::string& version);

// Copies a verified installed package into another data root's store and
// returns the destination directory with the package.
Result<InstalledPackage> copyInstalled(const Client& client, const core::Context& ctx, const std::string& sourceRoot,
                                       const std::string& destinationRoot, const std::string& id);

// The steps behind them, on a prepared packages directory.
Result<InstalledPackage> loadFromPackagesDir(const Client& client, const std::string& packagesDir,
                                             const std::string& id);
Result<InstalledPackage> installedReceiptPackage(const Client& client, const std::string& packagesDir,
                                                 const std::string& id);
// Fetches the archive into dest while checking its signed size and SHA-256.
Status download(const Client& client, const core::Context& ctx, const std::string& dest, const Progress& progress,
                const Package& package);
Status copyPackageFile(const core::Context& ctx, const std::string& source, const std::string& dest, const File& file);

}  // namespace vqx::catalog
