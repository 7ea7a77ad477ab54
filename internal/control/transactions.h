// The operation journal of a service transaction: transactions/<id>.json in
// the data root exists from the first change of a backup, restore or update
// until the service is back in a consistent state, so a daemon that died in
// between finds it at its next start and rolls the operation back (before
// "committed") or forward (from "committed" on).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/workspace/state.h"

namespace vqx::control {

inline constexpr std::string_view kTransactionsDir = "transactions";

// Phases: undone while "preparing" or "switching", completed once
// "committed".
inline constexpr std::string_view kPreparing = "preparing";
inline constexpr std::string_view kSwitching = "switching";
inline constexpr std::string_view kCommitted = "committed";

struct Transaction {
  int schemaVersion = 1;
  std::string id;      // 32 lowercase hex
  std::string action;  // "backup", "restore" or "update"
  std::string phase;
  workspace::Service before;
  // The replacement registration (a new data generation), once it exists.
  std::optional<workspace::Service> after;
  // The service was running, or had an automatic restart pending, when the
  // operation began: it runs again once the transaction ends.
  bool wasRunning = false;
  // The rollback snapshot the operation took; "" until then.
  std::string backupID;

  bool operator==(const Transaction&) const = default;
};

// transactions/<service id>.json of the data root.
std::string transactionFile(const std::string& root, const std::string& serviceID);

// Members in declared order; after and backupID are omitted when absent.
core::Json toJson(const Transaction& transaction);
// Decodes the members without judging them (recovery does); a member of the
// wrong type or a registration that does not decode is refused.
Result<Transaction> transactionFromJson(const core::Json& value);

// The journal directory of one data root (transactions/): it writes,
// advances and finishes the journals of running operations and reads back
// the ones a crash left for recovery. It holds no lock: journals are written
// only under the manager's operation slot, and recovery runs under it too.
class Journal {
 public:
  using StepHook = std::function<void(std::string_view step)>;

  // step is called with the step's name after each journal write; it is
  // read at every call, so it may change, and must outlive the journal.
  Journal(std::string root, const StepHook& step);

  // Writes the journal of a new "preparing" transaction for the service;
  // refused with "an interrupted operation needs recovery before starting
  // another" while the service's journal exists.
  Result<Transaction> begin(std::string_view action, const workspace::Service& service, bool wasRunning);
  // Applies change to a copy, saves it and only then takes it over, so the
  // journal in memory never runs ahead of the one on disk; step names the
  // point for the step hook.
  Status update(Transaction& transaction, const std::function<void(Transaction&)>& change, std::string_view step);
  // Removes the journal (a missing one is fine) and flushes its directory.
  Status finish(const Transaction& transaction);

  // Recovery reading. True when the journal directory exists at all.
  bool present() const;
  // The directory is a private directory of this account.
  Status checkDirectory() const;
  // The service ids that have a journal, in directory order.
  Result<std::vector<std::string>> serviceIDs() const;
  // The service's journal once it passed every check recovery makes before
  // acting on one; nothing when the service has none. A service id that is
  // not a valid name is "invalid recovery identity".
  Result<std::optional<Transaction>> read(const std::string& serviceID) const;

 private:
  // Writes the journal atomically, creating the directory private on first use.
  Status save(const Transaction& transaction) const;

  const std::string root_;
  const StepHook& step_;
};

}  // namespace vqx::control
