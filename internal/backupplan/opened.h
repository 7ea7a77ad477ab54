// What runs of a plan opened and have not settled yet: the snapshots the
// export hook named and the multipart uploads the storage began. Each is
// written down durably before it can exist, so that after the process was
// killed the next run or daemon start adopts the snapshots into the plan's
// history and aborts the uploads, instead of leaving them behind for good.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/backupplan/plans.h"

namespace vqx::backupplan {

struct OpenedUpload {
  std::string key;
  std::string uploadId;
};

struct Opened {
  int schemaVersion = 1;
  // The snapshots the export hook named, each from the time it was named:
  // the local copies they become once adopted.
  std::vector<LocalCopy> snapshots;
  std::vector<OpenedUpload> uploads;

  bool empty() const { return snapshots.empty() && uploads.empty(); }
};

// The plan's record; a missing file reads as an empty record, one that does
// not read fails with kUnreadablePlan.
Result<Opened> readOpened(const Store& store, const std::string& name);
// Writes the record (flushed, atomic); an empty one removes the file.
Status writeOpened(const Store& store, const std::string& name, const Opened& opened);

// Adds the snapshots of the record that the history lacks as local copies
// (from the time they were named); true when it added any.
bool adoptSnapshots(PlanStatus& status, const Opened& opened);

// Each plan's failure under its name, one a line, while the other plans
// are still done: one damaged plan must not hold back the rest.
class PlanFailures {
 public:
  void add(const std::string& name, const Error& e) {
    Error named = e.is(kUnreadablePlan) ? e : core::wrap("backup plan " + name, e);
    failed_ = failed_ ? core::join(*failed_, named) : named;
  }
  Status result() const {
    if (failed_) return std::unexpected(*failed_);
    return {};
  }

 private:
  std::optional<Error> failed_;
};

// The record of one run, changed from the run's threads.
class OpenedRecord {
 public:
  OpenedRecord(const Store& store, std::string name, Opened opened)
      : store_(store), name_(std::move(name)), opened_(std::move(opened)) {}

  Status addSnapshot(const std::string& service, const std::string& backupID, TimePoint at);
  Status dropSnapshots();
  Status addUpload(const std::string& key, const std::string& uploadId);
  Status dropUpload(const std::string& key, const std::string& uploadId);
  std::vector<OpenedUpload> uploads() const;

 private:
  Status saveLocked() const;

  const Store& store_;
  const std::string name_;
  mutable std::mutex mu_;
  Opened opened_;  // guarded by mu_
};

}  // namespace vqx::backupplan
