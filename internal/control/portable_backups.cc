// Exporting a local backup with its engine package into a portable
// directory, and importing one as a new stopped service.
#include "internal/control/portable_backups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/catalog/install.h"
#include "internal/catalog/sha256.h"
#include "internal/control/data_files.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/private_file.h"
#include "internal/control/registration.h"
#include "internal/core/fields.h"
#include "internal/core/private_files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {
namespace {

constexpr std::string_view kInvalidBundle = "invalid backup bundle or different CPU architecture";

// path equals root, lies inside it or contains it. Both are clean, so only
// "/" ends in a slash, and it contains every other path.
bool overlaps(const std::string& path, const std::string& root) {
  // The added slash keeps siblings with a common prefix apart: "/srv/data2" does not start with
  // "/srv/data/". For "/" a second slash would give "//", which no clean path starts with.
  auto under = [](const std::string& inner, const std::string& outer) {
    return inner.starts_with(outer.ends_with('/') ? outer : outer + "/");
  };
  return path == root || under(path, root) || under(root, path);
}

// The backup's three small files, in the order they are copied, with their
// size limits.
struct BackupFile {
  std::string_view name;
  std::size_t limit;
};
constexpr BackupFile kBackupFiles[] = {
    {"credentials.json", kMaxCredentialsBytes},
    {"manifest.json", kMaxManifestBytes},
    {"summary.json", kMaxCredentialsBytes},
};

}  // namespace

namespace {

// One table serves both encoding and reading, so the two cannot drift apart, and its order is the
// order of the members in the file.
const core::Fields<PortableBackup>& bundleFields() {
  static const core::Fields<PortableBackup> table{
      core::field("schemaVersion", &PortableBackup::schemaVersion),
      core::field("format", &PortableBackup::format),
      core::field("serviceID", &PortableBackup::serviceID),
      core::field("backupID", &PortableBackup::backupID),
      core::field("kind", &PortableBackup::kind),
      core::field("packageID", &PortableBackup::packageID),
      core::field("architecture", &PortableBackup::architecture),
      core::field("manifestSHA256", &PortableBackup::manifestSHA256),
  };
  return table;
}

}  // namespace

core::Json toJson(const PortableBackup& b) { return bundleFields().encode(b); }

Result<PortableBackup> portableBackupFromJson(const core::Json& value) {
  // Every member starts empty, so a missing one is refused like a wrong one.
  PortableBackup b{.schemaVersion = 0, .format = "", .architecture = ""};
  Status ok = bundleFields().readObject(value, "backup bundle", b);
  // The ids become parts of paths during an import, so a value such as "../x" has to be stopped
  // here. The digest is not judged here; the import compares it with the manifest's bytes.
  if (!ok || b.schemaVersion != 1 || b.format != kPortableFormat || !core::isValidName(b.serviceID) ||
      !core::isLowerHex(b.backupID, 32) || !core::isValidName(b.packageID) || b.architecture != "amd64") {
    return core::fail(std::string(kInvalidBundle));
  }
  return b;
}

// The path's text is checked before the file system is touched. The walk over the parents relies
// on that: only from a clean absolute path does it surely arrive at "/".
Status exportDestination(const std::string& destination, const std::string& root) {
  if (destination.empty() || destination.front() != '/' || core::cleanPath(destination) != destination ||
      destination == "/" || overlaps(destination, root)) {
    return core::fail("choose a new absolute export directory outside VQX's data root");
  }
  // Only ENOENT counts as free. A path below a regular file fails with another error and is
  // reported as existing. lstat also finds a dangling link, which stat would report as missing.
  if (auto st = core::lstatPath(destination); st || !st.error().is(ENOENT)) {
    return core::fail("export destination already exists; it was left untouched");
  }
  const std::string parent = core::dirName(destination);
  // For "/srv/out/new" this looks at "/srv/out", "/srv" and "/". The loop has no condition of its
  // own; it ends at the first error or after "/" has passed.
  for (std::string dir = parent;; dir = core::dirName(dir)) {
    auto st = core::lstatPath(dir);
    if (!st) return std::unexpected(st.error());
    if (!S_ISDIR(st->st_mode)) return core::fail("export destination may not traverse symbolic links");
    // In a sticky directory an entry can be renamed or removed only by its owner, the directory's
    // owner or root, so other accounts cannot swap the export. Mode 01777 therefore passes where
    // 0775 is refused.
    const bool sticky = (st->st_mode & S_ISVTX) != 0;
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) return core::fail("export parent is writable by another account");
    // Only the nearest parent has to belong to this account, as higher directories such as "/"
    // usually belong to root.
    if (dir == parent && st->st_uid != ::geteuid() && !sticky) return core::fail("export parent must belong to this account");
    if (dir == "/") return {};
  }
}

// Does not judge destination itself; those rules are in exportDestination. A failure returns at
// once and leaves what was already written, which cannot be imported because bundle.json is still
// missing.
Result<core::Json> writePortableBackup(Manager& m, const core::Context& ctx, const std::string& backupID,
                                       const std::string& destination, const workspace::Service& service) {
  auto stored = m.snapshots().read(service, backupID);
  if (!stored) return std::unexpected(stored.error());
  const auto& manifest = stored->manifest;
  // Created only after the backup has been read, so an unknown or unreadable backup leaves no
  // directory behind.
  if (auto st = core::makePrivateDirectory(destination); !st) return std::unexpected(st.error());

  // The package the backup was made with, which after an update is not the
  // service's current one.
  auto package = catalog::copyInstalled(m.options().catalog, ctx, m.root, destination, manifest.service.packageID);
  if (!package) return std::unexpected(package.error());

  const auto backups = core::joinPath(destination, "backups");
  const auto owner = core::joinPath(backups, service.id);
  const auto target = core::joinPath(owner, backupID);
  // Outermost first, since each directory is the parent of the next.
  for (const auto& dir : {backups, owner, target}) {
    if (auto st = privateDir(dir, true); !st) return std::unexpected(st.error());
  }
  // std::cref passes the file list as a reference into stored, which lives until this function
  // returns.
  auto copied = copyDataWithRustFSAudit(ctx, core::joinPath(stored->directory, "data"), core::joinPath(target, "data"),
                                        std::cref(manifest.files), false, m.options().snapshotCopy);
  if (!copied) return std::unexpected(copied.error());
  std::string manifestBytes;
  for (const auto& file : kBackupFiles) {
    auto bytes = readOwnedDataFile(core::joinPath(stored->directory, file.name), file.limit);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto st = workspace::atomicBytes(core::joinPath(target, file.name), *bytes, 0600); !st)
      return std::unexpected(st.error());
    // The digest is taken from the very bytes that were copied, not from a second reading that
    // could differ. They are already written, so they can be moved.
    if (file.name == "manifest.json") manifestBytes = std::move(*bytes);
  }
  // Synced from the inside out and before bundle.json is written, so that the record does not
  // reach the disk ahead of the entries it vouches for.
  for (const auto& dir : {target, owner, backups, destination}) {
    if (auto st = core::syncDirectory(dir); !st) return std::unexpected(st.error());
  }

  // schemaVersion, format and architecture keep the defaults of the struct.
  PortableBackup bundle{.serviceID = service.id,
                        .backupID = backupID,
                        .kind = service.kind,
                        .packageID = package->package.id,
                        .manifestSHA256 = catalog::sha256Hex(manifestBytes)};
  if (auto st = workspace::atomic(core::joinPath(destination, kBundleFile), toJson(bundle)); !st)
    return std::unexpected(st.error());
  // The entry for destination itself is in its parent, so that directory needs a sync too.
  if (auto st = core::syncDirectory(core::dirName(destination)); !st) return std::unexpected(st.error());

  // Keys in alphabetical order, as the reply's map is shown.
  core::Json data = core::Json::object();
  data["architecture"] = bundle.architecture;
  data["backupID"] = backupID;
  // Constant, because credentials.json is one of the files copied above.
  data["containsCredentials"] = true;
  data["offlineRecovery"] = true;
  data["path"] = destination;
  return data;
}

// Settles the source, the name and the ports first, then copies the package and the data,
// validates the copy and registers the service last. An error in any earlier step therefore leaves
// no registered service.
Result<workspace::Service> importPortableBackup(Manager& m, const core::Context& ctx, const Arguments& arguments) {
  const auto source = argument(arguments, "source");
  if (source.empty() || source.front() != '/' || core::cleanPath(source) != source || overlaps(source, m.root))
    return core::fail("choose a separate absolute portable-backup directory");
  if (auto st = privateDir(source, false); !st) return std::unexpected(st.error());
  auto document = workspace::read(core::joinPath(source, kBundleFile));
  if (!document) return std::unexpected(document.error());
  auto bundle = portableBackupFromJson(*document);
  if (!bundle) return std::unexpected(bundle.error());

  // The portable directory read as the small data root it is, by a manager
  // that is never run and writes nothing there.
  auto portable = Manager::create(source, m.processLayer());
  portable->options().catalog = m.options().catalog;
  // Only the id and kind are needed to find the backup; the full service definition comes from its
  // manifest.
  workspace::Service owner;
  owner.id = bundle->serviceID;
  owner.kind = bundle->kind;
  auto stored = portable->snapshots().read(owner, bundle->backupID);
  if (!stored) return std::unexpected(stored.error());
  const auto& manifest = stored->manifest;
  auto manifestBytes = readOwnedDataFile(core::joinPath(stored->directory, "manifest.json"), kMaxManifestBytes);
  if (!manifestBytes) return std::unexpected(manifestBytes.error());
  // Both must agree: the bundle's package id selects the package that is copied, while the
  // manifest's id is the one the new service carries on.
  if (catalog::sha256Hex(*manifestBytes) != bundle->manifestSHA256 || manifest.service.packageID != bundle->packageID)
    return core::fail("portable backup manifest differs");

  auto name = argument(arguments, "name");
  // A service "cache" becomes "cache-restored". The default passes through the same check as a
  // name that was given.
  if (name.empty()) name = manifest.service.name + "-restored";
  if (!core::isValidName(name)) return core::fail("choose a valid restored service name");
  // Whatever the arguments do not override comes from the manifest, ports included. Importing
  // beside a registered original therefore needs another port, or the check for taken names and
  // ports refuses it.
  auto candidate = manifest.service;
  candidate.name = name;
  if (auto text = argument(arguments, "port"); !text.empty()) {
    auto port = parsePort(text);
    if (!port) return std::unexpected(port.error());
    candidate.port = *port;
  }
  // Checked after the override, so that a port taken from the manifest is held to the range too;
  // 1024 and 65535 are both allowed.
  if (candidate.port < 1024 || candidate.port > 65535) return core::fail("choose an unprivileged service port");
  if (auto text = argument(arguments, "secondary-port"); !text.empty()) {
    auto port = parsePort(text);
    if (!port) return std::unexpected(port.error());
    candidate.secondaryPort = *port;
  }
  if (auto st = validateEnginePorts(candidate); !st) return std::unexpected(st.error());
  auto state = workspace::load(m.root);
  if (!state) return std::unexpected(state.error());
  if (nameOrPortTaken(*state, candidate)) return core::fail("another managed service already uses that name or port");
  // The result lives only to the end of this statement, so nothing below may count on the ports
  // being held.
  if (auto reserved = reservePorts(candidate); !reserved) return std::unexpected(reserved.error());

  // The export's copy in the other direction, from the portable directory into this data root.
  auto package = catalog::copyInstalled(m.options().catalog, ctx, source, m.root, bundle->packageID);
  if (!package) return std::unexpected(package.error());

  auto service = candidate;
  // A new id keeps the import apart from the original service and from earlier imports of the same
  // backup. The bundle's service id only served to find the backup.
  service.id = workspace::id();
  service.autoStart = false;
  service.dataGeneration.clear();
  const auto services = core::joinPath(m.root, "services");
  if (auto st = privateDir(services, true); !st) return std::unexpected(st.error());
  const auto dir = serviceDir(m.root, service.id);
  if (auto st = core::makePrivateDirectory(dir); !st) return std::unexpected(st.error());
  if (auto st = m.snapshots().copyInto(ctx, *stored, dir, "backup credentials changed while importing"); !st)
    return std::unexpected(st.error());
  // Makes the new directory's entry durable before the registration refers to it.
  if (auto st = core::syncDirectory(services); !st) return std::unexpected(st.error());

  if (auto st = validateGeneration(m, ctx, service); !st)
    return std::unexpected(core::wrap("imported data failed isolated validation", st.error()));
  // The last look at the context before registering, so a request that ended during validation
  // adds no service.
  if (ctx.done()) return std::unexpected(ctx.err());
  // Copying and validating take time, so the name or port may have been registered since the check
  // above; the message is for that case.
  if (auto registered = registerService(ctx, m.root, service, "service name or port became registered during import");
      !registered)
    return std::unexpected(registered.error());
  return service;
}

}  // namespace vqx::control
