// A daemon's life cut short at a chosen step of a service transaction: over
// an existing data root, a fresh service manager starts the service, then
// runs backup, restore, rollback or update with a step hook that kills this process
// with SIGKILL at its Nth call, the way a crash or kill -9 would end the
// daemon there. The engines it started get their parent-death signal.
// "scheduled" is a backup plan's export hook into the plan work area; it
// counts the snapshot's own steps too and prints "named ID" on standard
// error as the plan is told the snapshot's id.
//
// usage: transaction_step ROOT SERVICE-ID backup|restore|rollback|update|scheduled N [BACKUP-ID|CATALOG-ORIGIN]
// (an update takes its candidate from the catalog at CATALOG-ORIGIN)
// Exit status: 0 when the operation completed before step N (its engines
// stopped), 2 when the service could not be started, 3 when the operation
// failed; killed by SIGKILL at step N.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/backupplan/plans.h"
#include "internal/control/manager.h"
#include "internal/core/private_files.h"
#include "internal/workspace/state.h"

using namespace vqx;

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fputs(
        "usage: transaction_step ROOT SERVICE-ID backup|restore|rollback|update|scheduled N "
        "[BACKUP-ID|CATALOG-ORIGIN]\n",
        stderr);
    return 64;
  }
  const std::string root = argv[1], id = argv[2], operation = argv[3];
  const int killAt = std::atoi(argv[4]);
  // The backup a restore restores, or the catalog origin of an update.
  const std::string extra = argc == 6 ? argv[5] : "";

  auto manager = control::Manager::create(root);
  manager->options().readinessInterval = std::chrono::milliseconds(5);
  int steps = 0;
  manager->options().stepHook = [&](std::string_view step) {
    if (++steps != killAt) return;
    std::fprintf(stderr, "killed at step %d (%.*s)\n", steps, static_cast<int>(step.size()), step.data());
    std::fflush(stderr);
    ::raise(SIGKILL);
  };
  if (operation == "scheduled") manager->options().snapshotStepHook = manager->options().stepHook;
  const auto ctx = core::Context::background();
  auto state = workspace::load(root);
  if (!state) return 2;
  auto service = workspace::serviceByName(*state, id);
  if (!service) return 2;
  auto slot = manager->operation(ctx);
  if (auto started = manager->start(ctx, *service); !started) {
    std::fprintf(stderr, "start: %s\n", started.error().message.c_str());
    return 2;
  }
  Status result;
  if (operation == "update") {
    manager->options().catalog.baseURL = extra;
    auto u = manager->updateWithPlan(ctx, "", {}, *service);
    if (!u) result = std::unexpected(u.error());
  } else if (operation == "backup") {
    auto b = manager->backup(ctx, *service);
    if (!b) result = std::unexpected(b.error());
  } else if (operation == "scheduled") {
    // The hook takes the slot itself, as it does for a plan's run.
    slot->release();
    const std::string area =
        root + "/" + std::string(backupplan::kPlanDirectory) + "/" + std::string(backupplan::kWorkDirectory);
    const std::string run = area + "/transaction-step-" + std::to_string(killAt);
    std::filesystem::remove_all(run);
    for (const auto& dir : {root + "/" + std::string(backupplan::kPlanDirectory), area, run})
      if (auto made = core::makePrivateDirectory(dir); !made && !made.error().is(EEXIST)) return 3;
    auto exported = manager->exportScheduledBackup(ctx, service->id, run + "/portable", [](const std::string& id) {
      std::fprintf(stderr, "named %s\n", id.c_str());
      std::fflush(stderr);
      return Status{};
    });
    std::filesystem::remove_all(run);
    result = exported.result;
  } else {
    auto r = operation == "restore" ? manager->restore(ctx, extra, *service) : manager->rollback(ctx, *service);
    if (!r) result = std::unexpected(r.error());
  }
  manager->processes().drain();
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", operation.c_str(), result.error().message.c_str());
    return 3;
  }
  std::fprintf(stderr, "completed after %d steps\n", steps);
  return 0;
}
