#include "internal/backupplan/plans.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/private_files.h"
#include "internal/core/rfc3339.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::backupplan {

namespace {

constexpr std::string_view kInvalidName = "invalid backup plan name";

Status planInvalid(std::string_view message) { return core::fail(std::string(message)); }

core::Json timeJson(TimePoint t) { return core::formatRFC3339OrZero(t); }

// A required-type member: absent leaves out as it is; any other type fails.
Status readTime(const core::Json& object, std::string_view member, TimePoint& out) {
  std::string text;
  if (auto s = core::readMember(object, member, text); !s) return s;
  if (text.empty()) return {};
  auto t = core::parseRFC3339(text);
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

// A history list: absent or null reads as empty.
template <class T>
Status readList(const core::Json& object, std::string_view member, std::vector<T>& out,
                Status (*decode)(const core::Json&, T&)) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(core::memberTypeError(member, "an array", *it));
  out.reserve(it->size());
  for (const auto& item : *it) {
    T record;
    if (auto s = decode(item, record); !s) return s;
    out.push_back(std::move(record));
  }
  return {};
}

Status decodeObject(const core::Json& v, Object& o) {
  if (auto s = onlyKeys(v, {"service", "backupID", "key", "sha256", "bytes", "verifiedAt", "destinationID"}); !s)
    return s;
  for (auto s : {core::readMember(v, "service", o.service), core::readMember(v, "backupID", o.backupID),
                 core::readMember(v, "key", o.key), core::readMember(v, "sha256", o.sha256),
                 core::readMember(v, "bytes", o.bytes), readTime(v, "verifiedAt", o.verifiedAt),
                 core::readMember(v, "destinationID", o.destinationID)}) {
    if (!s) return s;
  }
  return {};
}

Status decodeLocalCopy(const core::Json& v, LocalCopy& c) {
  if (auto s = onlyKeys(v, {"service", "backupID", "createdAt"}); !s) return s;
  for (auto s : {core::readMember(v, "service", c.service), core::readMember(v, "backupID", c.backupID),
                 readTime(v, "createdAt", c.createdAt)}) {
    if (!s) return s;
  }
  return {};
}

Status decodePlan(const core::Json& v, Plan& p) {
  if (auto s = onlyKeys(v, {"schemaVersion", "name", "namespace", "services", "atUTC", "keep", "localKeep", "enabled",
                            "destination", "credentialsFile", "keyFile"});
      !s)
    return s;
  p.schemaVersion = 0;
  for (auto s : {core::readMember(v, "schemaVersion", p.schemaVersion), core::readMember(v, "name", p.name),
                 core::readMember(v, "namespace", p.nameSpace), core::readMember(v, "services", p.services),
                 core::readMember(v, "atUTC", p.atUTC), core::readMember(v, "keep", p.keep),
                 core::readMember(v, "localKeep", p.localKeep), core::readMember(v, "enabled", p.enabled),
                 core::readMember(v, "credentialsFile", p.credentialsFile),
                 core::readMember(v, "keyFile", p.keyFile)}) {
    if (!s) return s;
  }
  if (auto it = v.find("destination"); it != v.end() && !it->is_null()) {
    if (auto s = onlyKeys(*it, {"endpoint", "region", "bucket", "prefix"}); !s) return s;
    auto& d = p.destination;
    for (auto s : {core::readMember(*it, "endpoint", d.endpoint), core::readMember(*it, "region", d.region),
                   core::readMember(*it, "bucket", d.bucket), core::readMember(*it, "prefix", d.prefix)}) {
      if (!s) return s;
    }
  }
  return {};
}

core::Json destinationJson(const Destination& d) {
  core::Json out = core::Json::object();
  out["endpoint"] = d.endpoint;
  out["region"] = d.region;
  out["bucket"] = d.bucket;
  out["prefix"] = d.prefix;
  return out;
}

core::Json planJson(const Plan& p) {
  core::Json out = core::Json::object();
  out["schemaVersion"] = p.schemaVersion;
  out["name"] = p.name;
  out["namespace"] = p.nameSpace;
  out["services"] = p.services;
  out["atUTC"] = p.atUTC;
  out["keep"] = p.keep;
  out["localKeep"] = p.localKeep;
  out["enabled"] = p.enabled;
  out["destination"] = destinationJson(p.destination);
  out["credentialsFile"] = p.credentialsFile;
  out["keyFile"] = p.keyFile;
  return out;
}

// Replaces the three characters an HTML-safe JSON writer escapes; in this
// text they can only occur inside strings.
std::string htmlSafe(std::string_view json) {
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

}  // namespace

bool outside(const std::string& path, const std::string& dataRoot) {
  return !path.empty() && path[0] == '/' && core::cleanPath(path) == path && path != dataRoot &&
         !core::hasPrefix(path, dataRoot + "/");
}

std::optional<std::chrono::minutes> parseTimeOfDay(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() != 5 || text[2] != ':' || !digit(text[0]) || !digit(text[1]) || !digit(text[3]) || !digit(text[4]))
    return std::nullopt;
  int hour = (text[0] - '0') * 10 + (text[1] - '0');
  int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::chrono::minutes(hour * 60 + minute);
}

Status Plan::Validate(const std::string& dataRoot) const {
  if (schemaVersion != 1 || !core::isValidName(name) || !core::isLowerHex(nameSpace, 32) || services.empty() ||
      services.size() > 64)
    return planInvalid("backup plan requires a name and between 1 and 64 registered services");
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (!core::isValidName(services[i]) || std::find(services.begin(), services.begin() + i, services[i]) !=
                                               services.begin() + static_cast<std::ptrdiff_t>(i))
      return planInvalid("backup service names must be valid and unique");
  }
  if (!parseTimeOfDay(atUTC)) return planInvalid("backup time must use HH:MM in UTC");
  if (keep < 1 || keep > 365) return planInvalid("retain between 1 and 365 verified offsite copies per service");
  if (localKeep < 1 || localKeep > 365)
    return planInvalid("retain between 1 and 365 automation-owned local copies per service");
  if (auto s = destination.Validate(); !s) return s;
  if (!outside(credentialsFile, dataRoot) || !outside(keyFile, dataRoot) || credentialsFile == keyFile)
    return planInvalid("use separate absolute credential and recovery-key files outside VQX_HOME");
  return {};
}

core::Json toJson(const PlanStatus& st) {
  core::Json out = core::Json::object();
  out["plan"] = planJson(st.plan);
  out["running"] = st.running;
  out["startedAt"] = timeJson(st.startedAt);
  out["lastAttempt"] = timeJson(st.lastAttempt);
  out["lastSuccess"] = timeJson(st.lastSuccess);
  if (!st.lastError.empty()) out["lastError"] = st.lastError;
  out["nextRetry"] = timeJson(st.nextRetry);
  out["failures"] = st.failures;
  core::Json objects = core::Json::array();
  for (const auto& o : st.objects) {
    core::Json j = core::Json::object();
    j["service"] = o.service;
    j["backupID"] = o.backupID;
    j["key"] = o.key;
    j["sha256"] = o.sha256;
    j["bytes"] = o.bytes;
    j["verifiedAt"] = timeJson(o.verifiedAt);
    j["destinationID"] = o.destinationID;
    objects.push_back(std::move(j));
  }
  out["objects"] = std::move(objects);
  core::Json copies = core::Json::array();
  for (const auto& c : st.localCopies) {
    core::Json j = core::Json::object();
    j["service"] = c.service;
    j["backupID"] = c.backupID;
    j["createdAt"] = timeJson(c.createdAt);
    copies.push_back(std::move(j));
  }
  out["localCopies"] = std::move(copies);
  out["verifiedObjectCount"] = st.verifiedObjectCount;
  out["localCopyCount"] = st.localCopyCount;
  return out;
}

core::Json toJson(const RemoteObject& o) {
  core::Json out = core::Json::object();
  out["key"] = o.key;
  out["size"] = o.size;
  out["lastModified"] = o.lastModified;
  return out;
}

Result<PlanStatus> planStatusFromJson(const core::Json& v) {
  PlanStatus st;
  if (auto s = onlyKeys(v, {"plan", "running", "startedAt", "lastAttempt", "lastSuccess", "lastError", "nextRetry",
                            "failures", "objects", "localCopies", "verifiedObjectCount", "localCopyCount"});
      !s)
    return std::unexpected(s.error());
  auto plan = v.find("plan");
  if (plan == v.end() || !plan->is_object()) return core::fail("backup plan status has no plan");
  for (auto s : {decodePlan(*plan, st.plan), core::readMember(v, "running", st.running),
                 readTime(v, "startedAt", st.startedAt), readTime(v, "lastAttempt", st.lastAttempt),
                 readTime(v, "lastSuccess", st.lastSuccess), core::readMember(v, "lastError", st.lastError),
                 readTime(v, "nextRetry", st.nextRetry), core::readMember(v, "failures", st.failures),
                 readList<Object>(v, "objects", st.objects, decodeObject),
                 readList<LocalCopy>(v, "localCopies", st.localCopies, decodeLocalCopy),
                 core::readMember(v, "verifiedObjectCount", st.verifiedObjectCount),
                 core::readMember(v, "localCopyCount", st.localCopyCount)}) {
    if (!s) return std::unexpected(s.error());
  }
  return st;
}

std::string destinationID(const Plan& plan, const RecoveryKey& key) {
  std::string keyHash =
      catalog::sha256Hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  core::Json identity = core::Json::object();
  identity["Destination"] = destinationJson(plan.destination);
  identity["KeyHash"] = keyHash;
  identity["Namespace"] = plan.nameSpace;
  return catalog::sha256Hex(htmlSafe(core::dumpCompact(identity)));
}

std::chrono::minutes retryDelay(int failures) {
  constexpr std::chrono::minutes kCap = std::chrono::hours(6);
  std::chrono::minutes delay(15);
  for (int n = failures; n > 1 && delay < kCap; --n) delay *= 2;
  return std::min(delay, kCap);
}

bool Due(TimePoint now, const PlanStatus& status) {
  if (!status.plan.enabled) return false;
  // A retry time further ahead than the longest delay was set under a
  // clock that has since moved back: it counts as passed.
  if (status.nextRetry != TimePoint{} && now < status.nextRetry &&
      status.nextRetry - now <= std::chrono::hours(6))
    return false;
  auto at = parseTimeOfDay(status.plan.atUTC);
  if (!at) return false;
  auto scheduled = std::chrono::floor<std::chrono::days>(now) + *at;
  if (now < scheduled) return false;
  // A success later than now happened under a clock set ahead: unset.
  TimePoint lastSuccess = status.lastSuccess > now ? TimePoint{} : status.lastSuccess;
  return lastSuccess == TimePoint{} || lastSuccess < scheduled;
}

std::string Store::path(const std::string& name) const {
  return root + "/" + std::string(kPlanDirectory) + "/" + name + ".json";
}

std::string Store::workDirectory(const std::string& name) const {
  return root + "/" + std::string(kPlanDirectory) + "/" + std::string(kWorkDirectory) + "/" + name;
}

Status Store::ensure() const {
  if (auto s = workspace::Ensure(root); !s) return s;
  return privateDirectory(root + "/" + std::string(kPlanDirectory));
}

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

Result<PlanStatus> Store::read(const std::string& name) const {
  if (!core::isValidName(name)) return core::fail(std::string(kInvalidName));
  PlanStatus st;
  auto decoded = readJSON(path(name), [&](const core::Json& v) -> Status {
    auto s = planStatusFromJson(v);
    if (!s) return std::unexpected(s.error());
    st = std::move(*s);
    return {};
  });
  if (!decoded) return std::unexpected(decoded.error());
  if (auto s = st.plan.Validate(root); !s) return std::unexpected(s.error());
  if (st.plan.name != name || st.objects.size() > kHistoryLimit) return core::fail("invalid backup plan history");
  for (const auto& o : st.objects) {
    if (!core::isValidName(o.service) || !validBackupID(o.backupID) || !validPrefix(o.key) || o.sha256.size() != 64 ||
        o.destinationID.size() != 64 || o.bytes <= 0)
      return core::fail("invalid backup history object");
  }
  if (st.localCopies.size() > kHistoryLimit) return core::fail("local backup history exceeds its limit");
  for (const auto& c : st.localCopies) {
    if (!core::isValidName(c.service) || !validBackupID(c.backupID) || c.createdAt == TimePoint{})
      return core::fail("invalid local backup history");
  }
  return st;
}

Status Store::save(const PlanStatus& status) const {
  return workspace::Atomic(path(status.plan.name), toJson(status));
}

PlanOutcome Store::Set(Plan plan) const {
  PlanOutcome out;
  auto held = lock(plan.name);
  if (!held) {
    out.result = std::unexpected(held.error());
    return out;
  }
  auto stored = read(plan.name);
  if (stored) {
    out.status = *stored;
    plan.nameSpace = stored->plan.nameSpace;
  } else if (!stored.error().is(ENOENT)) {
    out.result = std::unexpected(stored.error());
    return out;
  }
  if (plan.nameSpace.empty()) plan.nameSpace = workspace::ID();
  plan.schemaVersion = 1;
  if (plan.localKeep == 0) plan.localKeep = 2;
  if (auto s = plan.Validate(root); !s) {
    out.result = s;
    return out;
  }
  if (auto c = ReadCredentials(plan.credentialsFile); !c) {
    out.result = std::unexpected(c.error());
    return out;
  }
  if (auto k = ReadKey(plan.keyFile); !k) {
    out.result = std::unexpected(k.error());
    return out;
  }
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

PlanOutcome Store::Disable(const std::string& name) const {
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

Result<std::vector<PlanStatus>> Store::List() const {
  if (auto s = ensure(); !s) return std::unexpected(s.error());
  auto names = core::listDirectory(root + "/" + std::string(kPlanDirectory));
  if (!names) return std::unexpected(names.error());
  std::vector<PlanStatus> out;
  for (const auto& entry : *names) {
    if (!entry.ends_with(".json")) continue;
    auto st = read(entry.substr(0, entry.size() - 5));
    if (!st) return std::unexpected(st.error());
    out.push_back(std::move(*st));
  }
  std::sort(out.begin(), out.end(), [](const PlanStatus& a, const PlanStatus& b) { return a.plan.name < b.plan.name; });
  return out;
}

Result<std::pair<S3, RecoveryKey>> Store::client(const Plan& plan) const {
  auto credentials = ReadCredentials(plan.credentialsFile);
  if (!credentials) return std::unexpected(credentials.error());
  auto key = ReadKey(plan.keyFile);
  if (!key) return std::unexpected(key.error());
  auto s3 = makeClient(plan.destination, *credentials);
  if (!s3) return std::unexpected(s3.error());
  return std::pair{std::move(*s3), *key};
}

}  // namespace vqx::backupplan
