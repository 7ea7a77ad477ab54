// Taking a local snapshot of a stopped service and building a new data
// generation from a backup; both copy through the verifying copy routine.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/control/data_files.h"
#include "internal/control/data_in_use.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/private_file.h"
#include "internal/control/snapshot_store.h"
#include "internal/core/files.h"
#include "internal/core/private_files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {
namespace {

Status makeNewDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(core::pathError("mkdir", path, errno));
  return {};
}

}  // namespace

Snapshots::Snapshots(std::string root, const CopyOptions& copy, CredentialCheck checkCredentials,
                     const StepHook& step)
    : root_(std::move(root)), copy_(copy), checkCredentials_(std::move(checkCredentials)), step_(step) {}

Status checkIdle(const Manager& m, const workspace::Service& service) {
  if (m.processes().running(service.id)) return core::fail("service is still running");
  auto pid = serviceDataInUse(m.root, service);
  if (!pid) return std::unexpected(pid.error());
  if (*pid != 0)
    return core::fail("database data is still owned by process " + std::to_string(*pid) + "; it was left untouched");
  return {};
}

Result<Backup> Manager::snapshot(const core::Context& ctx, const workspace::Service& service,
                                 const std::function<void()>& released, const std::function<void()>& stopped,
                                 const Snapshots::Naming& named, const Snapshots::Marking& marked) {
  if (auto st = validateServiceDirs(*this, service); !st) return std::unexpected(st.error());
  if (auto bound = boundPackage(service); !bound) return std::unexpected(bound.error());
  if (auto st = quiesceForSnapshot(*this, ctx, service); !st) return std::unexpected(st.error());
  if (stopped) stopped();
  return snapshots_.take(ctx, service, released, named, marked);
}

namespace {

// A directory under a backup id that a killed snapshot left: it holds the
// marker and no summary.json, or nothing but the program's temporary files
// (killed before its marker was in place).
Result<bool> cutOff(const std::string& path) {
  auto entries = core::listDirectory(path);
  if (!entries) return std::unexpected(entries.error());
  bool marked = false, summarised = false, other = false;
  for (const auto& entry : *entries) {
    if (entry == kIncompleteMarker) marked = true;
    else if (entry == "summary.json") summarised = true;
    else if (!entry.starts_with(core::kWritePrefix)) other = true;
  }
  return !summarised && (marked || !other);
}

}  // namespace

Status Snapshots::removeIncomplete(const std::string& serviceID) const {
  const auto root = directory(serviceID);
  auto names = core::listDirectory(root);
  if (!names) {
    if (names.error().is(ENOENT)) return {};
    return std::unexpected(names.error());
  }
  bool removed = false;
  for (const auto& name : *names) {
    const auto path = core::joinPath(root, name);
    const bool unplaced = name.starts_with(kUnplacedPrefix);
    if (!unplaced && !core::isLowerHex(name, 32)) continue;
    auto info = core::lstatPath(path);
    if (!info) return std::unexpected(info.error());
    if (!S_ISDIR(info->st_mode)) continue;
    if (!unplaced) {
      auto killed = cutOff(path);
      if (!killed) return std::unexpected(killed.error());
      if (!*killed) continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return core::fail("remove " + path + ": " + ec.message(), ec.value());
    removed = true;
  }
  if (removed) return core::syncDirectory(root);
  return {};
}

Result<Backup> Snapshots::take(const core::Context& ctx, const workspace::Service& service,
                               const std::function<void()>& released, const Naming& named,
                               const Marking& marked) const {
  const auto data = dataDir(root_, service);
  auto user = serviceDataInUse(root_, service);
  if (!user) return std::unexpected(user.error());
  if (*user != 0) return core::fail("another process is using this database; it was left untouched");

  const auto root = directory(service.id);
  for (const auto& dir : {core::dirName(root), root}) {
    if (auto st = privateDir(dir, true); !st) return std::unexpected(st.error());
  }
  Backup backup{.id = workspace::id(), .serviceID = service.id, .kind = service.kind, .version = service.version};
  backup.path = core::joinPath(root, backup.id);
  backup.method = backupMethod(service.kind);
  if (named)
    if (auto st = named(backup.id); !st) return std::unexpected(st.error());
  // The directory takes its id as its name only with the marker inside
  // (flushed there by atomicBytes): under either name it is known as
  // unfinished from the moment it exists, and a daemon start removes it.
  const auto unplaced = core::joinPath(root, std::string(kUnplacedPrefix) + backup.id);
  if (auto st = makeNewDirectory(unplaced); !st) return std::unexpected(st.error());
  step_("directory");
  Status placed = workspace::atomicBytes(core::joinPath(unplaced, kIncompleteMarker), "", 0600);
  if (placed && ::renameat2(AT_FDCWD, unplaced.c_str(), AT_FDCWD, backup.path.c_str(), RENAME_NOREPLACE) != 0)
    placed = std::unexpected(core::pathError("rename", unplaced, errno));
  if (!placed) {
    std::error_code ignored;
    std::filesystem::remove_all(unplaced, ignored);
    return std::unexpected(placed.error());
  }
  step_("placed");
  const auto marker = core::joinPath(backup.path, kIncompleteMarker);

  // Reading the credentials and the second look for another user of the
  // data come before the copy's flush: they are the last reads of the
  // service's files, so the engine may start while the disk takes the copy.
  // Their copy is written after the flush: its own flush, amid the data
  // still on its way to the disk, would wait for all of it and hold the
  // engine's start back as long.
  std::string credentialBytes;
  auto sourceDone = [&]() -> Status {
    auto bytes = readOwnedDataFile(core::joinPath(generationDir(root_, service), "credentials.json"),
                                   kMaxCredentialsBytes);
    if (!bytes) return std::unexpected(bytes.error());
    credentialBytes = std::move(*bytes);
    if (auto checked = checkCredentials_(service); !checked) return checked;
    auto again = serviceDataInUse(root_, service);
    if (!again) return std::unexpected(again.error());
    if (*again != 0) {
      // Kept on purpose, as the message says: no longer marked for removal.
      ::unlink(marker.c_str());
      return core::fail(
          "a database process started during backup; the incomplete snapshot was retained but is not usable");
    }
    if (released) released();
    return {};
  };
  auto copied = copyDataWithRustFSAudit(ctx, data, core::joinPath(backup.path, "data"), std::nullopt,
                                        service.kind == "rustfs", copy_, sourceDone);
  if (!copied) return std::unexpected(copied.error());
  if (auto st = workspace::atomicBytes(core::joinPath(backup.path, "credentials.json"), credentialBytes, 0600); !st)
    return std::unexpected(st.error());

  backup.createdAt = formatTime(WallClock::now());
  backup.bytes = copied->bytes;
  BackupManifest manifest{.backup = backup,
                          .service = service,
                          .credentialsSHA256 = catalog::sha256Hex(credentialBytes),
                          .files = std::move(copied->files),
                          .mysqlDataLayout = isMySQLKind(service.kind) ? std::string(kMySQLDataLayout) : ""};
  auto text = core::dumpCompact(toJson(manifest));
  if (text.size() > kMaxManifestBytes) return core::fail("backup inventory is too large");
  if (auto st = workspace::atomicBytes(core::joinPath(backup.path, "manifest.json"), text, 0600); !st)
    return std::unexpected(st.error());
  if (marked)
    if (auto st = marked(backup); !st) return std::unexpected(st.error());
  if (auto st = workspace::atomic(core::joinPath(backup.path, "summary.json"), toJson(backup)); !st)
    return std::unexpected(st.error());
  ::unlink(marker.c_str());
  if (auto st = core::syncDirectory(root); !st) return std::unexpected(st.error());
  return backup;
}

Result<workspace::Service> Snapshots::makeGeneration(const core::Context& ctx, const std::string& backupDir,
                                                     const workspace::Service& current,
                                                     const BackupManifest& manifest) const {
  auto next = current;
  next.dataGeneration = "generation-" + workspace::id();
  next.packageID = manifest.service.packageID;
  next.version = manifest.service.version;
  next.compatibilityLine = manifest.service.compatibilityLine;

  const auto generations = core::joinPath(serviceDir(root_, current.id), "generations");
  if (auto st = privateDir(generations, true); !st) return std::unexpected(st.error());
  const auto dir = generationDir(root_, next);
  if (auto st = makeNewDirectory(dir); !st) return std::unexpected(st.error());
  if (auto st = copyInto(ctx, StoredBackup{backupDir, manifest}, dir, "backup credentials changed while restoring");
      !st)
    return std::unexpected(st.error());
  if (auto st = core::syncDirectory(generations); !st) return std::unexpected(st.error());
  return next;
}

Status Snapshots::copyInto(const core::Context& ctx, const StoredBackup& backup, const std::string& generation,
                           std::string_view changed) const {
  // Never audited as RustFS: the backup's copy holds independent files.
  auto copied = copyDataWithRustFSAudit(ctx, core::joinPath(backup.directory, "data"), core::joinPath(generation, "data"),
                                        std::cref(backup.manifest.files), false, copy_);
  if (!copied) return std::unexpected(copied.error());
  auto bytes = readOwnedDataFile(core::joinPath(backup.directory, "credentials.json"), kMaxCredentialsBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (catalog::sha256Hex(*bytes) != backup.manifest.credentialsSHA256) return core::fail(std::string(changed));
  return workspace::atomicBytes(core::joinPath(generation, "credentials.json"), *bytes, 0600);
}

}  // namespace vqx::control
