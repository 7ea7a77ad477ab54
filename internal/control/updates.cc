// Compatible engine updates: the candidate package of a service's line, the
// check of an update planner's confirmed plan, and the update itself.
#include "internal/control/updates.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/registration.h"
#include "internal/core/text.h"

namespace vqx::control {
namespace {

constexpr std::string_view kNotPatch =
    "automatic updates are limited to compatible patch releases; major or minor data migrations need a separately "
    "qualified migration";

// The version's dot-separated parts when it has exactly count of them, each a
// decimal integer that is not negative.
std::optional<std::vector<std::int64_t>> versionParts(std::string_view version, std::size_t count) {
  std::vector<std::int64_t> parts;
  // The loop ends at the break after the last part or at the first part that does not read. "7..1"
  // fails here because its middle part is empty, and a trailing dot leaves an empty last part in
  // the same way.
  for (std::size_t start = 0;;) {
    auto dot = version.find('.', start);
    auto value = core::parseInt(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!value || *value < 0) return std::nullopt;
    parts.push_back(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != count) return std::nullopt;
  return parts;
}

}  // namespace

// Tests the kind first, then equality, then the numbers, and the order matters. An unknown kind is
// refused even when both versions are equal.
bool patchCompatible(std::string_view kind, std::string_view current, std::string_view candidate) {
  if (findServiceKind(kind) == nullptr) return false;
  // Equality comes before the MinIO refusal and the parsing, so "16" to "16" or two identical
  // MinIO release names pass although they have no comparable parts. Two empty versions do not
  // count as equal.
  if (!current.empty() && current == candidate) return true;
  if (kind == "minio") return false;
  // PostgreSQL numbers its minor releases major.minor; the others patch
  // releases major.minor.patch.
  const std::size_t count = kind == "postgresql" ? 2 : 3;
  auto from = versionParts(current, count);
  auto to = versionParts(candidate, count);
  if (!from || !to) return false;
  // Stops one short of the last part, which may grow. For MySQL 8.4.2 to 8.4.3 the loop compares 8
  // and 4, then the return compares 3 with 2; 8.5.0 already fails at the second part.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if ((*from)[i] != (*to)[i]) return false;
  }
  return (*to)[count - 1] >= (*from)[count - 1];
}

// Picks the package from the catalog first and judges it afterwards, so a selector naming another
// line or an older patch ends in an error, not in a different choice.
Result<catalog::Package> updateCandidate(const Manager& m, const core::Context& ctx, const std::string& selector,
                                         const workspace::Service& service) {
  auto manifest = m.options().catalog.fetch(ctx, false);
  if (!manifest) return std::unexpected(manifest.error());
  // Without a selector, or with "latest", the search stays on the service's own compatibility
  // line, so "latest" does not mean the newest line of the engine.
  const std::string& wanted = selector.empty() || selector == "latest" ? service.compatibilityLine : selector;
  auto package = catalog::select(service.kind, wanted, "amd64", *manifest);
  if (!package) return std::unexpected(package.error());
  // As for a new service: a registration could not keep a longer id.
  if (!core::isValidName(package->id)) return core::fail("invalid service registration");
  if (package->compatibilityLine != service.compatibilityLine ||
      !patchCompatible(service.kind, service.version, package->version)) {
    return core::fail(std::string(kNotPatch));
  }
  return package;
}

// Changes nothing. When the selected package is not a compatible patch release, the caller gets
// the error of updateCandidate and not a record saying that no update is available.
Result<core::Json> Manager::updateCheck(const core::Context& ctx, const workspace::Service& service) const {
  auto candidate = updateCandidate(*this, ctx, "", service);
  if (!candidate) return std::unexpected(candidate.error());
  // Keys in alphabetical order, as the record is shown.
  core::Json record = core::Json::object();
  record["compatibilityLine"] = service.compatibilityLine;
  record["currentVersion"] = service.version;
  record["latestVersion"] = candidate->version;
  record["packageID"] = candidate->id;
  record["requiresBriefInterruption"] = true;
  record["service"] = service.name;
  record["supportsPinnedUpdate"] = true;
  // Compares package ids, not versions: a different package of the same version counts as an
  // update, and currentVersion and latestVersion are then equal.
  record["updateAvailable"] = candidate->id != service.packageID;
  return record;
}

// An empty plan passes before any look at the service, so a direct update is held back neither by
// its state nor by a recovery block here.
Status checkUpdatePlan(const Manager& m, const UpdatePlan& plan, const workspace::Service& service) {
  if (plan.empty()) return {};
  bool valid = core::isValidName(plan.package) && (plan.status == "running" || plan.status == "stopped");
  if (valid) {
    auto json = core::parseJSON(plan.registration);
    // The registration is compared as a parsed record, not as text, so key order and spacing in
    // the plan's JSON do not matter. A parse error ends in the same refusal as a changed record.
    auto shown = json ? workspace::serviceFromJson(*json) : Result<workspace::Service>(std::unexpected(json.error()));
    valid = shown && *shown == service;
  }
  if (!valid) return core::fail("service registration changed or the update plan is invalid; check again");

  std::string state = "stopped";
  // No live process leaves "stopped". A process that is not ready yet or is already stopping gives
  // "changing", which equals neither status a valid plan can carry, so a service in between is
  // refused.
  if (auto phase = m.processes().livePhase(service.id)) state = phase->ready && !phase->stopping ? "running" : "changing";
  if (state != plan.status || m.supervision().recoveryBlocked(service.id)) return core::fail("service state changed after confirmation; check the update plan again");
  return {};
}

// Works in two stages: checks, selection and installation come first, and only then does a
// transaction cover the snapshot, the new generation and the switch. An error in the first stage
// returns before a transaction has begun.
Result<core::Json> Manager::updateWithPlan(const core::Context& ctx, const std::string& selector, const UpdatePlan& plan,
                                           const workspace::Service& service) {
  if (auto st = checkUpdatePlan(*this, plan, service); !st) return std::unexpected(st.error());
  auto candidate = updateCandidate(*this, ctx, selector, service);
  if (!candidate) return std::unexpected(candidate.error());
  // The catalog is asked again here, so the selection may differ from what the user confirmed. A
  // direct update has no package to compare.
  if (!plan.package.empty() && candidate->id != plan.package)
    return core::fail("signed service update changed after confirmation; check the update plan again");
  core::Json reply = core::Json::object();
  if (candidate->id == service.packageID) {
    reply["updated"] = false;
    reply["version"] = service.version;
    return reply;
  }
  if (auto installed = catalog::install(options_.catalog, ctx, root, *candidate); !installed)
    return std::unexpected(installed.error());
  // The download can take long: the plan must still hold now.
  if (auto st = checkUpdatePlan(*this, plan, service); !st) return std::unexpected(st.error());

  auto transaction = beginTransaction(*this, "update", service);
  if (!transaction) return std::unexpected(transaction.error());
  // Both are declared outside the lambda because the reply reads them after the transaction has
  // succeeded.
  Backup rollbackSnapshot;
  workspace::Service replacement;
  auto done = runTransaction(*this, *transaction, "update failed and recovery needs attention", [&]() -> Status {
    auto taken = snapshot(ctx, service);
    if (!taken) return std::unexpected(taken.error());
    options_.stepHook("snapshot");
    rollbackSnapshot = *taken;
    // The backup's id goes into the journal before the generation is built and switched to, so the
    // transaction's record names the snapshot from then on.
    if (auto st = journal_.update(*transaction, [&](Transaction& t) { t.backupID = rollbackSnapshot.id; }, "backupID");
        !st)
      return st;
    // The new generation is built from the stored snapshot, read back by its id, and not from the
    // service's current data directory.
    auto stored = snapshots_.read(service, rollbackSnapshot.id);
    if (!stored) return std::unexpected(stored.error());
    auto next = snapshots_.makeGeneration(ctx, stored->directory, service, stored->manifest);
    if (!next) return std::unexpected(next.error());
    options_.stepHook("generation");
    replacement = *next;
    // The generation was made from the old registration, so the package fields must be set before
    // the switch is handed the replacement.
    replacement.packageID = candidate->id;
    replacement.version = candidate->version;
    replacement.compatibilityLine = candidate->compatibilityLine;
    return switchGeneration(*this, ctx, *transaction, replacement);
  });
  if (!done) return std::unexpected(done.error());
  // Keys in alphabetical order, as the record is shown.
  reply["backup"] = toJson(rollbackSnapshot);
  // service is still the registration from before the update, so this is the path of the earlier
  // data, not of the new generation.
  reply["retainedOriginal"] = dataDir(root, service);
  reply["service"] = workspace::toJson(replacement);
  reply["updated"] = true;
  return reply;
}

}  // namespace vqx::control
