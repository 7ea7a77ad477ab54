#include "internal/web/health_monitor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/web/health.h"
#include "tests/support/tempdir.h"

namespace vqx::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

Site monitored() {
  Site site;
  site.ID = std::string(32, 'a');
  site.Domain = "app.test";
  site.Enabled = true;
  site.HealthPath = "/up";
  return site;
}

TEST(HealthObservation, ShowsOnlyFreshRecordsOfTheRevisionAndSite) {
  const auto now = Clock::now();
  const std::string revision(32, 'r');
  SiteHealth record;
  record.domain = "app.test";
  record.configured = true;
  record.state = "healthy";
  record.healthy = true;
  record.expectedStatus = 200;
  record.status = 200;

  struct Case {
    std::string name;
    std::function<void(Site&, HealthSnapshot&)> change;
    std::string state;
    bool healthy, stale;
  } cases[] = {
      {"fresh record", [](Site&, HealthSnapshot&) {}, "healthy", true, false},
      {"179 s old", [&](Site&, HealthSnapshot& s) { s.sites.begin()->second.checkedAt = now - 179s; }, "healthy", true,
       false},
      {"181 s old", [&](Site&, HealthSnapshot& s) { s.sites.begin()->second.checkedAt = now - 181s; }, "stale", false,
       true},
      {"59 s ahead", [&](Site&, HealthSnapshot& s) { s.sites.begin()->second.checkedAt = now + 59s; }, "healthy", true,
       false},
      {"61 s ahead", [&](Site&, HealthSnapshot& s) { s.sites.begin()->second.checkedAt = now + 61s; }, "stale", false,
       true},
      {"never checked", [](Site&, HealthSnapshot& s) { s.sites.begin()->second.checkedAt = {}; }, "stale", false, true},
      {"other revision", [](Site&, HealthSnapshot& s) { s.revision = std::string(32, 'o'); }, "pending", false, true},
      {"no record", [](Site&, HealthSnapshot& s) { s.sites.clear(); }, "pending", false, true},
      {"record of another domain", [](Site& site, HealthSnapshot&) { site.Domain = "other.test"; }, "pending", false,
       true},
      {"disabled", [](Site& site, HealthSnapshot&) { site.Enabled = false; }, "stopped", false, false},
      {"no health path", [](Site& site, HealthSnapshot&) { site.HealthPath.clear(); }, "not-configured", false, false},
  };
  for (const auto& c : cases) {
    Site site = monitored();
    HealthSnapshot snapshot;
    snapshot.revision = revision;
    record.checkedAt = now - 30s;
    snapshot.sites[site.ID] = record;
    c.change(site, snapshot);
    SiteHealth shown = healthObservation(site, snapshot, revision, now);
    EXPECT_EQ(shown.state, c.state) << c.name;
    EXPECT_EQ(shown.healthy, c.healthy) << c.name;
    EXPECT_EQ(shown.stale, c.stale) << c.name;
    EXPECT_EQ(shown.domain, site.Domain) << c.name;
  }
}

TEST(HealthSnapshot, ReadsWhatIsWrittenAndAnythingElseAsEmpty) {
  testing::TempDir root;
  ASSERT_EQ(::mkdir(root.sub("web").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(root.sub("web/health").c_str(), 0700), 0);
  const std::string file = root.sub("web/health/latest.json");

  HealthSnapshot written;
  written.revision = std::string(32, 'r');
  written.next = 2;
  SiteHealth failing;
  failing.domain = "app.test";
  failing.configured = true;
  failing.state = "unhealthy";
  failing.checkedAt = Clock::time_point(std::chrono::duration_cast<Clock::duration>(1765700000123456789ns));
  failing.consecutiveFailures = 3;
  failing.expectedStatus = 200;
  failing.reason = "connection-failed";
  written.sites[std::string(32, 'a')] = failing;
  const core::Json json = toJson(written);
  testing::writeFile(file, json.dump(2) + "\n");

  // A time never set is the zero time; zero numbers and empty texts are left out.
  const auto& stored = json["sites"][std::string(32, 'a')];
  EXPECT_EQ(stored["lastHealthyAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(stored["checkedAt"], "2025-12-14T08:13:20.123456789Z");
  EXPECT_FALSE(stored.contains("status"));
  EXPECT_FALSE(stored.contains("durationMS"));
  std::vector<std::string> keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"domain", "configured", "state", "healthy", "checkedAt", "lastHealthyAt",
                                            "consecutiveFailures", "expectedStatus", "reason", "stale"}));

  HealthSnapshot read = readHealthSnapshot(root.path());
  EXPECT_EQ(read.revision, written.revision);
  EXPECT_EQ(read.next, 2);
  EXPECT_EQ(read.sites, written.sites);

  for (std::string bad : {std::string("{\"revision\": 5}"), std::string("not json"),
                          std::string("{\"revision\":\"r\",\"sites\":{\"x\":{\"checkedAt\":\"yesterday\"}}}")}) {
    testing::writeFile(file, bad);
    EXPECT_TRUE(readHealthSnapshot(root.path()).revision.empty()) << bad;
  }
  // A file others may read is not trusted.
  testing::writeFile(file, json.dump(2) + "\n", 0644);
  EXPECT_TRUE(readHealthSnapshot(root.path()).sites.empty());
}

}  // namespace
}  // namespace vqx::web
