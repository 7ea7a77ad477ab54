#include "internal/web/health_monitor.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "internal/web/health.h"
#include "internal/workspace/workspace.h"

namespace vqx::web {

namespace {

using Clock = std::chrono::system_clock;

constexpr auto kStaleAge = std::chrono::seconds(180);
constexpr auto kFutureSkew = std::chrono::seconds(60);
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string timeText(Clock::time_point t) { return t == Clock::time_point{} ? std::string(kZeroTime) : fractionalUTC(t); }

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z"; the zero time reads as the unset time.
Result<Clock::time_point> parseTime(const std::string& text) {
  if (text == kZeroTime) return Clock::time_point{};
  std::tm tm{};
  int used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &used) != 6 || used != 19) {
    return core::fail("invalid time");
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string_view rest = std::string_view(text).substr(19);
  std::int64_t nanos = 0;
  if (rest.starts_with(".")) {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      if (digits < 9) nanos = nanos * 10 + (rest.front() - '0'), ++digits;
      rest.remove_prefix(1);
    }
    if (digits == 0) return core::fail("invalid time");
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (rest != "Z") return core::fail("invalid time");
  std::time_t seconds = ::timegm(&tm);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                                       std::chrono::nanoseconds(nanos)));
}

Result<SiteHealth> siteHealthFromJson(const core::Json& value) {
  if (auto s = core::requireObject(value, "site health"); !s) return std::unexpected(s.error());
  SiteHealth h;
  std::string checked, lastHealthy;
  for (auto s : {core::readMember(value, "domain", h.domain), core::readMember(value, "configured", h.configured),
                 core::readMember(value, "state", h.state), core::readMember(value, "healthy", h.healthy),
                 core::readMember(value, "checkedAt", checked), core::readMember(value, "lastHealthyAt", lastHealthy),
                 core::readMember(value, "consecutiveFailures", h.consecutiveFailures),
                 core::readMember(value, "status", h.status),
                 core::readMember(value, "expectedStatus", h.expectedStatus),
                 core::readMember(value, "durationMS", h.durationMS), core::readMember(value, "reason", h.reason),
                 core::readMember(value, "stale", h.stale)}) {
    if (!s) return std::unexpected(s.error());
  }
  for (auto [text, field] : {std::pair{&checked, &h.checkedAt}, std::pair{&lastHealthy, &h.lastHealthyAt}}) {
    if (text->empty()) continue;
    auto t = parseTime(*text);
    if (!t) return std::unexpected(t.error());
    *field = *t;
  }
  return h;
}

}  // namespace

core::Json toJson(const SiteHealth& h) {
  core::Json out = core::Json::object();
  out["domain"] = h.domain;
  out["configured"] = h.configured;
  out["state"] = h.state;
  out["healthy"] = h.healthy;
  out["checkedAt"] = timeText(h.checkedAt);
  out["lastHealthyAt"] = timeText(h.lastHealthyAt);
  out["consecutiveFailures"] = h.consecutiveFailures;
  if (h.status != 0) out["status"] = h.status;
  if (h.expectedStatus != 0) out["expectedStatus"] = h.expectedStatus;
  if (h.durationMS != 0) out["durationMS"] = h.durationMS;
  if (!h.reason.empty()) out["reason"] = h.reason;
  out["stale"] = h.stale;
  return out;
}

core::Json toJson(const HealthSnapshot& snapshot) {
  core::Json out = core::Json::object();
  out["revision"] = snapshot.revision;
  core::Json sites = core::Json::object();
  for (const auto& [id, record] : snapshot.sites) sites[id] = toJson(record);
  out["sites"] = std::move(sites);
  if (snapshot.next != 0) out["next"] = snapshot.next;
  return out;
}

HealthSnapshot readHealthSnapshot(const std::string& dataRoot) {
  auto document = workspace::Read(dataRoot + "/web/health/latest.json");
  if (!document || !document->is_object()) return {};
  HealthSnapshot snapshot;
  if (!core::readMember(*document, "revision", snapshot.revision) ||
      !core::readMember(*document, "next", snapshot.next)) {
    return {};
  }
  auto sites = document->find("sites");
  if (sites != document->end() && !sites->is_null()) {
    if (!sites->is_object()) return {};
    for (auto it = sites->begin(); it != sites->end(); ++it) {
      auto record = siteHealthFromJson(it.value());
      if (!record) return {};
      snapshot.sites.emplace(it.key(), std::move(*record));
    }
  }
  return snapshot;
}

SiteHealth healthObservation(const Site& site, const HealthSnapshot& snapshot, const std::string& revision,
                             Clock::time_point now) {
  SiteHealth shown;
  shown.domain = site.Domain;
  shown.configured = !site.HealthPath.empty();
  shown.state = "not-configured";
  if (!shown.configured) return shown;
  if (!site.Enabled) {
    shown.state = "stopped";
    return shown;
  }
  shown.state = "pending";
  shown.stale = true;
  if (snapshot.revision != revision) return shown;
  auto found = snapshot.sites.find(site.ID);
  if (found == snapshot.sites.end() || found->second.domain != site.Domain) return shown;
  SiteHealth record = found->second;
  const auto checked = record.checkedAt;
  record.stale = checked == Clock::time_point{} || now - checked > kStaleAge || checked - now > kFutureSkew;
  if (record.stale) {
    record.healthy = false;
    record.state = "stale";
  }
  return record;
}

}  // namespace vqx::web
