#include <nlohmann/json.hpp>

#include "internal/core/process.h"
#include "internal/core/rfc3339.h"
#include "internal/parking/parking.h"
#include "internal/web/site.h"
#include "internal/workspace/workspace.h"

namespace vqx::parking {
namespace {

// The most of either output stream a run keeps; nothing ever reads it, the
// child only must not block on a full pipe.
constexpr std::size_t kBoundedLog = 4096;

}  // namespace

bool syncOnce(const core::Context& ctx, const std::string& dataRoot, const std::string& executable,
              const std::vector<std::string>& environment, const MonitorOptions& options) {
  std::string directory = dataRoot + "/parking";
  if (!web::ownedPath(directory + "/folders.json", false, true)) return false;

  core::SpawnOptions spawn;
  spawn.argv = {executable, "park", "sync", "--json"};
  spawn.env = environment;
  spawn.newProcessGroup = true;
  core::RunOptions limits;
  limits.context = ctx;
  limits.timeout = options.limit;
  limits.grace = options.grace;
  limits.outputAfterExit = options.outputAfterExit;
  limits.maxStdout = kBoundedLog;
  limits.maxStderr = kBoundedLog;
  auto ran = core::run(std::move(spawn), limits);
  // A run cut off by the daemon's shutdown says nothing about the folders.
  if (ctx.done()) return true;
  bool success = ran && !ran->timedOut && !ran->cancelled && ran->status.success();
  core::Json observation = core::Json::object();
  observation["checkedAt"] = core::formatRFC3339(std::chrono::system_clock::now());
  observation["success"] = success;
  observation["message"] = success ? "Parked folders are in sync."
                                   : "Folder sync needs attention. Run vqx park sync to inspect and retry.";
  (void)workspace::atomic(directory + "/last-sync.json", observation);
  return true;
}

void monitor(const core::Context& ctx, const std::string& dataRoot, const std::string& executable,
             const std::vector<std::string>& environment, const MonitorOptions& options) {
  auto next = core::Clock::now();
  while (!ctx.done()) {
    syncOnce(ctx, dataRoot, executable, environment, options);
    // A run longer than the interval skips the ticks it covered, as a ticker
    // does, rather than starting the next run at once.
    auto now = core::Clock::now();
    do next += options.interval;
    while (next <= now);
    if (ctx.waitFor(next - now)) return;
  }
}

}  // namespace vqx::parking
