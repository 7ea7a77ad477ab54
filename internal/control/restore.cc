// Backup, restore and rollback of a service, each a service transaction.
// A restore never writes over live data: it snapshots the current data,
// builds a new generation from the chosen backup, proves it with an isolated
// engine on fresh loopback ports and only then switches the registration.
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/registration.h"
#include "internal/control/snapshot_store.h"
#include "internal/control/transactions.h"
#include "internal/core/cores.h"
#include "internal/core/fields.h"
#include "internal/core/task_group.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {

namespace {

const core::Fields<Restored>& restoredFields() {
  static const core::Fields<Restored> table{
      core::field("restoredBackup", &Restored::restoredBackup),
      core::field("retainedOriginal", &Restored::retainedOriginal),
      core::field("rollbackBackup", &Restored::rollbackBackup),
      core::recordField("service", &Restored::service, workspace::serviceFields(), "service"),
  };
  return table;
}

// The rollback snapshot reads the live data and the new generation the
// chosen backup, so the two copies need not wait for each other. With two
// processors idle and room on the disk for both at once, the generation is
// copied on a thread of its own while the snapshot is taken: one copy alone
// leaves part of the disk's and the processors' time unused, two at once
// write about as fast as the disk takes them. The copy begins once the
// engine has stopped, not before: the engine's last flushes at its stop
// would each wait for the copy's data on its way to the disk, and hold the
// snapshot back until the copy had ended. The restore still takes the
// results in its own order (the snapshot, its id in the journal, then the
// generation), so a crash or failure leaves what it would have left, plus at
// most a generation that never became current.
class GenerationBeside {
 public:
  GenerationBeside(Manager& m, const core::Context& ctx, const workspace::Service& service,
                   const StoredBackup& stored)
      : m_(m), service_(service), stored_(stored), scope_(core::Context::withCancel(ctx)) {}
  // Cancels a copy still under way and waits for it.
  ~GenerationBeside() {
    scope_.cancel();
    tasks_.wait();
  }
  GenerationBeside(const GenerationBeside&) = delete;
  GenerationBeside& operator=(const GenerationBeside&) = delete;

  // Called by the snapshot once the engine has stopped.
  void begin() {
    const unsigned threads = m_.options().snapshotCopy.threads;
    if ((threads > 0 ? threads : core::idleCores()) < 2) return;
    auto live = scanData(dataDir(m_.root, service_));
    if (!live) return;  // the snapshot's own scan gives the error
    std::int64_t bytes = live->bytes;
    for (const auto& row : stored_.manifest.files) {
      if (row.size < 0 || row.size > std::numeric_limits<std::int64_t>::max() - bytes) return;
      bytes += row.size;
    }
    if (!freeSpace(serviceDir(m_.root, service_.id), bytes, *m_.options().snapshotCopy.space))
      return;  // one after the other, each with its own shortage
    auto& snapshots = m_.snapshots();
    const core::Context& child = scope_.context;
    started_ = static_cast<bool>(tasks_.start([this, &snapshots, child] {
      result_ = snapshots.makeGeneration(child, stored_.directory, service_, stored_.manifest);
    }));
  }
  bool started() const { return started_; }
  Result<workspace::Service> wait() {
    tasks_.wait();
    return std::move(result_);
  }

 private:
  Manager& m_;
  const workspace::Service& service_;
  const StoredBackup& stored_;
  core::Context::WithCancel scope_;
  core::TaskGroup tasks_;
  bool started_ = false;
  Result<workspace::Service> result_ = core::fail("generation not made");
};

// A backup's engine may start again once the snapshot has read the data
// and found it unused: the copy's flush, the manifest and the summary then
// take the disk while the engine starts, instead of before it. Only the
// start moves: resumeBefore still ends the transaction after the snapshot,
// taking this start's result for its own, so the journal and the steps
// keep their order.
class RestartBeside {
 public:
  RestartBeside(Manager& m, const Transaction& transaction) : m_(m), transaction_(transaction) {}
  ~RestartBeside() { tasks_.wait(); }
  RestartBeside(const RestartBeside&) = delete;
  RestartBeside& operator=(const RestartBeside&) = delete;

  // Called by the snapshot once the engine may start.
  void begin() {
    if (!transaction_.wasRunning || transaction_.after) return;
    (void)tasks_.start([this] {
      // The check and the limit resumeBefore would give the start.
      auto [ctx, cancel] = core::Context::withTimeout(core::Context::background(), m_.options().undoLimit);
      const auto& before = transaction_.before;
      if (auto current = registered(m_, before.id); current && *current == before) {
        started_ = m_.startAs(ctx, before.id, before);
      }
      cancel();
    });
  }
  // The start's result once it ended; nothing when none was made here.
  const std::optional<Status>& wait() {
    tasks_.wait();
    return started_;
  }

 private:
  Manager& m_;
  const Transaction& transaction_;
  std::optional<Status> started_;
  core::TaskGroup tasks_;
};

}  // namespace

core::Json toJson(const Restored& r) { return restoredFields().encode(r); }

Status writeRollbackPointer(Manager& m, const std::string& serviceID, const std::string& backupID) {
  core::Json pointer = core::Json::object();
  pointer["backupID"] = backupID;
  if (auto st = workspace::atomic(rollbackFile(m.root, serviceID), pointer); !st) return st;
  m.options().stepHook("pointer");
  return {};
}

TakenBackup takeBackup(Manager& m, const core::Context& ctx, const workspace::Service& service,
                       const Snapshots::Naming& named, const Snapshots::Marking& marked) {
  TakenBackup out;
  auto transaction = beginTransaction(m, "backup", service);
  if (!transaction) {
    out.result = std::unexpected(transaction.error());
    return out;
  }
  RestartBeside restart(m, *transaction);
  auto taken = m.snapshot(ctx, service, [&] { restart.begin(); }, {}, named, marked);
  m.options().stepHook("snapshot");
  if (taken) out.taken = *taken;
  else out.result = std::unexpected(taken.error());
  // Success or not, the service goes back to how it was.
  if (auto resumed = resumeBefore(m, *transaction, restart.wait()); !resumed) {
    m.supervision().setRecovery(service.id, resumed.error());
    out.result = std::unexpected(core::wrap("backup recovery needs attention", resumed.error()));
  }
  return out;
}

Result<Backup> Manager::backup(const core::Context& ctx, const workspace::Service& service) {
  auto taken = takeBackup(*this, ctx, service);
  if (!taken.result) return std::unexpected(taken.result.error());
  return *taken.taken;
}

Status validateGeneration(Manager& m, const core::Context& ctx, const workspace::Service& replacement) {
  auto instance = replacement;
  auto port = freeLoopbackPort();
  if (!port) return std::unexpected(port.error());
  instance.port = *port;
  if (replacement.secondaryPort != 0) {
    auto secondary = freeLoopbackPort();
    if (!secondary) return std::unexpected(secondary.error());
    if (*secondary == instance.port) return core::fail("could not reserve distinct validation ports");
    instance.secondaryPort = *secondary;
  }
  const std::string processID = "validation-" + replacement.id;
  auto started = m.startAs(ctx, processID, instance);
  if (started) m.options().stepHook("validating");
  auto stopped = m.stopEngine(processID);
  if (!started) return started;
  return cleanStop(stopped, "the validation instance of " + replacement.name);
}

Status switchGeneration(Manager& m, const core::Context& ctx, Transaction& transaction,
                        const workspace::Service& replacement) {
  auto& journal = m.journal();
  if (auto st = journal.update(transaction, [&](Transaction& t) { t.after = replacement; }, "after"); !st) return st;
  if (auto valid = validateGeneration(m, ctx, replacement); !valid) {
    return std::unexpected(core::wrap("replacement data failed isolated validation", valid.error()));
  }
  if (ctx.done()) return std::unexpected(ctx.err());
  if (auto st = journal.update(transaction, [](Transaction& t) { t.phase = kSwitching; }, "switching"); !st)
    return st;
  if (auto st = replaceService(m, transaction.before, replacement); !st) return st;
  m.options().stepHook("replaced");
  if (auto st = journal.update(transaction, [](Transaction& t) { t.phase = kCommitted; }, "committed"); !st)
    return st;
  // From the commit on the client no longer decides anything: the engine
  // start (with its own readiness limit) and the transaction's end run under
  // the daemon's context, so a client that hangs up now still leaves the
  // service running, and a daemon that stops leaves it to its own recovery.
  const auto daemon = m.daemonContext();
  // Written only once committed: an undone switch keeps the previous target.
  if (auto st = writeRollbackPointer(m, replacement.id, transaction.backupID); !st) return st;
  if (transaction.wasRunning) {
    if (auto started = m.startAs(daemon, replacement.id, replacement); !started) {
      return std::unexpected(core::wrap("replacement is committed and needs recovery", started.error()));
    }
    m.options().stepHook("restarted");
  }
  return journal.finish(transaction);
}

Result<Restored> Manager::restore(const core::Context& ctx, const std::string& backupID,
                                  const workspace::Service& service) {
  auto stored = snapshots_.read(service, backupID);
  if (!stored) return std::unexpected(stored.error());
  if (auto bound = boundPackage(stored->manifest.service); !bound) {
    return std::unexpected(core::wrap("backup engine is unavailable or invalid", bound.error()));
  }
  auto transaction = beginTransaction(*this, "restore", service);
  if (!transaction) return std::unexpected(transaction.error());
  Restored out{.restoredBackup = backupID, .retainedOriginal = dataDir(root, service)};
  auto done = runTransaction(*this, *transaction, "operation failed and recovery needs attention", [&]() -> Status {
    // A failure before the generation is taken ends its copy on the way out.
    GenerationBeside beside(*this, ctx, service, *stored);
    auto rollbackSnapshot = snapshot(ctx, service, {}, [&] { beside.begin(); });
    if (!rollbackSnapshot) return std::unexpected(rollbackSnapshot.error());
    options_.stepHook("snapshot");
    out.rollbackBackup = rollbackSnapshot->id;
    if (auto st = journal_.update(*transaction, [&](Transaction& t) { t.backupID = out.rollbackBackup; }, "backupID");
        !st)
      return st;
    auto replacement = beside.started() ? beside.wait()
                                        : snapshots_.makeGeneration(ctx, stored->directory, service, stored->manifest);
    if (!replacement) return std::unexpected(replacement.error());
    options_.stepHook("generation");
    out.service = *replacement;
    return switchGeneration(*this, ctx, *transaction, *replacement);
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Result<Restored> Manager::rollback(const core::Context& ctx, const workspace::Service& service) {
  auto pointer = workspace::read(rollbackFile(root, service.id));
  bool strings = pointer && pointer->is_object();
  if (strings) {
    for (const auto& [key, value] : pointer->items()) strings = strings && value.is_string();
  }
  if (!strings) return core::fail("there is no retained rollback snapshot for this service");
  auto id = pointer->contains("backupID") ? (*pointer)["backupID"].get<std::string>() : std::string();
  return restore(ctx, id, service);
}

}  // namespace vqx::control
