// The owned-process receipt, owned-process.json in the generation
// directory an engine was started for: with it a restarted daemon tells its
// own earlier engine, still finishing its clean shutdown, from a process it
// must leave alone.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/workspace/state.h"

namespace vqx::control {

inline constexpr std::string_view kReceiptFile = "owned-process.json";

struct OwnedProcessReceipt {
  int schemaVersion = 1;
  workspace::Service service;
  std::string processID;
  pid_t pid = 0;
  std::string startTicks;
  std::string bootID;
};

// Keys in order: schemaVersion, service, processID, pid, startTicks, bootID.
core::Json toJson(const OwnedProcessReceipt& receipt);
// Any missing key or wrong type: "invalid owned-process receipt".
Result<OwnedProcessReceipt> receiptFromJson(const core::Json& value);

// The process identifier of a first initialisation's bootstrap server is
// this prefix followed by the service id.
inline constexpr std::string_view kInitializePrefix = "initialize-";

// Whether the process identifier belongs to the service: its id, or a
// temporary instance of it ("validation-", "audit-", "import-" or
// "initialize-" followed by the id).
bool isProcessOf(const std::string& processID, const std::string& serviceID);
// Whether the process identifier is a temporary instance whose data is
// thrown away or checked again when its daemon dies ("import-",
// "validation-" or "initialize-" followed by the id): such a process is
// killed, not stopped cleanly, when the daemon dies.
bool isDisposableInstance(const std::string& processID, const std::string& serviceID);

}  // namespace vqx::control
