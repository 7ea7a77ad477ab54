// The daemon's side of backup plans: the backup-plans.* operations, the two
// hooks through which a plan run asks for a marked snapshot with a portable
// export and for the deletion of an old one, and the scheduler. Lock order:
// the plan lock, then the operation slot (each hook call takes it), then
// what the service operations take inside it.
#include "internal/control/backup_plans.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/transactions.h"
#include "internal/core/private_files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {

namespace {

using backupplan::PlanStatus;

constexpr std::string_view kMarkerFile = "scheduled.json";
constexpr std::size_t kShownHistory = 20;

// Failures carry data too: the status as the store returned it.
Response planReply(const Status& result, std::string_view success, std::optional<core::Json> data) {
  Response r;
  r.ok = result.has_value();
  r.message = r.ok ? std::string(success) : result.error().message;
  if (data) r.data = std::make_shared<const core::Json>(std::move(*data));
  return r;
}

// The counts of the whole history, then only its newest 20 entries of each
// kind; the plan file keeps everything.
core::Json shaped(PlanStatus status) {
  status.verifiedObjectCount = static_cast<std::int64_t>(status.objects.size());
  status.localCopyCount = static_cast<std::int64_t>(status.localCopies.size());
  if (status.objects.size() > kShownHistory)
    status.objects.erase(status.objects.begin(), status.objects.end() - kShownHistory);
  if (status.localCopies.size() > kShownHistory)
    status.localCopies.erase(status.localCopies.begin(), status.localCopies.end() - kShownHistory);
  return backupplan::toJson(status);
}

// An empty list travels as no data at all.
std::optional<core::Json> listData(core::Json list) {
  if (list.empty()) return std::nullopt;
  return list;
}

// A count argument: empty gives the default; otherwise decimal digits only.
// A number too large for an int is still a number, refused by the plan's
// range check.
Result<int> countArgument(const Arguments& arguments, const std::string& name, int fallback) {
  std::string text = argument(arguments, name);
  if (text.empty()) return fallback;
  long long value = 0;
  bool digits = text.find_first_not_of("0123456789") == std::string::npos;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || (ec != std::errc() && ec != std::errc::result_out_of_range) || end != text.data() + text.size())
    return core::fail(name + " must be a number from 1 to 365");
  if (ec == std::errc::result_out_of_range || value > 100000) value = 100000;
  return static_cast<int>(value);
}

Response downloadReply(const Status& result, std::string_view success, const std::string& destination) {
  core::Json data = core::Json::object();
  data["path"] = destination;
  data["containsCredentials"] = true;
  return planReply(result, success, std::move(data));
}

Result<workspace::Service> registeredByID(const std::string& root, const std::string& id) {
  auto state = workspace::load(root);
  if (!state) return std::unexpected(state.error());
  for (const auto& s : state->services)
    if (s.id == id) return s;
  return core::fail("the configured service registration no longer exists; update the backup plan explicitly");
}

}  // namespace

backupplan::Store planStore(Manager& m) {
  backupplan::Store store;
  store.root = m.root;
  store.exportHook = [&m](const core::Context& ctx, const std::string& service, const std::string& destination,
                          const backupplan::SnapshotNaming& naming) {
    return m.exportScheduledBackup(ctx, service, destination, naming);
  };
  store.prune = [&m](const core::Context& ctx, const std::string& service, const std::string& id) {
    return m.pruneScheduledBackup(ctx, service, id);
  };
  store.clock = m.options().now;
  store.makeClient = m.options().makeS3;
  return store;
}

backupplan::Exported Manager::exportScheduledBackup(const core::Context& ctx, const std::string& serviceID,
                                                    const std::string& destination,
                                                    const backupplan::SnapshotNaming& naming) {
  auto slot = operation(ctx);
  if (!slot) return {"", std::unexpected(slot.error())};
  auto service = registeredByID(root, serviceID);
  if (!service) return {"", std::unexpected(service.error())};
  if (supervision_.recoveryBlocked(service->id))
    return {"", core::fail("complete service recovery before creating its scheduled backup")};
  // The marker goes in while the snapshot is still incomplete: written
  // after it was complete, a daemon killed in between (the service's
  // restart comes first) left a snapshot that retention never deletes.
  auto mark = [&](const Backup& backup) -> Status {
    core::Json marker = core::Json::object();
    marker["schemaVersion"] = 1;
    marker["serviceID"] = service->id;
    marker["backupID"] = backup.id;
    return workspace::atomic(core::joinPath(backup.path, kMarkerFile), marker);
  };
  auto taken = takeBackup(*this, ctx, *service, naming, mark);
  if (!taken.taken) return {"", taken.result};
  const std::string id = taken.taken->id;
  // A snapshot whose service could not be brought back is still recorded
  // and marked, so retention can reach it later.
  if (!taken.result) return {id, taken.result};
  // The destination is the plan's own work area inside the data root: new,
  // below a private directory of this account.
  std::string workArea = core::joinPath(core::joinPath(root, backupplan::kPlanDirectory), backupplan::kWorkDirectory);
  if (!core::hasPrefix(destination, workArea + "/") || core::cleanPath(destination) != destination)
    return {id, core::fail("scheduled export destination must lie in the backup plan work area")};
  if (auto st = core::lstatPath(destination); st || !st.error().is(ENOENT))
    return {id, core::fail("export destination already exists; it was left untouched")};
  if (auto st = backupplan::checkPrivateDirectory(core::dirName(destination)); !st) return {id, st};
  if (auto written = writePortableBackup(*this, ctx, id, destination, *service); !written)
    return {id, std::unexpected(written.error())};
  return {id, {}};
}

Result<bool> Manager::pruneScheduledBackup(const core::Context& ctx, const std::string& serviceID,
                                           const std::string& backupID) {
  if (!core::isValidName(serviceID) || !core::isLowerHex(backupID, 32))
    return core::fail("invalid scheduled backup identity");
  auto slot = operation(ctx);
  if (!slot) return std::unexpected(slot.error());
  auto state = workspace::load(root);
  if (!state) return std::unexpected(state.error());
  const workspace::Service* service = nullptr;
  for (const auto& s : state->services)
    if (s.id == serviceID) service = &s;
  if (service == nullptr) return false;
  if (auto st = core::lstatPath(transactionFile(root, service->id)); st) return false;
  else if (!st.error().is(ENOENT)) return std::unexpected(st.error());
  if (auto pointer = workspace::read(rollbackFile(root, service->id)); pointer) {
    if (pointer->is_object() && pointer->contains("backupID") && (*pointer)["backupID"] == backupID) return false;
  } else if (!pointer.error().is(ENOENT)) {
    return std::unexpected(pointer.error());
  }
  const std::string directory = core::joinPath(snapshots_.directory(service->id), backupID);
  if (auto st = core::lstatPath(directory); !st) {
    if (st.error().is(ENOENT)) return true;
    return std::unexpected(st.error());
  }
  auto marker = workspace::read(core::joinPath(directory, kMarkerFile));
  if (!marker) {
    if (marker.error().is(ENOENT)) return false;
    return std::unexpected(marker.error());
  }
  auto field = [&](const char* name) { return marker->is_object() && marker->contains(name) ? (*marker)[name] : core::Json(); };
  if (field("schemaVersion") != 1 || field("serviceID") != service->id || field("backupID") != backupID)
    return core::fail("local retention cannot confirm this snapshot was created by backup automation");
  if (auto read = snapshots_.read(*service, backupID); !read) return std::unexpected(read.error());
  if (auto scanned = scanData(directory); !scanned) return std::unexpected(scanned.error());
  std::error_code ec;
  std::filesystem::remove_all(directory, ec);
  if (ec) return core::fail("remove " + directory + ": " + ec.message(), ec.value());
  if (auto st = core::syncDirectory(snapshots_.directory(service->id)); !st) return std::unexpected(st.error());
  return true;
}

void Manager::backupPlanPass(const core::Context& daemon) {
  auto store = planStore(*this);
  auto plans = store.list();
  if (!plans.result && plans.plans.empty() && plans.unreadable.empty()) {
    std::fprintf(stderr, "Backup schedules could not be read; use vqx backup list to inspect configuration.\n%s\n",
                 plans.result.error().message.c_str());
    return;
  }
  // The plans whose files read still run; a plan whose record of opened
  // work does not read fails its run, which says so in its status.
  for (const auto& name : plans.unreadable)
    std::fprintf(stderr,
                 "Backup plan %s was skipped: its file %s does not read; vqx backup status %s says why and what to "
                 "do.\n",
                 name.c_str(), store.path(name).c_str(), name.c_str());
  for (const auto& status : plans.plans) {
    if (daemon.done()) return;
    if (!backupplan::due(options_.now(), status)) continue;
    auto limited = core::Context::withTimeout(daemon, std::chrono::hours(24));
    auto run = store.run(limited.context, status.plan.name);
    if (!run.result && !daemon.done()) {
      std::fprintf(stderr, "Scheduled backup failed: %s Use vqx backup status %s for details.\n",
                   status.plan.name.c_str(), status.plan.name.c_str());
    }
  }
}

void recoverBackupPlans(Manager& m) {
  // The plans that could not be recovered are named, one a line; the
  // others were recovered all the same.
  if (auto st = planStore(m).recoverInterrupted(); !st)
    std::fprintf(stderr, "Interrupted backup status could not be recovered; inspect backup status.\n%s\n",
                 st.error().message.c_str());
}

void runBackupPlans(Manager& m, const core::Context& daemon) {
  // Storage of uploads that killed runs left open is given back before the
  // first pass; the network may be slow, so not before the daemon answers.
  if (auto st = planStore(m).abortOpenedUploads(daemon); !st && !daemon.done())
    std::fprintf(stderr, "Unfinished offsite uploads could not be aborted yet: %s\n", st.error().message.c_str());
  const auto& options = m.options();
  auto next = core::Clock::now() + options.backupPlanInterval;
  while (!daemon.done()) {
    m.backupPlanPass(daemon);
    auto now = core::Clock::now();
    // A pass longer than the interval is followed by at most one at once.
    if (now < next) {
      if (daemon.waitFor(next - now)) return;
      next += options.backupPlanInterval;
    } else {
      while (next <= now) next += options.backupPlanInterval;
    }
  }
}

Response backupPlanSet(Manager& m, const Call& call) {
  const auto& a = call.arguments;
  auto state = workspace::load(m.root);
  if (!state) return planReply(std::unexpected(state.error()), "", std::nullopt);
  backupplan::Plan plan;
  for (const auto& entry : core::split(argument(a, "services"), ',')) {
    auto service = workspace::serviceByName(*state, core::trimSpace(entry));
    if (!service) return planReply(std::unexpected(service.error()), "", std::nullopt);
    plan.services.push_back(service->id);
  }
  auto keep = countArgument(a, "keep", 7);
  if (!keep) return planReply(std::unexpected(keep.error()), "", std::nullopt);
  auto localKeep = countArgument(a, "local-keep", 2);
  if (!localKeep) return planReply(std::unexpected(localKeep.error()), "", std::nullopt);
  plan.enabled = true;
  plan.name = argument(a, "name");
  plan.atUTC = argument(a, "at").empty() ? "03:00" : argument(a, "at");
  plan.keep = *keep;
  plan.localKeep = *localKeep;
  plan.destination = {argument(a, "endpoint"), argument(a, "region").empty() ? "auto" : argument(a, "region"),
                      argument(a, "bucket"), argument(a, "prefix")};
  plan.credentialsFile = argument(a, "credentials-file");
  plan.keyFile = argument(a, "key-file");
  auto set = planStore(m).set(std::move(plan));
  return planReply(set.result, "Backup plan updated. Scheduled snapshots briefly pause each selected database.",
                   shaped(std::move(set.status)));
}

// The plans that read are listed also beside the failure that names the
// others.
Response backupPlanList(Manager& m, const Call&) {
  auto plans = planStore(m).list();
  core::Json list = core::Json::array();
  for (auto& st : plans.plans) list.push_back(shaped(std::move(st)));
  return planReply(plans.result,
                   "Backup schedules and last outcomes. Times are UTC; retention applies only to verified offsite copies.",
                   listData(std::move(list)));
}

// A plan whose record of opened work does not read fails its status beside
// the status, so the fault shows before the next run meets it.
Response backupPlanStatus(Manager& m, const Call& call) {
  auto st = planStore(m).inspect(argument(call.arguments, "name"));
  return planReply(st.result, "Backup plan status", shaped(std::move(st.status)));
}

Response backupPlanRun(Manager& m, const Call& call) {
  auto run = planStore(m).run(call.ctx, argument(call.arguments, "name"));
  return planReply(run.result, "Every selected service has an encrypted, downloaded-and-verified offsite backup.",
                   shaped(std::move(run.status)));
}

Response backupPlanDisable(Manager& m, const Call& call) {
  auto off = planStore(m).disable(argument(call.arguments, "name"));
  return planReply(off.result, "Schedule disabled. Existing local and offsite backups are retained.",
                   shaped(std::move(off.status)));
}

Response backupPlanRemoteList(Manager& m, const Call& call) {
  auto listed = planStore(m).remoteList(call.ctx, argument(call.arguments, "name"),
                                         argument(call.arguments, "all-namespaces") == "yes");
  if (!listed) return planReply(std::unexpected(listed.error()), "", std::nullopt);
  core::Json list = core::Json::array();
  for (const auto& o : *listed) list.push_back(backupplan::toJson(o));
  return planReply({}, "Offsite objects. Their encryption and portable manifests are verified when downloaded and imported.",
                   listData(std::move(list)));
}

Response backupPlanDownload(Manager& m, const Call& call) {
  const auto& a = call.arguments;
  std::string destination = argument(a, "destination");
  auto got = planStore(m).download(call.ctx, argument(a, "name"), argument(a, "object"), destination);
  return downloadReply(got,
                       "Backup downloaded and authenticated. Use service backup-import to validate and create a "
                       "stopped restored service.",
                       destination);
}

Response backupPlanRecover(Manager& m, const Call& call) {
  const auto& a = call.arguments;
  std::string destination = argument(a, "destination");
  backupplan::Destination where{argument(a, "endpoint"), argument(a, "region").empty() ? "auto" : argument(a, "region"),
                                argument(a, "bucket"), argument(a, "prefix")};
  auto got = backupplan::recover(call.ctx, m.root, argument(a, "credentials-file"), argument(a, "key-file"), where,
                                 argument(a, "object"), destination, m.options().makeS3);
  return downloadReply(got,
                       "Offsite backup recovered without an existing schedule. Use service backup-import to validate "
                       "its signed engine and create a stopped service.",
                       destination);
}

Response backupPlanUnknown(Manager&, const Call&) {
  return planReply(core::fail("unknown backup plan operation"), "", std::nullopt);
}

}  // namespace vqx::control
