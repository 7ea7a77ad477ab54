// The daemon's fixed names and the records the service manager answers with:
// what a restore hands back, a backup beside its error, and the shared status
// list. Kept apart from the manager so that readers of these records need not
// see the whole manager.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/control/snapshots.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/workspace/state.h"

namespace vqx::control {

inline constexpr std::string_view kLockFile = "daemon.lock";
// sun_path holds 108 bytes; the socket path is kept well inside it.
inline constexpr std::size_t kMaxSocketPath = 100;
inline constexpr std::string_view kReadyLine = "VQX is ready.\n";

// What a restore or rollback answers: the new registration, the backup it
// restored, the rollback snapshot it took first and the previous
// generation's data directory, which stays on disk.
struct Restored {
  workspace::Service service;
  std::string restoredBackup;
  std::string rollbackBackup;
  std::string retainedOriginal;
};
// Keys in alphabetical order.
core::Json toJson(const Restored& restored);

// A snapshot beside the error of the backup that took it.
struct TakenBackup {
  std::optional<Backup> taken;
  Status result;
};

// The status records of every registered service, in state-file order, and
// their compact JSON text; both are shared and never change.
struct StatusList {
  std::shared_ptr<const core::Json> records;
  std::shared_ptr<const std::string> text;
};

// RFC 3339 in UTC with whole seconds, as the daemon reports times:
// 2026-01-02T03:04:05Z.
std::string formatTime(std::chrono::system_clock::time_point t);

}  // namespace vqx::control
