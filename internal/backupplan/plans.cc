/*
 * Keeps each backup plan, with its settings and run history, as one JSON file in a directory under
 * the data root. Field tables translate between the structs and JSON, and what is decoded must
 * then pass the plan's rules before a caller sees it. Changing a plan takes its lock, reads the
 * stored status, alters a copy and replaces the file, so a failed change leaves the earlier status
 * in the result. A second record per plan names snapshots and uploads a run has opened, and
 * inspecting or listing plans reads it too. The timing functions are pure and decide from a status
 * and a given time.
 */
#include "internal/backupplan/plans.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/backupplan/opened.h"
#include "internal/catalog/sha256.h"
#include "internal/core/fields.h"
#include "internal/core/private_files.h"
#include "internal/core/rfc3339.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::backupplan {

namespace {

constexpr std::string_view kInvalidName = "invalid backup plan name";

Status planInvalid(std::string_view message) { return core::fail(std::string(message)); }

void writeTime(const TimePoint& t, core::Json& slot) { slot = core::formatRFC3339OrZero(t); }

const core::Codec<TimePoint> kTime{writeTime, core::readTimeMember};

// Every record of the plan files refuses keys it does not define.
std::string undefinedKey(const std::string& name) { return "undefined key " + core::quote(name); }

// Besides the plan file, this table feeds destinationID, which hashes its encoding. Adding,
// renaming or dropping a field here therefore changes the ID computed for existing destinations.
const core::Fields<Destination>& destinationFields() {
  static const core::Fields<Destination> table(
      {
          core::field("endpoint", &Destination::endpoint),
          core::field("region", &Destination::region),
          core::field("bucket", &Destination::bucket),
          core::field("prefix", &Destination::prefix),
      },
      undefinedKey);
  return table;
}

// Tables are built on first call as function-local statics, so one that refers to another, as this
// one does to destinationFields, finds it constructed whatever the initialization order between
// source files.
const core::Fields<Plan>& planFields() {
  static const core::Fields<Plan> table(
      {
          core::field("schemaVersion", &Plan::schemaVersion),
          core::field("name", &Plan::name),
          core::field("namespace", &Plan::nameSpace),
          core::field("services", &Plan::services),
          core::field("atUTC", &Plan::atUTC),
          core::field("keep", &Plan::keep),
          core::field("localKeep", &Plan::localKeep),
          core::field("enabled", &Plan::enabled),
          core::recordField("destination", &Plan::destination, destinationFields(), "destination"),
          core::field("credentialsFile", &Plan::credentialsFile),
          core::field("keyFile", &Plan::keyFile),
      },
      undefinedKey);
  return table;
}

const core::Fields<Object>& objectFields() {
  static const core::Fields<Object> table(
      {
          core::field("service", &Object::service),
          core::field("backupID", &Object::backupID),
          core::field("key", &Object::key),
          core::field("sha256", &Object::sha256),
          core::field("bytes", &Object::bytes),
          core::field("verifiedAt", &Object::verifiedAt, kTime),
          core::field("destinationID", &Object::destinationID),
      },
      undefinedKey);
  return table;
}

const core::Fields<LocalCopy>& localCopyFields() {
  static const core::Fields<LocalCopy> table(
      {
          core::field("service", &LocalCopy::service),
          core::field("backupID", &LocalCopy::backupID),
          core::field("createdAt", &LocalCopy::createdAt, kTime),
      },
      undefinedKey);
  return table;
}

const core::Fields<OpenedUpload>& uploadFields() {
  static const core::Fields<OpenedUpload> table(
      {
          core::field("key", &OpenedUpload::key),
          core::field("uploadId", &OpenedUpload::uploadId),
      },
      undefinedKey);
  return table;
}

const core::Fields<Opened>& openedFields() {
  static const core::Fields<Opened> table(
      {
          core::field("schemaVersion", &Opened::schemaVersion),
          core::listField("snapshots", &Opened::snapshots, localCopyFields(), "opened snapshot"),
          core::listField("uploads", &Opened::uploads, uploadFields(), "opened upload"),
      },
      undefinedKey);
  return table;
}

// The plan is required; a missing schema version reads as 0, which the
// plan's rules refuse.
core::Fields<PlanStatus>::Field statusPlanField() {
  return {"plan", [](const PlanStatus& st, core::Json& out) { planFields().write(st.plan, core::addMember(out, "plan")); },
          [](const core::Json& in, PlanStatus& st) -> Status {
            const core::Json* plan = core::presentMember(in, "plan");
            if (!plan || !plan->is_object()) return core::fail("backup plan status has no plan");
            // Cleared before the read so that a default in the struct can't stand in for a version
            // the file leaves out; Plan::validate accepts only 1.
            st.plan.schemaVersion = 0;
            return planFields().read(*plan, st.plan);
          }};
}

// The top level of a plan file, also used by toJson. Since undefined keys are refused, a field
// added here makes the file unreadable to a build whose table lacks it.
const core::Fields<PlanStatus>& statusFields() {
  using core::Presence;
  static const core::Fields<PlanStatus> table(
      {
          statusPlanField(),
          core::field("running", &PlanStatus::running),
          core::field("startedAt", &PlanStatus::startedAt, kTime),
          core::field("lastAttempt", &PlanStatus::lastAttempt, kTime),
          core::field("lastSuccess", &PlanStatus::lastSuccess, kTime),
          core::field("lastError", &PlanStatus::lastError, Presence::omitEmpty),
          core::field("nextRetry", &PlanStatus::nextRetry, kTime),
          core::field("failures", &PlanStatus::failures),
          core::listField("objects", &PlanStatus::objects, objectFields(), "backup history object"),
          core::listField("localCopies", &PlanStatus::localCopies, localCopyFields(), "local backup copy"),
          core::field("verifiedObjectCount", &PlanStatus::verifiedObjectCount),
          core::field("localCopyCount", &PlanStatus::localCopyCount),
      },
      undefinedKey);
  return table;
}

// Has no handler for undefined keys because these records are only encoded here, never read back.
const core::Fields<RemoteObject>& remoteObjectFields() {
  static const core::Fields<RemoteObject> table{
      core::field("key", &RemoteObject::key),
      core::field("size", &RemoteObject::size),
      core::field("lastModified", &RemoteObject::lastModified),
  };
  return table;
}

// Replaces the three characters an HTML-safe JSON writer escapes; in this
// text they can only occur inside strings.
std::string htmlSafe(std::string_view json) {
  // The input size is only a lower bound: each replaced character becomes six, so "a&b" grows from
  // 3 to 8.
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

bool validBackupID(std::string_view id) { return core::isLowerHex(id, 32); }

// The schema version a file claims when it is above the one this version
// reads; looked at before the strict read, which refuses what a newer
// version may add.
std::optional<std::uint64_t> newerSchema(const core::Json* record) {
  if (record == nullptr || !record->is_object()) return std::nullopt;
  std::uint64_t version = 0;
  // Versions 0 and 1, and a version that does not read as an unsigned number, count as not newer,
  // leaving the strict read to report what is wrong.
  if (!core::readMember(*record, "schemaVersion", version) || version <= 1) return std::nullopt;
  return version;
}

// One of the two files of a plan as the user is told about it: what it is,
// and what to do when it does not read, with what that costs.
struct PlanFile {
  std::string_view noun;
  std::string_view damagedAction;
  std::string_view newerAction;
  std::string_view cost;
};

constexpr PlanFile kPlanFile{
    "plan file", "restore it from a backup of the data root, or remove it to drop the plan",
    "use the plan with that version, or remove the file to drop the plan",
    "(its settings and its record of verified copies go; the offsite objects and local snapshots it made stay, and "
    "vqx backup recover still reads the offsite ones)"};
constexpr PlanFile kOpenedRecord{
    "record of opened backup work", "remove it to let the plan run again",
    "let that version finish with it, or remove it to let this version run the plan",
    "(what it named is then forgotten: snapshots that a cut-off run took stay among the service's backups outside "
    "the plan's local retention, and multipart uploads it left open keep their storage in the bucket until removed "
    "there)"};

// A plan's file that exists but does not read, named for the user. A file
// that could not be read at all keeps its reason alone: that reason says
// what is wrong with the file.
Error unreadable(const PlanFile& file, const std::string& plan, const std::string& path, const Error& cause,
                 std::optional<std::uint64_t> newer) {
  std::string message = "backup plan " + plan + ": " + std::string(file.noun) + " " + path;
  // A newer version takes precedence over the kind of the cause, because a strict read of such a
  // file may fail on any unfamiliar key. Otherwise only causes marked kBadMetadata get the advice
  // to restore or remove the file; a file that merely could not be read must not be reported as
  // damaged.
  if (!newer && !cause.is(kBadMetadata)) {
    message += " does not read: " + cause.message;
    return Error{std::move(message), cause.code, &kUnreadablePlan};
  }
  std::string state = "is damaged";
  std::string_view action = file.damagedAction;
  if (newer) {
    state = "was written by a newer version of VQX (schema version " + std::to_string(*newer) + ")";
    action = file.newerAction;
  }
  message += " " + state + ": " + cause.message + "; " + std::string(action) + " " + std::string(file.cost);
  // The cause's code is kept so callers can still test it, while the kind becomes kUnreadablePlan
  // whichever of the two files failed.
  return Error{std::move(message), cause.code, &kUnreadablePlan};
}

// The checks of a decoded plan file beyond its records' own.
Status checkStored(const PlanStatus& st, const std::string& name, const std::string& root) {
  // Stored plans pass the same rules as new ones, so tightening Plan::validate makes files saved
  // under the looser rule unreadable, and set then refuses to replace them.
  if (auto s = st.plan.validate(root); !s) return s;
  // The name inside must match the file's name, so a plan file copied to another name is refused.
  // A history of exactly kHistoryLimit objects still passes.
  if (st.plan.name != name || st.objects.size() > kHistoryLimit) return core::fail("invalid backup plan history");
  for (const auto& o : st.objects) {
    // Both digests must have 64 characters, the length of a SHA-256 in hex, which is also what
    // destinationID yields. An empty object, with 0 bytes, is refused.
    if (!core::isValidName(o.service) || !validBackupID(o.backupID) || !validPrefix(o.key) || o.sha256.size() != 64 ||
        o.destinationID.size() != 64 || o.bytes <= 0)
      return core::fail("invalid backup history object");
  }
  if (st.localCopies.size() > kHistoryLimit) return core::fail("local backup history exceeds its limit");
  for (const auto& c : st.localCopies) {
    if (!core::isValidName(c.service) || !validBackupID(c.backupID) || c.createdAt == TimePoint{})
      return core::fail("invalid local backup history");
  }
  return {};
}

}  // namespace

// Compares text only, without touching the file system. The path must already be in its cleaned
// form, so one with ".." steps can't pass the prefix test while leading back inside. The slash
// added to the root keeps siblings apart: with root /data, /data/key is inside but /data2/key is
// outside. Empty and relative paths yield false.
bool outside(const std::string& path, const std::string& dataRoot) {
  return !path.empty() && path[0] == '/' && core::cleanPath(path) == path && path != dataRoot &&
         !core::hasPrefix(path, dataRoot + "/");
}

// Takes exactly five characters and returns minutes since midnight: "02:30" gives 2 * 60 + 30 =
// 150. "2:30" fails on its length and "24:00" on the hour, both giving nullopt.
std::optional<std::chrono::minutes> parseTimeOfDay(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() != 5 || text[2] != ':' || !digit(text[0]) || !digit(text[1]) || !digit(text[3]) || !digit(text[4]))
    return std::nullopt;
  int hour = (text[0] - '0') * 10 + (text[1] - '0');
  int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::chrono::minutes(hour * 60 + minute);
}

// Runs on a plan about to be saved and again on each one read, and returns the first rule broken.
// It fills in no defaults: a localKeep of 0 is refused here, so set replaces it beforehand.
Status Plan::validate(const std::string& dataRoot) const {
  if (schemaVersion != 1) return planInvalid("unsupported backup plan schema version");
  if (!core::isValidName(name) || !core::isLowerHex(nameSpace, 32) || services.empty() || services.size() > 64)
    return planInvalid("backup plan requires a name and between 1 and 64 registered services");
  for (std::size_t i = 0; i < services.size(); ++i) {
    // Searches only the entries before i; finding the name there means it is a repeat. For the
    // first entry that range is empty, so the search returns its end and the name passes.
    if (!core::isValidName(services[i]) || std::find(services.begin(), services.begin() + i, services[i]) !=
                                               services.begin() + static_cast<std::ptrdiff_t>(i))
      return planInvalid("backup service names must be valid and unique");
  }
  if (!parseTimeOfDay(atUTC)) return planInvalid("backup time must use HH:MM in UTC");
  if (keep < 1 || keep > 365) return planInvalid("retain between 1 and 365 verified offsite copies per service");
  if (localKeep < 1 || localKeep > 365)
    return planInvalid("retain between 1 and 365 automation-owned local copies per service");
  if (auto s = destination.validate(); !s) return s;
  // The two paths must differ from each other as well as lie outside the data root. Whether the
  // files exist and read is left to set and client.
  if (!outside(credentialsFile, dataRoot) || !outside(keyFile, dataRoot) || credentialsFile == keyFile)
    return planInvalid("use separate absolute credential and recovery-key files outside VQX_HOME");
  return {};
}

core::Json toJson(const PlanStatus& st) { return statusFields().encode(st); }

core::Json toJson(const RemoteObject& o) { return remoteObjectFields().encode(o); }

Result<PlanStatus> planStatusFromJson(const core::Json& v) {
  if (!v.is_object()) return core::fail("not an object");
  PlanStatus st;
  if (auto s = statusFields().read(v, st); !s) return std::unexpected(s.error());
  return st;
}

// Identifies where and under which key copies are stored: a SHA-256 over the compact JSON of
// destination, key hash and namespace. The plan's name, schedule and file paths do not enter, so
// moving the key file keeps the ID, while another key or bucket gives a new one. The hash covers
// exact bytes, so member names, their output order and the escaping must stay as they are for IDs
// already stored in the history to keep matching.
std::string destinationID(const Plan& plan, const RecoveryKey& key) {
  std::string keyHash =
      catalog::sha256Hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  core::Json identity = core::Json::object();
  identity["Destination"] = destinationFields().encode(plan.destination);
  identity["KeyHash"] = keyHash;
  identity["Namespace"] = plan.nameSpace;
  return catalog::sha256Hex(htmlSafe(core::dumpCompact(identity)));
}

// Waits 15 minutes after the first failure and doubles with each further one: 15, 30, 60, 120,
// 240, then 480 cut to the cap of 360 at the sixth. The loop stops once the cap is reached, so a
// large count can't overflow the delay. Zero or negative counts also give 15.
std::chrono::minutes retryDelay(int failures) {
  constexpr std::chrono::minutes kCap = std::chrono::hours(6);
  std::chrono::minutes delay(15);
  for (int n = failures; n > 1 && delay < kCap; --n) delay *= 2;
  return std::min(delay, kCap);
}

// Considers only today's scheduled time in UTC. With atUTC "02:30", the plan is not due at 01:00
// whatever ran before; at 03:00 it is due unless the last success is from 02:30 today or later. A
// pending retry time holds it back even after the scheduled time. The six hours below must match
// the cap in retryDelay, or genuine retry times would be ignored.
bool due(TimePoint now, const PlanStatus& status) {
  if (!status.plan.enabled) return false;
  // A retry time further ahead than the longest delay was set under a
  // clock that has since moved back: it counts as passed.
  if (status.nextRetry != TimePoint{} && now < status.nextRetry &&
      status.nextRetry - now <= std::chrono::hours(6))
    return false;
  auto at = parseTimeOfDay(status.plan.atUTC);
  if (!at) return false;
  // Rounding down to whole days gives midnight UTC, to which the minutes since midnight are added.
  auto scheduled = std::chrono::floor<std::chrono::days>(now) + *at;
  if (now < scheduled) return false;
  // A success later than now happened under a clock set ahead: unset.
  TimePoint lastSuccess = status.lastSuccess > now ? TimePoint{} : status.lastSuccess;
  // A success exactly at the scheduled time counts as today's, since only an earlier one leaves
  // the plan due.
  return lastSuccess == TimePoint{} || lastSuccess < scheduled;
}

// Builds the path without checking the name, so callers validate it first, as lock and read do; a
// name with a slash would otherwise lead out of the plan directory.
std::string Store::path(const std::string& name) const {
  return root + "/" + std::string(kPlanDirectory) + "/" + name + ".json";
}

std::string Store::workDirectory(const std::string& name) const {
  return root + "/" + std::string(kPlanDirectory) + "/" + std::string(kWorkDirectory) + "/" + name;
}

Status Store::ensure() const {
  if (auto s = workspace::ensure(root); !s) return s;
  return privateDirectory(root + "/" + std::string(kPlanDirectory));
}

// Takes the plan's lock without waiting; a lock held elsewhere comes back as kPlanBusy, other
// failures keep their own error. The caller must hold on to the returned lock for the whole read,
// change and save. The lock has a file of its own because saving replaces the plan file, and its
// .lock ending keeps it out of names().
Result<core::FileLock> Store::lock(const std::string& name) const {
  if (!core::isValidName(name)) return core::fail(std::string(kInvalidName));
  if (auto s = ensure(); !s) return std::unexpected(s.error());
  std::string file = root + "/" + std::string(kPlanDirectory) + "/" + name + ".lock";
  auto fd = core::openPrivateFile(file, O_RDWR | O_CREAT, {.exactMode = 0, .wrongKind = kNotPrivateFile});
  if (!fd) return std::unexpected(fd.error());
  auto locked = core::tryLock(std::move(*fd), file);
  if (!locked) {
    if (locked.error().is(EWOULDBLOCK)) return core::fail(std::string(kPlanBusy));
    return std::unexpected(locked.error());
  }
  return locked;
}

// Returns a status only if it decodes and passes checkStored. A missing file keeps its plain
// ENOENT error, which set takes as a new plan and list as one removed meanwhile; other read or
// content failures are worded by unreadable.
Result<PlanStatus> Store::read(const std::string& name) const {
  if (!core::isValidName(name)) return core::fail(std::string(kInvalidName));
  PlanStatus st;
  std::optional<std::uint64_t> newer;
  const std::string file = path(name);
  auto decoded = readJSON(file, [&](const core::Json& v) -> Status {
    // Noted before the strict decoding, which may fail on a newer file's keys; the error built
    // after the callback still needs the version.
    newer = v.is_object() ? newerSchema(core::presentMember(v, "plan")) : std::nullopt;
    auto s = planStatusFromJson(v);
    if (!s) return std::unexpected(s.error());
    st = std::move(*s);
    return {};
  });
  if (!decoded) {
    if (decoded.error().is(ENOENT)) return std::unexpected(decoded.error());
    return std::unexpected(unreadable(kPlanFile, name, file, decoded.error(), newer));
  }
  if (auto s = checkStored(st, name, root); !s) {
    Error content = s.error();
    // Marks a rule violation as bad content, so unreadable reports the file as damaged and says
    // what to do about it.
    content.kind = &kBadMetadata;
    return std::unexpected(unreadable(kPlanFile, name, file, content, newer));
  }
  return st;
}

// Neither locks nor validates: set and disable hold the plan's lock around their read and this
// write, without which two changes could overwrite each other. The target file follows from the
// name inside the status.
Status Store::save(const PlanStatus& status) const {
  return workspace::atomic(path(status.plan.name), toJson(status));
}

// Creates a plan or replaces its settings while keeping its history. On failure the result carries
// the error and the status as stored, or an empty one if nothing was read.
PlanOutcome Store::set(Plan plan) const {
  PlanOutcome out;
  auto held = lock(plan.name);
  if (!held) {
    out.result = std::unexpected(held.error());
    return out;
  }
  auto stored = read(plan.name);
  if (stored) {
    out.status = *stored;
    // The stored namespace wins over the caller's, because it is part of destinationID and a
    // different one would no longer match the recorded objects. A new ID is made only when both
    // are empty.
    plan.nameSpace = stored->plan.nameSpace;
  } else if (!stored.error().is(ENOENT)) {
    out.result = std::unexpected(stored.error());
    return out;
  }
  if (plan.nameSpace.empty()) plan.nameSpace = workspace::id();
  plan.schemaVersion = 1;
  if (plan.localKeep == 0) plan.localKeep = 2;
  if (auto s = plan.validate(root); !s) {
    out.result = s;
    return out;
  }
  // Read only to prove that the file is usable before the plan is saved; the contents are dropped,
  // and client reads them again when needed.
  if (auto c = readCredentials(plan.credentialsFile); !c) {
    out.result = std::unexpected(c.error());
    return out;
  }
  if (auto k = readKey(plan.keyFile); !k) {
    out.result = std::unexpected(k.error());
    return out;
  }
  // Starts from the stored status, so the history, last success, failure count and last error
  // carry over. Clearing nextRetry lets new settings be tried without waiting out a delay earned
  // by the old ones.
  PlanStatus next = out.status;
  next.plan = std::move(plan);
  next.running = false;
  next.nextRetry = TimePoint{};
  if (auto s = save(next); !s) {
    out.result = s;
    return out;
  }
  out.status = std::move(next);
  return out;
}

// Switches off only the enabled flag, which due checks first. Unlike set it does not open the
// credentials or key file, so a plan can be disabled when those are gone. A missing plan is an
// error here.
PlanOutcome Store::disable(const std::string& name) const {
  PlanOutcome out;
  auto held = lock(name);
  if (!held) {
    out.result = std::unexpected(held.error());
    return out;
  }
  auto stored = read(name);
  if (!stored) {
    out.result = std::unexpected(stored.error());
    return out;
  }
  out.status = *stored;
  PlanStatus next = *stored;
  next.plan.enabled = false;
  if (auto s = save(next); !s) {
    out.result = s;
    return out;
  }
  out.status = std::move(next);
  return out;
}

// Lists plans by file name alone, without opening them, so a name returned here may still fail to
// read. Lock files and the work directory lack the .json ending and drop out. Sorting gives
// callers a stable order.
Result<std::vector<std::string>> Store::names() const {
  if (auto s = ensure(); !s) return std::unexpected(s.error());
  auto entries = core::listDirectory(root + "/" + std::string(kPlanDirectory));
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> out;
  for (const auto& entry : *entries)
    if (entry.ends_with(".json")) out.push_back(entry.substr(0, entry.size() - 5));
  std::sort(out.begin(), out.end());
  return out;
}

// Can return a status and an error together: when the plan file reads but its record of opened
// work does not, the status is filled and the result fails. list relies on this to tell the two
// cases apart.
PlanOutcome Store::inspect(const std::string& name) const {
  PlanOutcome out;
  auto st = read(name);
  if (!st) {
    out.result = std::unexpected(st.error());
    return out;
  }
  out.status = std::move(*st);
  if (auto opened = readOpened(*this, name); !opened) out.result = std::unexpected(opened.error());
  return out;
}

// One bad plan doesn't stop the listing; its failure is collected and the remaining plans are
// still inspected.
PlanList Store::list() const {
  PlanList out;
  auto plans = names();
  if (!plans) {
    out.result = std::unexpected(plans.error());
    return out;
  }
  PlanFailures failed;
  for (const auto& name : *plans) {
    auto one = inspect(name);
    if (one.result) {
      out.plans.push_back(std::move(one.status));
      continue;
    }
    const Error& e = one.result.error();
    // The plan's record is at fault, or the plan file itself.
    if (!one.status.plan.name.empty()) out.plans.push_back(std::move(one.status));
    else if (e.is(ENOENT)) continue;  // removed since the directory was read
    else out.unreadable.push_back(name);
    failed.add(name, e);
  }
  out.result = failed.result();
  return out;
}

// Reads the credentials and key files afresh on each call, so replaced files take effect without
// saving the plan again. The first failure is returned, and no client is made unless both files
// read.
Result<std::pair<S3, RecoveryKey>> Store::client(const Plan& plan) const {
  auto credentials = readCredentials(plan.credentialsFile);
  if (!credentials) return std::unexpected(credentials.error());
  auto key = readKey(plan.keyFile);
  if (!key) return std::unexpected(key.error());
  auto s3 = makeClient(plan.destination, *credentials);
  if (!s3) return std::unexpected(s3.error());
  return std::pair{std::move(*s3), *key};
}

std::string Store::openedPath(const std::string& name) const {
  return root + "/" + std::string(kPlanDirectory) + "/" + std::string(kWorkDirectory) + "/.opened/" + name + ".json";
}

// A missing record means no opened work and gives an empty Opened, the counterpart of writeOpened,
// which removes the file when nothing is left. Any other failure is an error, so that forgotten
// snapshots or uploads are not mistaken for none.
Result<Opened> readOpened(const Store& store, const std::string& name) {
  Opened opened;
  std::optional<std::uint64_t> newer;
  const std::string path = store.openedPath(name);
  auto decoded = readJSON(path, [&](const core::Json& v) -> Status {
    if (!v.is_object()) return core::fail("not an object");
    // Set before the strict read so that a record with unfamiliar keys can still be reported as
    // written by a newer version.
    newer = newerSchema(&v);
    return openedFields().read(v, opened);
  });
  if (!decoded) {
    if (decoded.error().is(ENOENT)) return Opened{};
    return std::unexpected(unreadable(kOpenedRecord, name, path, decoded.error(), newer));
  }
  // One invalid entry refuses the whole record rather than being skipped. A schema version above 1
  // that decoded fails here too, and newer then selects the matching message.
  bool valid = opened.schemaVersion == 1;
  for (const auto& s : opened.snapshots)
    valid = valid && core::isValidName(s.service) && core::isLowerHex(s.backupID, 32) && s.createdAt != TimePoint{};
  for (const auto& u : opened.uploads) valid = valid && validPrefix(u.key) && !u.uploadId.empty() && u.uploadId.size() <= 2048;
  if (!valid)
    return std::unexpected(
        unreadable(kOpenedRecord, name, path, Error{"invalid backup metadata", 0, &kBadMetadata}, newer));
  return opened;
}

// Replaces the whole record, so the caller passes everything still open and not just what was
// added.
Status writeOpened(const Store& store, const std::string& name, const Opened& opened) {
  const std::string path = store.openedPath(name);
  if (opened.empty()) {
    // A file that is already gone is the wanted state, so clearing an empty record twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(core::sysError("remove " + path, errno));
    return {};
  }
  // Two steps up from the file is the work directory, one step up is .opened inside it. The outer
  // one comes first because the inner one needs its parent.
  const std::string work = core::dirName(core::dirName(path));
  for (const auto& dir : {work, core::dirName(path)})
    if (auto s = privateDirectory(dir); !s) return s;
  return workspace::atomic(path, openedFields().encode(opened));
}

}  // namespace vqx::backupplan
