/*
 * Keeps the list of snapshots and uploads a run has opened, and merges leftover snapshots into a
 * plan's history. Each change to the record is made under the mutex and then written out whole
 * before the call returns. If the write fails, the caller gets the error while the change stays in
 * memory and goes out with the next save.
 */
#include "internal/backupplan/opened.h"

#include <algorithm>

namespace vqx::backupplan {

bool adoptSnapshots(PlanStatus& status, const Opened& opened) {
  bool added = false;
  for (const auto& s : opened.snapshots) {
    // The time is ignored in the match. Copies added earlier in this loop are searched too, so a
    // snapshot recorded twice is adopted once.
    bool known = std::any_of(status.localCopies.begin(), status.localCopies.end(), [&](const LocalCopy& c) {
      return c.service == s.service && c.backupID == s.backupID;
    });
    if (known) continue;
    status.localCopies.push_back(s);
    added = true;
  }
  return added;
}

Status OpenedRecord::addSnapshot(const std::string& service, const std::string& backupID, TimePoint at) {
  std::lock_guard lock(mu_);
  opened_.snapshots.push_back(LocalCopy{service, backupID, at});
  return saveLocked();
}

Status OpenedRecord::dropSnapshots() {
  std::lock_guard lock(mu_);
  if (opened_.snapshots.empty()) return {};
  opened_.snapshots.clear();
  return saveLocked();
}

Status OpenedRecord::addUpload(const std::string& key, const std::string& uploadId) {
  std::lock_guard lock(mu_);
  opened_.uploads.push_back(OpenedUpload{key, uploadId});
  return saveLocked();
}

Status OpenedRecord::dropUpload(const std::string& key, const std::string& uploadId) {
  std::lock_guard lock(mu_);
  std::erase_if(opened_.uploads, [&](const OpenedUpload& u) { return u.key == key && u.uploadId == uploadId; });
  return saveLocked();
}

std::vector<OpenedUpload> OpenedRecord::uploads() const {
  std::lock_guard lock(mu_);
  return opened_.uploads;
}

// Call with mu_ held; it does not lock, because std::mutex cannot be taken twice by one thread.
Status OpenedRecord::saveLocked() const { return writeOpened(store_, name_, opened_); }

}  // namespace vqx::backupplan
