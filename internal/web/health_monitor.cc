/*
 * Probes the health path of the active revision's sites in passes, and keeps the last record of
 * each in one JSON snapshot under the data root. A pass carries over the previous snapshot's
 * records when the revision is unchanged, probes sites in parallel under a slot limit and a time
 * budget, then replaces the file. The snapshot also stores where the next pass starts, so sites
 * that a short budget left out get their turn. Readers load that file separately and turn a stored
 * record into what may be shown now, judging its age and revision at that moment.
 */
#include "internal/web/health_monitor.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/core/allocation.h"
#include "internal/core/fields.h"
#include "internal/core/private_files.h"
#include "internal/core/rfc3339.h"
#include "internal/core/task_group.h"
#include "internal/http/client.h"
#include "internal/web/health.h"
#include "internal/web/local_router.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"

namespace vqx::web {

namespace {

using Clock = std::chrono::system_clock;

constexpr auto kStaleAge = std::chrono::seconds(180);
// A record dated further ahead than one pass of the monitor cannot be its
// latest (the clock was stepped back, or another clock wrote it).
constexpr auto kFutureSkew = kHealthMonitorInterval;
// Serves both as the default for a site without a timeout and as the ceiling for one that sets its
// own.
constexpr auto kProbeLimit = std::chrono::seconds(10);
// Applied to the old count before one is added, so a stored count stops at 1,000,000 and cannot
// overflow.
constexpr int kFailureCap = 999'999;
// The wait for a slot is cut into slices because only a finishing probe notifies the condition
// variable; the end of the budget does not.
constexpr auto kSlotPoll = std::chrono::milliseconds(20);

std::string timeText(Clock::time_point t) { return core::formatRFC3339OrZero(t); }

void writeHealthTime(const Clock::time_point& t, core::Json& slot) { slot = timeText(t); }

// One table drives both encoding and decoding, so a member renamed here changes the written form
// and what older snapshots can be read as.
const core::Fields<SiteHealth>& siteHealthFields() {
  using core::Presence;
  static const core::Codec<Clock::time_point> time{writeHealthTime, core::readTimeMember};
  static const core::Fields<SiteHealth> table{
      core::field("domain", &SiteHealth::domain),
      core::field("configured", &SiteHealth::configured),
      core::field("state", &SiteHealth::state),
      core::field("healthy", &SiteHealth::healthy),
      core::field("checkedAt", &SiteHealth::checkedAt, time),
      core::field("lastHealthyAt", &SiteHealth::lastHealthyAt, time),
      core::field("consecutiveFailures", &SiteHealth::consecutiveFailures),
      core::field("status", &SiteHealth::status, Presence::omitEmpty),
      core::field("expectedStatus", &SiteHealth::expectedStatus, Presence::omitEmpty),
      core::field("durationMS", &SiteHealth::durationMS, Presence::omitEmpty),
      core::field("reason", &SiteHealth::reason, Presence::omitEmpty),
      core::field("stale", &SiteHealth::stale),
  };
  return table;
}

Result<SiteHealth> siteHealthFromJson(const core::Json& value) { return siteHealthFields().decode(value, "site health"); }

// The records by site id, an object in the map's order.
void writeSiteHealths(const std::map<std::string, SiteHealth>& sites, core::Json& slot) {
  // Set first so that an empty map is written as an empty object and not as null, which the
  // reader's object check relies on.
  slot = core::Json::object();
  for (const auto& [id, record] : sites) slot[id] = siteHealthFields().encode(record);
}

// An absent member leaves the map as it is and succeeds, while a single malformed record fails the
// whole read.
Status readSiteHealths(const core::Json& object, std::string_view member, std::map<std::string, SiteHealth>& out) {
  const core::Json* sites = core::presentMember(object, member);
  if (!sites) return {};
  if (!sites->is_object()) return std::unexpected(core::memberTypeError(member, "an object", *sites));
  for (auto it = sites->begin(); it != sites->end(); ++it) {
    auto record = siteHealthFromJson(it.value());
    if (!record) return std::unexpected(record.error());
    out.emplace(it.key(), std::move(*record));
  }
  return {};
}

const core::Fields<HealthSnapshot>& snapshotFields() {
  static const core::Fields<HealthSnapshot> table{
      core::field("revision", &HealthSnapshot::revision),
      core::field("sites", &HealthSnapshot::sites,
                  core::Codec<std::map<std::string, SiteHealth>>{writeSiteHealths, readSiteHealths}),
      core::field("next", &HealthSnapshot::next, core::Presence::omitEmpty),
  };
  return table;
}

// A probe's result until the site answers as expected.
SiteHealth unhealthy(const Site& site) {
  SiteHealth result;
  result.domain = site.domain;
  result.configured = true;
  result.state = "unhealthy";
  result.expectedStatus = site.healthStatus != 0 ? site.healthStatus : 200;
  return result;
}

}  // namespace

core::Json toJson(const SiteHealth& h) { return siteHealthFields().encode(h); }

core::Json toJson(const HealthSnapshot& snapshot) { return snapshotFields().encode(snapshot); }

// A missing, unreadable or malformed file gives an empty snapshot, not an error: observers then
// find no record, and the next pass begins without history.
HealthSnapshot readHealthSnapshot(const std::string& dataRoot) {
  auto document = workspace::read(dataRoot + "/web/health/latest.json");
  if (!document) return {};
  auto snapshot = snapshotFields().decode(*document, "health snapshot");
  return snapshot ? std::move(*snapshot) : HealthSnapshot{};
}

// The cases are ordered: no health path, then a disabled site, then no usable record, and only
// then the record itself. The first two hold whatever the snapshot contains.
SiteHealth healthObservation(const Site& site, const HealthSnapshot& snapshot, const std::string& revision,
                             Clock::time_point now) {
  SiteHealth shown;
  shown.domain = site.domain;
  shown.configured = !site.healthPath.empty();
  shown.state = "not-configured";
  if (!shown.configured) return shown;
  if (!site.enabled) {
    shown.state = "stopped";
    return shown;
  }
  shown.state = "pending";
  shown.stale = true;
  if (snapshot.revision != revision) return shown;
  auto found = snapshot.sites.find(site.id);
  // An id can outlive a change of domain, and a result for the old domain says nothing about the
  // new one.
  if (found == snapshot.sites.end() || found->second.domain != site.domain) return shown;
  SiteHealth record = found->second;
  const auto checked = record.checkedAt;
  // A record checked 180 seconds ago still counts and one checked 181 seconds ago is stale, as is
  // one without a check time.
  record.stale = checked == Clock::time_point{} || now - checked > kStaleAge || checked - now > kFutureSkew;
  if (record.stale) {
    // An old success must not pass for a current one; the last healthy time and the failure count
    // stay for display.
    record.healthy = false;
    record.state = "stale";
  }
  return record;
}

// A failed request is a result, not an error: the error return is kept for a refused thread, when
// no check took place.
Result<SiteHealth> probeSiteHealth(const core::Context& ctx, const http::Client& transport, const Site& site) {
  const auto started = std::chrono::steady_clock::now();
  SiteHealth result = unhealthy(site);
  // A healthTimeout of 5 gives 5 seconds, 30 is cut to 10, and 0 gives 10.
  auto limit = core::Context::withTimeout(
      ctx, site.healthTimeout > 0 ? std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(site.healthTimeout),
                                                                                  kProbeLimit)
                                  : std::chrono::steady_clock::duration(kProbeLimit));
  http::Request request;
  request.url = healthURL(site, site.tls != "off");
  request.headers = {{"User-Agent", "VQX-Health/1"}};
  // Only the status matters: the body is dropped with the stream unread.
  auto response = transport.open(limit.context, request);
  limit.cancel();
  result.checkedAt = Clock::now();
  result.durationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!response) {
    if (response.error().is(core::kThreadRefused)) return std::unexpected(response.error());
    // Read after cancel(), so the reason is right only while the context keeps the first cause
    // that ended it.
    result.reason = limit.context.err().is(core::kDeadlineExceeded) ? kReasonTimeout : kReasonConnection;
    return result;
  }
  result.status = response->status();
  if (result.status == result.expectedStatus) {
    result.state = "healthy";
    result.healthy = true;
    result.lastHealthyAt = result.checkedAt;
  } else {
    result.reason = kReasonStatus;
  }
  return result;
}

// Without a transport no request is sent, yet the site gets an unhealthy record, so it counts as a
// failure in monitorHealth.
Result<SiteHealth> Manager::monitorProbe(const core::Context& ctx, const State& state, const Site& site) const {
  auto transport = shareOriginTransport(root, state, site);
  if (!transport) {
    SiteHealth result = unhealthy(site);
    result.checkedAt = Clock::now();
    result.reason = kReasonAuthority;
    return result;
  }
  return probeSiteHealth(ctx, *transport, site);
}

Status Manager::monitorHealth(const core::Context& ctx, const MonitorSettings& settings) const {
  auto active = readPointer(root, "active");
  if (!active) {
    // No active revision means there is nothing to probe, which is a normal state.
    if (active.error().code == ENOENT) return core::ok();
    return std::unexpected(active.error());
  }
  const State& state = *active;
  auto budget = core::Context::withTimeout(ctx, settings.budget);

  const HealthSnapshot previous = readHealthSnapshot(root);
  // A new revision starts with no records and no failure counts; only the starting position is
  // carried across.
  const bool sameRevision = previous.revision == state.revision;
  HealthSnapshot fresh;
  fresh.revision = state.revision;
  if (sameRevision) fresh.sites = previous.sites;

  const int count = static_cast<int>(state.sites.size());
  // The site list may have shrunk since the position was stored: 7 with five sites falls back to
  // 0.
  const int start = previous.next >= 0 && previous.next < count ? previous.next : 0;
  std::mutex mutex;  // guards fresh.sites, free and unchecked
  std::condition_variable released;
  // With no slot at all, the loop would wait until the budget ran out and probe nothing.
  int free = std::max(settings.slots, 1);
  // The first step whose probe made no check: the next pass starts there.
  std::optional<int> unchecked;
  core::TaskGroup probes;
  for (int step = 0; step < count; step++) {
    // With five sites and a start of 3, the order is 3, 4, 0, 1, 2.
    const int index = (start + step) % count;
    const Site& site = state.sites[static_cast<std::size_t>(index)];
    // Set before anything can break out of the loop, so a site that was not reached comes first in
    // the next pass.
    fresh.next = index;
    if (!site.enabled || site.healthPath.empty()) {
      std::lock_guard lock(mutex);
      // Drops a record carried over from the previous snapshot, now that the site is no longer
      // probed.
      fresh.sites.erase(site.id);
      continue;
    }
    {
      std::unique_lock lock(mutex);
      while (free == 0 && !budget.context.done()) released.wait_for(lock, kSlotPoll);
      if (budget.context.done()) break;
      free--;
    }
    // The index and step are copied because the loop moves on while the task runs; the rest is
    // shared by reference and must outlive it.
    auto task = [&, index, step] {
      const Site& probed = state.sites[static_cast<std::size_t>(index)];
      auto result = settings.probe ? settings.probe(budget.context, state, probed)
                                   : monitorProbe(budget.context, state, probed);
      if (result && !result->healthy) {
        // A previous count of 4 becomes 5; without a record from the same revision the count
        // starts at 1.
        result->consecutiveFailures = 1;
        if (auto before = previous.sites.find(probed.id); sameRevision && before != previous.sites.end()) {
          result->lastHealthyAt = before->second.lastHealthyAt;
          result->consecutiveFailures += std::min(before->second.consecutiveFailures, kFailureCap);
        }
      }
      std::lock_guard lock(mutex);
      // Probes finish in any order, so the lowest step without a check is kept, not the first
      // reported.
      if (result) {
        fresh.sites[probed.id] = std::move(*result);
      } else if (!unchecked || step < *unchecked) {
        // No check was made: the site keeps the record it had, as a site
        // the pass did not reach.
        unchecked = step;
      }
      // Given back after an error too, or refused probes would use up the slots.
      free++;
      released.notify_one();
    };
    if (auto s = probes.start(task); !s) {
      // Without a thread the probe is not started; the site is visited first
      // next time.
      std::lock_guard lock(mutex);
      free++;
      break;
    }
    fresh.next = (index + 1) % count;
  }
  // The tasks refer to locals of this function, and the code below reads their results without the
  // lock, so they must all have ended here.
  probes.wait();
  budget.cancel();
  // Goes back to the earliest site without a check: a start of 3 and step 1 of five sites give 4.
  if (unchecked) fresh.next = (start + *unchecked) % count;

  // Tests the caller's context, not the budget: a pass that ran out of budget is still saved, one
  // whose caller has ended is not.
  if (ctx.done()) return std::unexpected(ctx.err());
  auto again = readPointer(root, "active");
  if (!again) return std::unexpected(again.error());
  // The revision changed during the pass, so its results are dropped and the next pass probes the
  // new one.
  if (again->revision != state.revision) return core::ok();
  const std::string directory = webDirectory() + "/health";
  if (auto s = core::ensurePrivateDirectory(directory, core::PrivateRule{.exactMode = 0700}); !s) return s;
  return workspace::atomicBytes(directory + "/latest.json", core::dumpIndented(toJson(fresh)), 0600);
}

// Blocks until the context ends, with the first pass run at once. A failed pass is ignored and
// tried again at the next tick; without a manager it returns immediately.
void runHealthMonitor(const core::Context& ctx, const std::string& dataRoot,
                      std::chrono::steady_clock::duration interval) {
  auto manager = newManager(dataRoot);
  if (!manager) return;
  auto tick = std::chrono::steady_clock::now();
  for (;;) {
    (void)manager->monitorHealth(ctx);
    // A tick that fell inside a long pass is skipped, as a ticker drops it.
    const auto now = std::chrono::steady_clock::now();
    // The interval must be positive or this never ends. At 60 seconds, a first pass of 130 seconds
    // moves the tick to 180, leaving a wait of 50.
    do tick += interval;
    while (tick <= now);
    if (ctx.waitFor(tick - now)) return;
  }
}

}  // namespace vqx::web
