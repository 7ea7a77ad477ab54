// Installed packages: the receipt that authenticates a package offline,
// full re-verification on every load, and the lookup of exact historical
// runtime versions.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "internal/catalog/install.h"
#include "internal/catalog/host.h"
#include "internal/catalog/native.h"
#include "internal/catalog/package_file.h"
#include "internal/catalog/store.h"
#include "internal/core/allocation.h"
#include "internal/core/cores.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"

namespace vqx::catalog {

namespace {

// The envelope bytes of a receipt, or nullopt when it is not one.
std::optional<std::string> decodeReceipt(std::string_view data, std::string_view id) {
  auto fields = decodeReceiptFields(data);
  if (!fields || !fields->schemaVersionOne || fields->packageID != id) return std::nullopt;
  switch (fields->envelope) {
    case ReceiptFields::Envelope::absent:
    case ReceiptFields::Envelope::null:
      return std::string();
    case ReceiptFields::Envelope::text:
      return core::base64Decode(fields->envelopeText);
    case ReceiptFields::Envelope::other:
      break;
  }
  return std::nullopt;
}

}  // namespace

Result<InstalledPackage> installedReceiptPackage(const Client& client, const std::string& packagesDir,
                                                 const std::string& id) {
  if (!matchesIdentity(id)) return core::fail("invalid package ID");
  std::string dir = packagesDir + "/" + id;
  if (auto s = checkPrivateDirectory(dir); !s) return std::unexpected(s.error());
  auto fd = openRegular(dir + "/" + std::string(kReceiptName));
  if (!fd) return std::unexpected(fd.error());
  auto data = core::readUpTo(fd->get(), kMaxReceiptBytes + 1);
  if (!data || data->size() > kMaxReceiptBytes) return core::fail("installed receipt exceeds its limit");
  fd->reset();
  auto envelope = decodeReceipt(*data, id);
  if (!envelope) return core::fail("invalid installed package receipt");
  auto key = client.key();
  if (!key) return std::unexpected(key.error());
  auto manifest = verify(std::move(*envelope), *key, client.now(), false);
  if (!manifest) return std::unexpected(manifest.error());
  for (auto& p : manifest->packages)
    if (p.id == id) return InstalledPackage{std::move(p), dir};
  return core::fail("receipt does not authenticate this package");
}

Result<InstalledPackage> loadFromPackagesDir(const Client& client, const std::string& packagesDir,
                                             const std::string& id) {
  // Independent steps overlap; their results are still taken in order, so
  // the first failing check is the one reported. The largest files, whose
  // hashing bounds the whole load, are hashed while the receipt is still
  // being authenticated; the inventory check decides later whether those
  // digests still describe the files it opens.
  std::optional<EarlyHashes> early;
  // On the processors idle now: more threads than those only take turns.
  // With two or fewer, the largest file's hash (its time bounds the load)
  // keeps one to itself, and everything else runs one step after another
  // on this thread instead of taking turns with that hash. Where they take
  // a while to measure (a process held to some processors), one early
  // thread starts on the largest file meanwhile, and the measurement, done
  // once the receipt is checked, sizes the rest.
  core::IdleCoreSample idle;
  const bool spareNow = idle.ready() && idle.count() > 2;
  // With no core known to spare, the walk that finds the big files early
  // stays near the top, where packages keep their programs and libraries:
  // listing every deep directory twice would take the time the early
  // hashing saves.
  if (matchesIdentity(id))
    early.emplace(packagesDir + "/" + id, spareNow ? idle.count() - 2 : 1, spareNow ? EarlyHashes::kAnyDepth : 2);
  // Work meant for a helper thread the system will not make is done on
  // this one instead, after what it would have overlapped.
  std::optional<Result<catalog::Host>> host;
  if (client.fixedHost) host = *client.fixedHost;
  auto detectHere = [&] { host = core::allocationGuarded([] { return detectHost(); }); };
  std::jthread detect;
  if (!host) (void)core::startThread(detect, detectHere);
  auto installed = installedReceiptPackage(client, packagesDir, id);
  if (detect.joinable()) detect.join();
  if (!installed) return installed;
  if (!host) detectHere();
  if (!*host) return std::unexpected(host->error());
  if (auto s = compatible(installed->package, **host); !s) return std::unexpected(s.error());
  const bool spare = idle.count() > 2;
  // A load is never cancelled once it has started.
  auto forever = core::Context::background();
  Status elf, inventory;
  if (spare) {
    auto checkNative = [&] {
      elf = core::allocationGuarded([&] { return validateELFs(forever, installed->dir, installed->package); });
    };
    std::jthread native;
    (void)core::startThread(native, checkNative);
    inventory = verifyInventory(forever, installed->dir, true, installed->package, early ? &*early : nullptr);
    if (!native.joinable() && inventory) checkNative();
  } else {
    // The inventory check reads every file it hashes from the start, so the
    // native checks classify those from the bytes it read instead of opening
    // all of them again; only the largest files, hashed early, are opened.
    FileHeads heads;
    inventory = verifyInventory(forever, installed->dir, true, installed->package, early ? &*early : nullptr,
                                nullptr, 1, &heads);
    if (inventory) elf = validateELFs(forever, installed->dir, installed->package, &heads);
  }
  if (!inventory) return std::unexpected(inventory.error());
  if (!elf) return std::unexpected(elf.error());
  return installed;
}

namespace {

Result<InstalledPackage> loadFromRoot(const Client& client, const std::string& dataRoot, const std::string& id) {
  if (!matchesIdentity(id)) return core::fail("invalid package ID");
  auto root = absolutePath(dataRoot);
  if (!root) return std::unexpected(root.error());
  if (auto s = checkPrivateDirectory(*root); !s) return std::unexpected(s.error());
  std::string packages = core::joinPath(*root, "packages");
  if (auto s = checkPrivateDirectory(packages); !s) return std::unexpected(s.error());
  return loadFromPackagesDir(client, packages, id);
}

}  // namespace

Result<InstalledPackage> loadInstalled(const Client& client, const std::string& dataRoot, const std::string& id) {
  return core::allocationGuarded([&] { return loadFromRoot(client, dataRoot, id); });
}

Result<InstalledPackage> loadInstalled(const std::string& dataRoot, const std::string& id) {
  return loadInstalled(defaultClient(), dataRoot, id);
}

namespace {

Result<std::vector<Package>> installedVersionUnguarded(const Client& client, const std::string& dataRoot,
                                                       const std::string& kind, const std::string& version) {
  if ((kind != "php" && kind != "node" && kind != "bun") || !matchesVersion(version))
    return core::fail("invalid historical runtime selection");
  auto root = absolutePath(dataRoot);
  if (!root) return std::unexpected(root.error());
  if (auto s = checkPrivateDirectory(*root); !s) return std::unexpected(s.error());
  std::string packages = core::joinPath(*root, "packages");
  struct stat st;
  if (::lstat(packages.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<Package>{};
    return std::unexpected(core::pathError("lstat", packages, errno));
  }
  if (auto s = checkPrivateDirectory(packages); !s) return std::unexpected(s.error());

  auto names = core::listDirectory(packages);
  if (!names) return std::unexpected(names.error());

  auto host = client.host();
  if (!host) return std::unexpected(host.error());
  std::vector<Package> out;
  for (const auto& name : *names) {
    if (core::hasPrefix(name, ".vqx-")) continue;
    auto receipt = installedReceiptPackage(client, packages, name);
    if (!receipt) return std::unexpected(core::wrap("installed receipt " + name, receipt.error()));
    const Package& p = receipt->package;
    if (p.kind != kind || p.version != version || p.architecture != host->architecture) continue;
    auto loaded = loadInstalled(client, *root, p.id);
    if (!loaded) return std::unexpected(loaded.error());
    const Package& l = loaded->package;
    if (l.kind != kind || l.version != version || l.architecture != host->architecture)
      return core::fail("installed receipt changed while selecting a historical runtime");
    out.push_back(std::move(loaded->package));
  }
  return out;
}

}  // namespace

Result<std::vector<Package>> installedVersion(const Client& client, const std::string& dataRoot,
                                              const std::string& kind, const std::string& version) {
  return core::allocationGuarded([&] { return installedVersionUnguarded(client, dataRoot, kind, version); });
}

}  // namespace vqx::catalog
