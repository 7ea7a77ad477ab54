// The local backups of one data root (backups/<service id>/<backup id>/):
// the copy of a stopped service's data, the reading back of one backup as
// untrusted input, the listing, and new data generations built from a
// backup. Engines are not its business: the manager brings a service to a
// stop before asking for its copy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/control/snapshots.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/workspace/state.h"

namespace vqx::control {

// In a backup directory from its creation until its summary exists.
inline constexpr std::string_view kIncompleteMarker = ".vqx-incomplete";
// A new backup directory is made under this prefix and its id, gets its
// marker there and only then takes its id as its name.
inline constexpr std::string_view kUnplacedPrefix = ".vqx-new-";

class Snapshots {
 public:
  // Checks the service's credentials before they are copied into a backup.
  using CredentialCheck = std::function<Status(const workspace::Service&)>;
  // Called with "directory" once a new backup directory exists, still under
  // its unplaced name and without its marker, and with "placed" once it is
  // under its id with the marker: the points a kill may hit.
  using StepHook = std::function<void(std::string_view step)>;

  // copy and step are read at every snapshot, so they may change; both must
  // outlive the part.
  Snapshots(std::string root, const CopyOptions& copy, CredentialCheck checkCredentials, const StepHook& step);

  // backups/<service id> of the data root.
  std::string directory(const std::string& serviceID) const;
  // The snapshot of a service whose engine has stopped: no other process
  // may use the data, before the copy or after it; the backup directory is
  // complete once summary.json, written last, exists. released, when given,
  // is called once every data file and the credentials were read and the
  // data was found unused a second time, before the copy is made durable
  // and the manifest and summary are written: from then on the snapshot no
  // longer needs the engine stopped. It is not called when the snapshot
  // fails before that point.
  // named, when given, is told the new backup's id before its directory is
  // made; its failure ends the snapshot before anything is written. The
  // directory is made under kUnplacedPrefix and the id, and is renamed to
  // the id only once it holds kIncompleteMarker, which stays until
  // summary.json exists: a snapshot cut off by the death of the process, at
  // whatever point, is known for what it is.
  // marked, when given, is called with the backup (its id and directory)
  // once the manifest is written and before summary.json: what the caller
  // writes there is in every backup that is ever complete, however the
  // process ends, and goes with the directory of one that is not. Its
  // failure ends the snapshot, incomplete.
  using Naming = std::function<Status(const std::string& backupID)>;
  using Marking = std::function<Status(const Backup& backup)>;
  Result<Backup> take(const core::Context& ctx, const workspace::Service& service,
                      const std::function<void()>& released = {}, const Naming& named = {},
                      const Marking& marked = {}) const;
  // Removes the service's backup directories that a killed snapshot left
  // incomplete: every unplaced one, and under an id one with the marker and
  // no summary.json, or one that holds nothing but temporary files (as a
  // kill before its marker was written left it, when the marker was written
  // after the directory took its id). Only at daemon start, under the
  // operation slot, when no snapshot can be in progress.
  Status removeIncomplete(const std::string& serviceID) const;
  // Reads one backup of the service back as untrusted input: private
  // directories and manifest, this service in the supported format, a safe
  // inventory and unchanged credentials. Data files are not hashed here.
  Result<StoredBackup> read(const workspace::Service& service, const std::string& id) const;
  // The summaries of the service's complete backups, newest first.
  Result<std::vector<Backup>> list(const workspace::Service& service) const;
  // Builds a new generation directory from a backup read by read and
  // returns the registration that names it; the state file is not touched.
  Result<workspace::Service> makeGeneration(const core::Context& ctx, const std::string& backupDir,
                                            const workspace::Service& current, const BackupManifest& manifest) const;
  // Fills a new generation directory from a backup read by read: its data
  // copied against the manifest's inventory, then its credentials, which
  // must still match the manifest's checksum (else changed).
  Status copyInto(const core::Context& ctx, const StoredBackup& backup, const std::string& generation,
                  std::string_view changed) const;

 private:
  const std::string root_;
  const CopyOptions& copy_;
  const CredentialCheck checkCredentials_;
  const StepHook& step_;
};

}  // namespace vqx::control
