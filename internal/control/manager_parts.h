// Steps of the service manager that only the control package calls, as
// functions over its public surface (endEarlierOwnedProcesses alone is a
// friend, for the daemon's tasks): the background loops, receipts and
// registration checks, the steps its transactions, restores, updates,
// portable backups and backup plans share, and the quiescing before a
// snapshot. Only the control package's own files and tests include it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/backupplan/plans.h"
#include "internal/catalog/manifest.h"
#include "internal/control/manager.h"
#include "internal/control/process_view.h"
#include "internal/control/protocol.h"
#include "internal/control/service_results.h"
#include "internal/control/transactions.h"
#include "internal/control/updates.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/workspace/state.h"

namespace vqx::control {

// The daemon's background tasks, each run on a task of its own until the
// daemon's context ends (supervise.cc, backup_plans.cc, manager.cc).
void superviseLoop(Manager& m, const core::Context& daemon);
void runBackupPlans(Manager& m, const core::Context& daemon);
// Before the daemon answers its first request: closes the plan runs a dead
// daemon left marked as running, so no reply reports a run nobody does.
void recoverBackupPlans(Manager& m);
// The daemon's start task, under the slot it is handed, which it releases
// on return: ends earlier owned processes, recovers the transactions,
// removes the copies of killed snapshots and starts every autostart service
// that is not blocked.
void autostartServices(Manager& m, const core::Context& daemon, Manager::OperationSlot slot);

// Counts every exit of a ready engine that nobody asked for and supervision
// has not counted yet, as its next pass would: a restart made pending, or
// the service blocked at the attempt limit; now is the time of the count.
void countUnaskedExits(Manager& m, WallClock::time_point now);
// One due restart attempt of the service; run under the operation slot.
void retryExited(Manager& m, const core::Context& ctx, const std::string& serviceID);

// The registration whose name or id equals the text, in the state file as it
// is now: the state file's load error, or the look-up's.
Result<workspace::Service> registered(const Manager& m, const std::string& nameOrID);

// Service transactions (transactions.cc); journals are created, advanced
// and finished only under the operation slot.
// Writes the journal of a new "preparing" transaction for the service;
// wasRunning is a running process or a pending automatic restart, an engine
// that ended before supervision's next pass included.
Result<Transaction> beginTransaction(Manager& m, std::string_view action, const workspace::Service& service);
// Under the data root's workspace lock: replaces the registration equal to
// expected by next ("service registration changed during the operation",
// "service registration disappeared").
Status replaceService(const Manager& m, const workspace::Service& expected, const workspace::Service& next);
// Brings the service back to the journal's before registration and running
// state and finishes the transaction, within UndoLimit of its own.
// startedBeside is the result of a start of the before registration that
// the caller already made (after the same registration check): it stands
// for the start resumeBefore would make.
Status resumeBefore(Manager& m, Transaction& transaction, const std::optional<Status>& startedBeside = std::nullopt);
// At daemon start, under the slot: recovers every journal in name order and
// records each result; an unsafe transactions directory blocks every
// registered service. Reports on standard error only.
void recoverTransactions(Manager& m, const core::Context& ctx);
// Runs an operation's steps with its exit handler on every return path. On
// success the steps have finished the transaction. On failure after the
// commit the error is recorded as the service's recovery error and reported
// as "replacement data is committed and retained; use service recover:
// <error>"; before it, resumeBefore undoes the operation and the steps'
// error is returned, unless the undo fails: then its error is recorded and
// reported as "<failed>: <undo error>" (transactions.cc).
Status runTransaction(Manager& m, Transaction& transaction, std::string_view failed,
                      const std::function<Status()>& steps);

// Backup, restore and rollback (restore.cc); called under the slot.
// Manager::backup, with the snapshot's naming and marking (Snapshots::take),
// handing back the snapshot it took also when the return to the previous
// state failed afterwards.
TakenBackup takeBackup(Manager& m, const core::Context& ctx, const workspace::Service& service,
                       const Snapshots::Naming& named = {}, const Snapshots::Marking& marked = {});
// Starts the replacement under "validation-" + id on fresh loopback ports
// with every readiness check, and stops it on every path.
Status validateGeneration(Manager& m, const core::Context& ctx, const workspace::Service& replacement);
// Records the replacement, validates it, switches the registration,
// commits, writes the rollback pointer with the journal's backupID,
// restarts the service when it was running and finishes the transaction.
Status switchGeneration(Manager& m, const core::Context& ctx, Transaction& transaction,
                        const workspace::Service& replacement);
// rollback.json of the service: {"backupID": id}.
Status writeRollbackPointer(Manager& m, const std::string& serviceID, const std::string& backupID);

// Owned-process receipts (receipts.cc).
// Writes owned-process.json into the registration's generation directory
// for a process just started under the identifier; the identity error of
// the pid is returned.
Status recordOwnedProcess(const Manager& m, const std::string& processID, pid_t pid,
                          const workspace::Service& service);
// Whether pid is this program's own earlier engine for the registration:
// its receipt names the pid and the service (or a temporary instance of it,
// whose ports are not compared; autoStart never is) and the live process
// has the recorded start time and boot identity. Any failure is false.
bool wasOwnedProcess(const Manager& m, pid_t pid, const workspace::Service& service);

// At daemon start, under the slot and before any engine starts: every
// process that an owned-process receipt under the data root names and that
// is still that process (its start time and boot identity as recorded, the
// daemon's account), whose parent is no live daemon and which works in the
// registration's data directory of this data root, reached without a link,
// was left by a daemon that died. A receipt in a linked service directory,
// or one copied from another data root, names a process of another daemon
// and is passed over. A temporary instance (import, validation,
// audit) is killed at once with all it started: its data is thrown away or
// checked again. A service's engine gets its stop signal and, once
// options().earlierProcessGrace has passed without its exit (an engine that
// lost its stop signal during its own start-up ignores the next one), is
// killed with all it started (core::stopProcess), which the daemon's log
// records; the prior-shutdown wait still applies meanwhile, and a daemon
// that stops first leaves it to its stop signal. Then the initialisers' and
// clients' files that hold a password and were left in the work areas are
// removed. Reports on standard error only. view: where processes are read.
void endEarlierOwnedProcesses(Manager& m, const core::Context& daemon, const ProcessView& view = {});

// Creates the engine's first database files in the data directory
// (registration.cc).
Status initialize(Manager& m, const core::Context& ctx, const std::string& password,
                  const workspace::Service& service);
// Every directory from the data root to the service's data directory is a
// private directory of this account; nothing is created (registration.cc).
Status validateServiceDirs(const Manager& m, const workspace::Service& service);

// Compatible engine updates (updates.cc).
// The best package of the kind for the selector ("" or "latest": the
// registration's compatibility line) in a stable catalog fetched now. A
// package of another line, or one patchCompatible refuses, is "automatic
// updates are limited to compatible patch releases; major or minor data
// migrations need a separately qualified migration".
Result<catalog::Package> updateCandidate(const Manager& m, const core::Context& ctx, const std::string& selector,
                                         const workspace::Service& service);
// An empty plan passes. Otherwise the plan must be well formed and name this
// very registration ("service registration changed or the update plan is
// invalid; check again"), and the service must be settled in the confirmed
// state and not blocked ("service state changed after confirmation; check
// the update plan again").
Status checkUpdatePlan(const Manager& m, const UpdatePlan& plan, const workspace::Service& service);

// Writes the service's backup with its engine package into a new private
// directory, for callers that have checked the destination by a rule of
// their own (services.backup-export's is exportDestination: a new directory
// outside the data root whose parent is a private directory of this
// account); bundle.json is written last. A failure leaves what was written.
// Returns the reply data (portable_backups.cc).
Result<core::Json> writePortableBackup(Manager& m, const core::Context& ctx, const std::string& backupID,
                                       const std::string& destination, const workspace::Service& service);

// Creates a new stopped service, autostart off, from a portable directory
// (the arguments source, name, port and secondary-port): the backup is read
// through a manager rooted at the directory, its engine package copied into
// this data root, its data copied into the new service directory and
// validated in isolation, and the service registered last. Nothing is
// written into the source; a failure after the service directory exists
// leaves it unregistered. Called under the operation slot.
Result<workspace::Service> importPortableBackup(Manager& m, const core::Context& ctx, const Arguments& arguments);

// The plan store for one request or one scheduler pass: this data root, the
// manager's export and prune hooks, Now as its clock and MakeS3
// (backup_plans.cc).
backupplan::Store planStore(Manager& m);

// Brings the service's engine to a stop in which its data may be copied:
// any engine but MySQL's is simply stopped; for MySQL the server to
// audit is found, a client takes the read lock and audits the
// tablespaces, and the engine is stopped while the lock is held
// (mysql_quiesce.cc).
Status quiesceForSnapshot(Manager& m, const core::Context& ctx, const workspace::Service& service);
// No owned process runs for the service ("service is still running") and
// no other process uses its data ("database data is still owned by
// process %d; it was left untouched").
Status checkIdle(const Manager& m, const workspace::Service& service);

}  // namespace vqx::control
