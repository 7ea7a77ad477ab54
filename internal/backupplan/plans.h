// Backup plans: named daily schedules that back chosen services up offsite.
// One private file per plan (backup-plans/<name>.json in the data root)
// holds the settings together with the run history; the daemon is its only
// writer. Every change of one plan happens under the plan's lock file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backupplan/destination.h"
#include "internal/backupplan/private_files.h"
#include "internal/backupplan/s3.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/file_lock.h"
#include "internal/core/json.h"

namespace vqx::backupplan {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::size_t kHistoryLimit = 25'000;
inline constexpr std::string_view kPlanDirectory = "backup-plans";
// Runs work below it, one directory per plan; List never reads it.
inline constexpr std::string_view kWorkDirectory = ".vqx-work";

inline constexpr std::string_view kPlanBusy = "this backup plan is already running or being changed";
// A plan file or record of opened work that exists but does not read. Its
// message names the plan and the file, tells a damaged file from one that a
// newer version wrote, and says what to do and what that costs; a caller
// that reports several plans adds no name of its own to it.
inline constexpr core::ErrorKind kUnreadablePlan{"unreadable backup plan"};
inline constexpr std::string_view kInterruptedNotice =
    "The previous backup attempt was interrupted. Previously verified local and offsite copies were retained.";

struct Plan {
  int schemaVersion = 1;
  std::string name;
  std::string nameSpace;  // "namespace" in the file
  std::vector<std::string> services;
  std::string atUTC;
  int keep = 0;
  int localKeep = 0;
  bool enabled = false;
  Destination destination;
  std::string credentialsFile;
  std::string keyFile;

  // The plan's rules, first failure wins.
  Status validate(const std::string& dataRoot) const;
};

// One verified offsite object.
struct Object {
  std::string service;
  std::string backupID;
  std::string key;
  std::string sha256;
  std::int64_t bytes = 0;
  TimePoint verifiedAt;
  std::string destinationID;
};

// One local snapshot that a run of the plan created.
struct LocalCopy {
  std::string service;
  std::string backupID;
  TimePoint createdAt;
};

// A plan with its run history: what the plan file holds and what the daemon
// returns. The default time point is "unset" (written as the zero time).
struct PlanStatus {
  Plan plan;
  bool running = false;
  TimePoint startedAt;
  TimePoint lastAttempt;
  TimePoint lastSuccess;
  std::string lastError;
  TimePoint nextRetry;
  int failures = 0;
  std::vector<Object> objects;
  std::vector<LocalCopy> localCopies;
  // Set only in the daemon's output; the store writes back what it read.
  std::int64_t verifiedObjectCount = 0;
  std::int64_t localCopyCount = 0;
};

core::Json toJson(const PlanStatus& status);
core::Json toJson(const RemoteObject& object);
// Refuses keys the records do not define, at every level.
Result<PlanStatus> planStatusFromJson(const core::Json& value);

// A status beside the error of the operation that returned it (the stored or
// empty status when the operation failed before it changed anything).
struct PlanOutcome {
  PlanStatus status;
  Status result;
};

// The plans whose files read, in name order, beside what keeps any plan
// from running as it is: each plan whose file or record of opened work does
// not read, one a line (kUnreadablePlan), or the failure to list at all.
struct PlanList {
  std::vector<PlanStatus> plans;
  // The plans left out of plans because their files do not read.
  std::vector<std::string> unreadable;
  Status result;
};

// The snapshot id whenever a snapshot exists (also beside an error); an
// empty id means that none was taken.
struct Exported {
  std::string backupID;
  Status result;
};
// Called by the export hook with the id of the snapshot it is about to
// take, before the snapshot's directory exists; the run records it durably,
// so that a snapshot whose run was killed is still adopted into the plan's
// history. When it fails, the hook takes no snapshot and fails with its error.
using SnapshotNaming = std::function<Status(const std::string& backupID)>;
using ExportHook = std::function<Exported(const core::Context& ctx, const std::string& service,
                                          const std::string& destination, const SnapshotNaming& naming)>;
// True when the snapshot was deleted or no longer exists; false when it
// must stay.
using PruneHook =
    std::function<Result<bool>(const core::Context& ctx, const std::string& service, const std::string& backupID)>;
using ClientMaker = std::function<Result<S3>(const Destination&, const Credentials&)>;

// The plan store of one data root. A store without an export hook cannot run
// plans; one without a prune hook runs them without local retention.
struct Store {
  std::string root;
  ExportHook exportHook;
  PruneHook prune;
  std::function<TimePoint()> clock = [] { return std::chrono::system_clock::now(); };
  ClientMaker makeClient = newS3;
  // Called with a name after every save of a run and between its steps:
  // "running", "client", "snapshot-named" (the export hook's snapshot
  // recorded as opened), "local-copy", "sealing" (per file sealed),
  // "upload-opened" (a multipart upload recorded as opened, on the
  // uploading thread), "sealed", "object", "service-done", "retention-delete",
  // "retention-saved", "prune", "pruned", "finishing" and "finished".
  // Does nothing by default.
  std::function<void(std::string_view step)> step = [](std::string_view) {};

  // <root>/backup-plans/<name>.json
  std::string path(const std::string& name) const;
  // <root>/backup-plans/.vqx-work/<name>
  std::string workDirectory(const std::string& name) const;
  // The data root, then the private backup-plans directory.
  Status ensure() const;
  // The plan lock: an exclusive flock on backup-plans/<name>.lock, never
  // waited for.
  Result<core::FileLock> lock(const std::string& name) const;
  // Reads and checks one plan file; a missing one keeps ENOENT, every other
  // failure is of kind kUnreadablePlan.
  Result<PlanStatus> read(const std::string& name) const;
  // The plan as read, beside the first thing that keeps it from running as
  // it is: its file (the status then empty) or its record of opened work.
  PlanOutcome inspect(const std::string& name) const;
  Status save(const PlanStatus& status) const;

  PlanOutcome set(Plan plan) const;
  PlanOutcome disable(const std::string& name) const;
  // Every plan in name order, each inspected; one that does not read is
  // named in the result while the others are still listed.
  PlanList list() const;
  // The names of the plan files, in byte order, none of them read.
  Result<std::vector<std::string>> names() const;
  // The S3 client and the recovery key of the plan (credential file, key
  // file, client maker; the first error unchanged).
  Result<std::pair<S3, RecoveryKey>> client(const Plan& plan) const;

  // Runs the plan now, whatever its schedule; the status as finally
  // recorded beside the run's error.
  PlanOutcome run(const core::Context& ctx, const std::string& name) const;
  // Closes runs that a dead process left marked as running, adopts the
  // snapshots their runs had named into the plans' histories, and removes
  // what killed downloads left beside their destinations. Local work only:
  // the daemon calls it before it answers any request. Each plan is
  // recovered on its own: one whose file or record of opened work does not
  // read is named in the error, one line per plan, and the others are
  // still recovered; a run of it cut off is closed all the same.
  Status recoverInterrupted() const;
  // Aborts the multipart uploads that killed runs left open, of every plan
  // that is not running now; an abort that fails is tried again next time.
  // A plan that cannot be handled is named in the error, as above, and the
  // others are still handled.
  Status abortOpenedUploads(const core::Context& ctx) const;

  // <root>/backup-plans/.vqx-work/.opened/<name>.json: what runs of the
  // plan opened and have not settled yet.
  std::string openedPath(const std::string& name) const;
  // <root>/backup-plans/.vqx-work/.downloads: one note per download.
  std::string downloadsDirectory() const;

  // The objects under the plan's destination (every plan's namespace under
  // its prefix when allNamespaces).
  Result<std::vector<RemoteObject>> remoteList(const core::Context& ctx, const std::string& name,
                                               bool allNamespaces) const;
  // Fetches, authenticates and unpacks one object into a new directory.
  // Where it works is written down first, so that the daemon's next start
  // removes what a download cut off by a kill left beside the destination.
  Status download(const core::Context& ctx, const std::string& name, const std::string& object,
                  const std::string& destination) const;
  // Removes the working directories of downloads that no live process
  // holds, beside every destination written down.
  void removeDownloadLeftovers() const;
};

// Recovery without a plan: touches no file of the data root.
Status recover(const core::Context& ctx, const std::string& dataRoot, const std::string& credentialsFile,
               const std::string& keyFile, const Destination& destination, const std::string& object,
               const std::string& target, const ClientMaker& makeClient = newS3);

// The path is non-empty, absolute, clean, not the data root and not below it
// (compared as text: no link is resolved).
bool outside(const std::string& path, const std::string& dataRoot);
// SHA-256 over the fixed compact identity text of destination, key and
// namespace.
std::string destinationID(const Plan& plan, const RecoveryKey& key);
// "HH:MM" of a 24-hour clock; nullopt for anything else.
std::optional<std::chrono::minutes> parseTimeOfDay(std::string_view text);
bool due(TimePoint now, const PlanStatus& status);
// 15 minutes doubled for every failure after the first, at most 6 hours.
std::chrono::minutes retryDelay(int failures);

}  // namespace vqx::backupplan
