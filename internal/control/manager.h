// The service manager: the daemon's one object for a data root. It owns the
// control socket and its run loop and the operation slot that serialises
// every mutating service operation, and wires its parts together: the
// process table of the engines it started, supervision's restart and
// recovery tables, the transaction journal and the local snapshots.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "internal/backupplan/plans.h"
#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/control/manager_options.h"
#include "internal/control/process_table.h"
#include "internal/control/protocol.h"
#include "internal/control/service_results.h"
#include "internal/control/snapshot_store.h"
#include "internal/control/snapshots.h"
#include "internal/control/supervision.h"
#include "internal/control/transactions.h"
#include "internal/control/updates.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/processes.h"
#include "internal/workspace/state.h"

namespace vqx::dbimport {
class Importer;
}  // namespace vqx::dbimport

namespace vqx::control {

struct ProcessView;

// Thread-safe: many connections call answer at once; the tables are guarded
// by one mutex that is never held while waiting for a process, a file lock
// or the operation slot.
class Manager final : public Handler {
 public:
  // The manager of one data root; nothing is touched on disk until Run.
  // Engine processes are started, signalled and waited for through
  // processes, which must outlive the manager.
  static std::unique_ptr<Manager> create(std::string root, core::Processes& processes = core::systemProcesses());
  ~Manager() override;

  const std::string root;
  // The limits and seams; production values unless a test changes them.
  ManagerOptions& options() { return options_; }
  const ManagerOptions& options() const { return options_; }

  // The daemon's run loop. Takes daemon.lock (a busy lock fails at once),
  // listens on control.sock, starts the background tasks, prints "VQX is
  // ready." on standard error and serves connections until ctx ends, SIGINT
  // or SIGTERM arrives or daemon.stop is requested; then waits without a
  // limit until every connection's operation and every task of its own has
  // returned (each sees the daemon's end through its context), takes the
  // operation slot, which is free by then, stops every owned process and
  // removes the socket. The engines are never stopped beneath a running
  // operation; an operation that runs on keeps them running, and a further
  // SIGINT or SIGTERM then ends the process at once (the engines get their
  // parent-death signal). No error when it ended because it was told to stop.
  Status run(const core::Context& ctx);

  // Answers one control request other than daemon.stop by its row of the
  // operation table (operations.h); the reply carries the request's id.
  Response answer(const core::Context& ctx, const Request& request) override;
  // Ends the daemon's run loop (the connection server calls it after the
  // daemon.stop reply).
  void stopDaemon() override;
  // True for the operations whose row says they are answered on the
  // serving thread.
  bool immediate(const Request& request) const override;
  // True for the operations whose row takes the operation slot.
  bool takesSlot(const Request& request) const override;

  // The operation slot: at most one holder at a time. Releasing is idempotent
  // and also happens on destruction.
  class OperationSlot {
   public:
    OperationSlot() = default;
    OperationSlot(OperationSlot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    OperationSlot& operator=(OperationSlot&& o) noexcept;
    ~OperationSlot() { release(); }
    void release();

   private:
    friend class Manager;
    explicit OperationSlot(Manager* owner) : owner_(owner) {}
    Manager* owner_ = nullptr;
  };
  // Waits for the slot until ctx ends; then fails with the context's error.
  Result<OperationSlot> operation(const core::Context& ctx);

  // The running daemon's context; background outside run.
  core::Context daemonContext() const;
  // The process layer the manager was made with.
  core::Processes& processLayer() const { return processLayer_; }

  // The owned engine processes and supervision's tables.
  ProcessTable& processes() { return processes_; }
  const ProcessTable& processes() const { return processes_; }
  Supervision& supervision() { return supervision_; }
  const Supervision& supervision() const { return supervision_; }

  // The status record of every registered service, in state-file order.
  Result<core::Json> status() const;
  // The same list with its text. While the registrations and everything the
  // tables say about them are unchanged, the list made before is returned
  // again instead of being made anew.
  Result<StatusList> statusList() const;

  // Registers a new service from the services.add arguments (kind, name,
  // port, secondary-port, version, autostart): checks, installs its package,
  // creates its directory, credentials and first database, then appends it
  // to the state under the workspace lock. The service is left stopped.
  Result<workspace::Service> add(const core::Context& ctx, const Arguments& arguments);
  // The checked members of the service's credentials.json ("username" is
  // "vqx", "password" 64 lowercase hex characters).
  Result<std::map<std::string, std::string>> credentials(const workspace::Service& service) const;
  // The service's installed package, re-verified in full, which must still
  // be the registered kind, version and line for amd64 ("service runtime
  // binding changed").
  Result<catalog::InstalledPackage> boundPackage(const workspace::Service& service) const;

  // services.import's importer over this manager's hooks (importer.cc):
  // run it under the operation slot.
  dbimport::Importer importer();

  // Starts the service's engine under its id and waits until it is ready;
  // a service with a recovery error is refused.
  Status start(const core::Context& ctx, const workspace::Service& service);
  // Starts an engine for the registration under a process identifier and
  // returns once it answers its probe as the started process and listens on
  // its own ports only; every failure after the start leaves it stopped.
  Status startAs(const core::Context& ctx, const std::string& processID, const workspace::Service& service);
  // One readiness probe of a started engine.
  Status probe(const core::Context& ctx, const std::string& packageDir, const std::string& password, pid_t pid,
               const workspace::Service& service, const catalog::Package& package);

  // Stops the engine filed under the identifier and waits for it to exit,
  // killing it with every process it started once its stop limit
  // (options().stopLimits) has passed, which the result tells and the logs
  // record (ProcessTable::stop); a missing or exited process is no error.
  // The stop also ends automatic restarts of the identifier, in the same
  // step as far as supervision's counting of exits can tell.
  Result<Stopped> stopEngine(const std::string& processID);

  // One retry of a waiting recovery: recovers the service's transaction and,
  // for an autostart service that is not running, waits for idle data and
  // starts it. The result goes to setRecovery, not to the caller; without a
  // pending retry, or when ctx has ended, nothing happens. Run under the
  // operation slot.
  void retryPriorShutdown(const core::Context& ctx, const std::string& serviceID);

  // Local backups: the store itself is the Snapshots part.
  Snapshots& snapshots() { return snapshots_; }
  const Snapshots& snapshots() const { return snapshots_; }
  // A complete verified copy of the service's data and credentials in its
  // backup directory; from its quiesce step on the engine stays stopped,
  // success or failure: the snapshot never starts it again. released, when
  // given, tells the caller the moment from which the engine may start
  // (Snapshots::take); stopped, when given, is called once the engine has
  // stopped, before the copy begins. Called under the operation slot.
  // named, when given, is told the backup's id before its directory exists;
  // marked, when given, marks it while it is still incomplete
  // (Snapshots::take).
  Result<Backup> snapshot(const core::Context& ctx, const workspace::Service& service,
                          const std::function<void()>& released = {}, const std::function<void()>& stopped = {},
                          const Snapshots::Naming& named = {}, const Snapshots::Marking& marked = {});

  // Service transactions (transactions.cc): the Journal part, whose journals
  // are created, advanced and finished only under the operation slot.
  Journal& journal() { return journal_; }
  // No other process holds the data of a service that is not running: an
  // earlier engine of this program gives the prior-shutdown error, any other
  // "another process (PID N) still owns this database directory; it was left
  // untouched". Nothing is signalled.
  Status waitForIdle(const core::Context& ctx, const workspace::Service& service);
  // Rolls the service's journal back or forward; no journal clears the
  // recovery entry. A journal that fails its checks is never acted on. The
  // caller records the result with setRecovery.
  Status recoverOne(const core::Context& ctx, const std::string& serviceID);

  // Backup, restore and rollback (restore.cc); called under the slot.
  // A snapshot inside a transaction that always returns the service to the
  // running state it had ("backup recovery needs attention: <error>" when
  // that fails).
  Result<Backup> backup(const core::Context& ctx, const workspace::Service& service);
  // Restores the backup into a new generation after a rollback snapshot of
  // the current data; the previous generation stays on disk.
  Result<Restored> restore(const core::Context& ctx, const std::string& backupID, const workspace::Service& service);
  // Restores the snapshot rollback.json names ("there is no retained
  // rollback snapshot for this service").
  Result<Restored> rollback(const core::Context& ctx, const workspace::Service& service);

  // Forgets the restart state; an exited entry is marked stopping so the
  // same exit is never counted again.
  void clearRestart(const std::string& serviceID);
  // One pass of supervision at Now(): counts the exits of ready engines
  // nobody asked to stop, then runs the due prior-shutdown retries and
  // after them the due restarts, each under the operation slot. False when
  // the slot could not be taken (the daemon is stopping).
  bool supervisePass(const core::Context& daemon);

  // Compatible engine updates (updates.cc).
  // The services.update-check record of the service's best candidate.
  Result<core::Json> updateCheck(const core::Context& ctx, const workspace::Service& service) const;
  // Moves the service to the candidate package through an "update"
  // transaction: the candidate is installed, a rollback snapshot taken and a
  // new generation built from it on the new package, validated in isolation
  // and switched to; a running service runs again, a stopped one stays
  // stopped. Returns {updated, service, backup, retainedOriginal}, or
  // {updated: false, version} without any change when the service already
  // has the candidate. A plan naming another package than the candidate is
  // "signed service update changed after confirmation; check the update
  // plan again". Called under the operation slot.
  Result<core::Json> updateWithPlan(const core::Context& ctx, const std::string& selector, const UpdatePlan& plan,
                                    const workspace::Service& service);

  // Backup plans (backup_plans.cc). The export hook: under the operation
  // slot, a backup of the service registered under the id, marked with
  // scheduled.json before it is complete, written as a portable directory
  // into the plan's work area. The snapshot's id comes back whenever the
  // snapshot exists.
  backupplan::Exported exportScheduledBackup(const core::Context& ctx, const std::string& serviceID,
                                             const std::string& destination,
                                             const backupplan::SnapshotNaming& naming = {});
  // The prune hook: under the operation slot, deletes the snapshot only
  // when it carries the automation marker, is neither the rollback point nor
  // under an open transaction, and reads back as a sound backup. False when
  // it must stay; true when deleted or already gone.
  Result<bool> pruneScheduledBackup(const core::Context& ctx, const std::string& serviceID,
                                    const std::string& backupID);
  // One scheduler pass at Now(): every due plan in name order, one after
  // the other, each under a 24-hour context derived from daemon.
  void backupPlanPass(const core::Context& daemon);

 private:
  Manager(std::string root, core::Processes& processes);

  // Every start, stop signal and reaping of an engine goes through here.
  core::Processes& processLayer_;
  ManagerOptions options_;
  // Reads options_.stepHook at every step.
  Journal journal_;
  // Reads options_.snapshotCopy at every copy.
  Snapshots snapshots_;
  // Lock order: processes_'s mutex, then supervision_'s.
  ProcessTable processes_;
  Supervision supervision_;
  // Everything else the daemon keeps while it runs (manager_state.h); last,
  // so that its tasks end before the tables above go.
  struct State;
  std::unique_ptr<State> state_;
  // Hands the earlier engines' grace-period kill to the daemon's own tasks.
  friend void endEarlierOwnedProcesses(Manager& m, const core::Context& daemon, const ProcessView& view);
};

}  // namespace vqx::control
