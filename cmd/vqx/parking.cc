/*
 * Checks and runs the park commands. checkParking holds the whole grammar and serves two callers:
 * validateParkingInvocation wraps its verdict in a claim, and parkingCommand runs it again before
 * it builds anything. parkingCommand then sets up a parking manager with a web manager and a
 * runtime resolver, calls the method for the chosen action and prints the result.
 */
#include "cmd/vqx/parking.h"

#include <nlohmann/json.hpp>

#include "cmd/vqx/output.h"
#include "internal/core/text.h"
#include "internal/parking/parking.h"
#include "internal/runtimes/site_runtime.h"

namespace vqx::cli {
namespace {

// Expects words to begin with park, since words[1] is read as soon as the bare command is ruled
// out. The first fault found is the one reported.
Status checkParking(const Words& words, const OptionMap& options) {
  if (words.size() == 1) return core::fail("use vqx park add|list|sync|remove");
  const auto& action = words[1];
  if (action == "list") {
    if (words.size() != 2) return core::fail("park list takes no path");
  } else if (action == "sync") {
    if (words.size() > 3) return core::fail("park sync takes at most one folder");
  } else if (action == "add" || action == "remove") {
    if (words.size() != 3) return core::fail("specify the absolute parked folder");
  } else {
    return core::fail("unknown parking command");
  }
  // Three words remain only for add, remove and sync with a folder. The path must equal its
  // cleaned form: /home/a passes, /home/a/ and /home/a/../b do not.
  if (words.size() == 3) {
    const auto& folder = words[2];
    if (folder.empty() || folder[0] != '/' || core::cleanPath(folder) != folder) {
      return core::fail("use a clean absolute folder path");
    }
  }
  for (const auto& [name, value] : options) {
    if (name == "json" || (name == "no-autostart" && action == "add")) continue;
    return core::fail("--" + name + " is not valid for parking");
  }
  return core::ok();
}

}  // namespace

Status parkingCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                      const OptionMap& options, bool json) {
  if (auto s = checkParking(words, options); !s) return s;
  auto web = web::newManager(dataRoot);
  if (!web) return std::unexpected(web.error());
  // The resolver is stored in the manager and keeps its own copy of dataRoot. It passes an empty
  // selector argument and hands parking just four fields of the resolved runtime.
  parking::Manager manager{
      .root = dataRoot,
      .web = std::move(*web),
      .resolveRuntime = [dataRoot](const core::Context& ctx, const std::string& kind,
                                   const std::string& project) -> Result<parking::Runtime> {
        auto r = runtimes::resolveSiteRuntime(ctx, dataRoot, kind, "", project);
        if (!r) return std::unexpected(r.error());
        return parking::Runtime{r->id, r->kind, r->version, r->compatibilityLine};
      },
  };
  const auto& action = words[1];
  if (action == "list") {
    auto config = manager.load();
    if (!config) return std::unexpected(config.error());
    // A list in both modes, so scripts read one shape.
    return output(parking::toJson(config->folders), true);
  }
  // Empty only for sync without a folder, because the grammar requires a path for add and remove.
  std::string folder = words.size() == 3 ? words[2] : "";
  Result<parking::ParkResult> result;
  if (action == "add") {
    // The flag is negated: autostart is on unless --no-autostart was given.
    result = manager.add(context, folder, !flagOn(options, "no-autostart"));
  } else if (action == "remove") {
    result = manager.remove(context, folder);
  } else {
    result = manager.sync(context, folder);
  }
  if (!result) return std::unexpected(result.error());
  return output(parking::toJson(*result), json);
}

Claim validateParkingInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || words[0] != "park") return notClaimed();
  return claim(checkParking(words, options));
}

}  // namespace vqx::cli
