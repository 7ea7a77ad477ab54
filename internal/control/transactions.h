// The operation journal of a service transaction: transactions/<id>.json in
// the data root exists from the first change of a backup, restore or update
// until the service is back in a consistent state, so a daemon that died in
// between finds it at its next start and rolls the operation back (before
// "committed") or forward (from "committed" on).
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace vqx::control
