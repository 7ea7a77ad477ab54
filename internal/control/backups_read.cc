// Reading local backups back: the one-backup check made before a backup is
// used to build data, and the listing of complete backups.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/control/data_files.h"
#include "internal/control/mysql_layout.h"
#include "internal/control/private_file.h"
#include "internal/control/snapshot_store.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {
namespace {

bool backupID(std::string_view id) { return core::isLowerHex(id, 32); }

// Ties the manifest to the id asked for, the service asked for and the service record stored
// inside it. The version is compared only within the manifest, so a backup of the same service at
// another version still passes.
bool sameOwner(const BackupManifest& m, const workspace::Service& service, const std::string& id) {
  const auto& b = m.backup;
  return b.schemaVersion == 1 && b.id == id && b.serviceID == service.id && m.service.id == service.id &&
         m.service.kind == service.kind && b.kind == service.kind && b.version == m.service.version &&
         b.method == backupMethod(service.kind) && b.bytes >= 0 && m.files.size() <= kMaxInventoryRows;
}

// Strictly rising paths rule out duplicates in the same pass. A path must equal its cleaned form:
// db//table.ibd cleans to db/table.ibd and is refused. Directory rows need no checksum.
bool safeInventory(const Inventory& files) {
  const std::string* previous = nullptr;
  for (const auto& row : files) {
    const auto& p = row.path;
    if (p.empty() || p.front() == '/' || core::cleanPath(p) != p || p == ".." || p.starts_with("../")) return false;
    if (row.size < 0) return false;
    if (previous && !(*previous < p)) return false;
    if (!row.directory && !core::isLowerHex(row.sha256, 64)) return false;
    previous = &p;
  }
  return true;
}

}  // namespace

std::string Snapshots::directory(const std::string& serviceID) const {
  return core::joinPath(core::joinPath(root_, "backups"), serviceID);
}

// The order matters: the id is checked before it becomes part of a path, the directories before
// files in them are opened, and the manifest before the credentials whose checksum it holds. The
// inventory is checked for form here, without hashing the files it lists.
Result<StoredBackup> Snapshots::read(const workspace::Service& service, const std::string& id) const {
  if (!backupID(id)) return core::fail("invalid backup identity");
  auto root = directory(service.id);
  auto directory = core::joinPath(root, id);
  auto data = core::joinPath(directory, "data");
  // From the root down to data, so a parent is checked before what lies in it.
  for (const auto& dir : {root_, core::dirName(root), root, directory, data}) {
    if (auto st = privateDir(dir, false); !st) return std::unexpected(st.error());
  }

  auto manifestPath = core::joinPath(directory, "manifest.json");
  auto fd = privateFile(manifestPath, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // One byte over the limit tells a file of exactly the limit, which passes, from a longer one.
  auto bytes = core::readUpTo(fd->get(), kMaxManifestBytes + 1);
  if (!bytes || bytes->size() > kMaxManifestBytes) return core::fail("invalid backup manifest");
  auto json = core::parseJSON(*bytes, {.maxBytes = kMaxManifestBytes});
  if (!json) return std::unexpected(json.error());
  auto manifest = manifestFromJson(*json);
  if (!manifest) return std::unexpected(manifest.error());

  if (!sameOwner(*manifest, service, id)) return core::fail("backup belongs to a different service or unsupported format");
  if (isMySQLKind(service.kind)) {
    if (manifest->mysqlDataLayout != kMySQLDataLayout)
      return core::fail("MySQL backup has no verified self-contained tablespace layout");
    // The manifest only states the layout; this looks at the data tree itself.
    if (auto st = mysqlPhysicalLayout(data); !st) return std::unexpected(st.error());
  }
  if (!workspace::validateService(manifest->service)) return core::fail("invalid service metadata in backup");
  if (!safeInventory(manifest->files)) return core::fail("unsafe backup inventory");

  auto credentials = readOwnedDataFile(core::joinPath(directory, "credentials.json"), kMaxCredentialsBytes);
  if (!credentials) return std::unexpected(credentials.error());
  if (catalog::sha256Hex(*credentials) != manifest->credentialsSHA256)
    return core::fail("backup credentials checksum differs");
  return StoredBackup{std::move(directory), std::move(*manifest)};
}

// A service without a backup directory has an empty list. Stray names and unfinished backups are
// skipped, but another fault fails the whole listing, so a damaged backup does not vanish
// unnoticed.
Result<std::vector<Backup>> Snapshots::list(const workspace::Service& service) const {
  std::vector<Backup> list;
  auto root = directory(service.id);
  if (auto st = core::lstatPath(root); !st) {
    if (st.error().is(ENOENT)) return list;
    return std::unexpected(st.error());
  }
  for (const auto& dir : {root, core::dirName(root)}) {
    if (auto st = privateDir(dir, false); !st) return std::unexpected(st.error());
  }
  auto names = core::listDirectory(root);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (!backupID(name)) continue;
    auto directory = core::joinPath(root, name);
    if (auto st = privateDir(directory, false); !st) return std::unexpected(st.error());
    auto summary = workspace::read(core::joinPath(directory, "summary.json"));
    if (!summary) {
      // The summary is written after the manifest, so its absence marks a snapshot that did not
      // finish.
      if (summary.error().is(ENOENT)) continue;
      return std::unexpected(summary.error());
    }
    auto backup = backupFromJson(*summary);
    if (!backup) return std::unexpected(backup.error());
    // Catches a directory that was renamed or moved here from another service.
    if (backup->id != name || backup->serviceID != service.id) return core::fail("backup summary identity differs");
    list.push_back(std::move(*backup));
  }
  // Times are fixed-width UTC text such as 2026-03-01T00:00:00Z, so descending text order is
  // newest first. Equal times keep the order of the directory listing.
  std::stable_sort(list.begin(), list.end(), [](const Backup& a, const Backup& b) { return a.createdAt > b.createdAt; });
  return list;
}

}  // namespace vqx::control
