// The limits and seams of a service manager, in one place. A
// default-constructed value is the production daemon's; tests change the
// members they need through Manager::options() before (or between) the
// operations they run.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/backupplan/plans.h"
#include "internal/catalog/client.h"
#include "internal/control/generations.h"
#include "internal/control/owned_processes.h"
#include "internal/control/snapshots.h"
#include "internal/core/context.h"
#include "internal/dbimport/discovery.h"

namespace vqx::control {

using WallClock = std::chrono::system_clock;

struct ManagerOptions {
  // Called once with the daemon context as soon as the control socket
  // listens; starts the daemon's monitors on tasks of their own and returns.
  std::function<void(const core::Context&)> onReady;
  // Called as the daemon's start task begins, on the thread that runs it and
  // with the operation slot held: before the earlier engines are ended, the
  // transactions recovered and the autostart services started.
  std::function<void()> startTaskHook = [] {};
  // Fetches the catalog and installs a new service's package; loads and
  // re-verifies a service's package before each start.
  catalog::Client catalog = catalog::defaultClient();

  // Limits of adding a service (download and initialisation included), of
  // a first database initialisation, of the grace an initialiser's program
  // or bootstrap server gets after SIGTERM, and of the wait for a started
  // engine to become ready.
  std::chrono::milliseconds addLimit = std::chrono::minutes(20);
  std::chrono::milliseconds initLimit = std::chrono::minutes(10);
  // Limit of MongoDB's private bootstrap once its server has started.
  std::chrono::milliseconds mongoBootstrapLimit = std::chrono::minutes(5);
  std::chrono::milliseconds initGrace = std::chrono::seconds(10);
  std::chrono::milliseconds readinessLimit = std::chrono::minutes(5);
  // The pause between two readiness probes of a starting engine.
  std::chrono::milliseconds readinessInterval = std::chrono::milliseconds(100);
  // The limit of one readiness probe: MongoDB's client starts a JavaScript
  // shell, every other client answers at once.
  std::chrono::milliseconds probeLimit = std::chrono::seconds(2);
  std::chrono::milliseconds mongoProbeLimit = std::chrono::seconds(15);
  // How long an engine gets after its stop signal before it is killed.
  StopLimits stopLimits;

  // The wall clock that supervision, recovery retries and the backup plan
  // scheduler read.
  std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
  // Supervision: the pause before each pass, the window in which crashes
  // are counted and the first back-off step, doubled with each attempt.
  std::chrono::milliseconds superviseInterval = std::chrono::milliseconds(250);
  std::chrono::milliseconds restartWindow = std::chrono::minutes(10);
  std::chrono::milliseconds restartBackoff = std::chrono::seconds(1);

  // Where services.detect looks and its time limits.
  dbimport::DiscoveryLimits discovery;
  // Called by services.import with "exported" (every dump written, before
  // the source is fingerprinted again), "verified" (the verified report
  // written) and "flushed" (its directories flushed, before registration).
  std::function<void(std::string_view step)> importStepHook = [](std::string_view) {};
  // Where the import asks for the free space of its files.
  const FileSystemSpace* importSpace = &systemFileSystems();

  // Seams of the snapshot copy and the limit of the MySQL read lock's wait.
  CopyOptions snapshotCopy;
  // Called at the points of a snapshot a kill may hit (Snapshots::StepHook).
  std::function<void(std::string_view step)> snapshotStepHook = [](std::string_view) {};
  std::chrono::milliseconds mysqlLockLimit = std::chrono::seconds(90);

  // Called with the step's name at every point of a transaction a crash
  // may hit: after each journal write ("begun", "backupID", "after",
  // "switching", "committed", "finished") and after each change between
  // them ("snapshot", "generation", "validating" while the validation
  // instance runs, "replaced", "pointer", "reverted", "restarted").
  std::function<void(std::string_view step)> stepHook = [](std::string_view) {};
  // The limit of the return to the state before an operation; a client
  // that hangs up cannot cut it short.
  std::chrono::milliseconds undoLimit = std::chrono::minutes(2);
  // How long an engine left by a daemon that died gets, after its stop
  // signal at the next daemon start, before it is killed.
  std::chrono::milliseconds earlierProcessGrace = std::chrono::minutes(2);

  // Makes the S3 client of every plan store the manager builds.
  backupplan::ClientMaker makeS3 = backupplan::newS3;
  // The pause between two backup plan scheduler passes.
  std::chrono::milliseconds backupPlanInterval = std::chrono::seconds(60);
};

}  // namespace vqx::control
