/*
 * Exercises the monitor at three depths: healthObservation and the snapshot reader on hand-made
 * records, whole monitorHealth passes with an injected probe, and real probes against loopback
 * listeners. The pass tests hand state on through files: activate() writes a generation and moves
 * the "active" pointer, a pass reads it and stores latest.json, and the next pass in the same test
 * carries on from that file. Order therefore matters within a pass test, while the fixture gives
 * each test its own data root. The case without a spare thread runs in a child process, whose exit
 * code and error output carry the result.
 */
#include "internal/web/health_monitor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/allocation.h"
#include "internal/core/files.h"
#include "internal/http/client.h"
#include "internal/web/health.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"
#include "tests/support/thread_limit.h"

namespace vqx::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Enabled and with a health path, so that each case need change just the one thing it is about.
// The TLS mode is left at its default; tests that send a probe set it themselves.
Site monitored() {
  Site site;
  site.id = std::string(32, 'a');
  site.domain = "app.test";
  site.enabled = true;
  site.healthPath = "/up";
  return site;
}

// Pairs of cases sit one second either side of the two limits: a record may be up to 180 s old
// (179 passes, 181 is stale) and up to 60 s ahead (59 passes, 61 is stale). In "record of another
// domain" the site keeps its id, so the record is found by id and must still be refused for its
// domain.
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

  // The change gets both the site and the snapshot, since a case may spoil either side of the
  // match. It runs after the defaults are set and before the observation.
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
      {"record of another domain", [](Site& site, HealthSnapshot&) { site.domain = "other.test"; }, "pending", false,
       true},
      {"disabled", [](Site& site, HealthSnapshot&) { site.enabled = false; }, "stopped", false, false},
      {"no health path", [](Site& site, HealthSnapshot&) { site.healthPath.clear(); }, "not-configured", false, false},
  };
  for (const auto& c : cases) {
    Site site = monitored();
    HealthSnapshot snapshot;
    snapshot.revision = revision;
    // The shared record is copied into a new snapshot for each case, so what a change does to the
    // copy never reaches the next case. An age of 30 s is well inside the 180 s limit.
    record.checkedAt = now - 30s;
    snapshot.sites[site.id] = record;
    c.change(site, snapshot);
    // The same instant that dated the records is passed in, so the one-second margins hold however
    // slowly the test runs.
    SiteHealth shown = healthObservation(site, snapshot, revision, now);
    EXPECT_EQ(shown.state, c.state) << c.name;
    EXPECT_EQ(shown.healthy, c.healthy) << c.name;
    EXPECT_EQ(shown.stale, c.stale) << c.name;
    EXPECT_EQ(shown.domain, site.domain) << c.name;
  }
}

// Status, duration and last healthy time stay unset in the record on purpose: they show both how
// unset values are written and that they come back as zero.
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
  // The count is 1765700000 s plus 123456789 ns, which is 2025-12-14T08:13:20.123456789Z. The cast
  // fits it to the clock's own unit; a clock coarser than nanoseconds would lose digits and fail
  // the text comparison below.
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
  // Key order is part of the stored form, so the keys are collected in iteration order and not
  // sorted. "healthy" and "stale" are present although false: booleans are written even when
  // numbers of zero are left out.
  std::vector<std::string> keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"domain", "configured", "state", "healthy", "checkedAt", "lastHealthyAt",
                                            "consecutiveFailures", "expectedStatus", "reason", "stale"}));

  HealthSnapshot read = readHealthSnapshot(root.path());
  EXPECT_EQ(read.revision, written.revision);
  EXPECT_EQ(read.next, 2);
  // The defaulted equality compares every field, so a field that toJson writes but the reader
  // forgets fails here, as does a left-out status that does not come back as 0.
  EXPECT_EQ(read.sites, written.sites);

  // A revision of the wrong type, text that is no JSON, and a sound revision with one unreadable
  // time. The last shows that a single bad record empties the whole snapshot, its revision "r"
  // included.
  for (std::string bad : {std::string("{\"revision\": 5}"), std::string("not json"),
                          std::string("{\"revision\":\"r\",\"sites\":{\"x\":{\"checkedAt\":\"yesterday\"}}}")}) {
    testing::writeFile(file, bad);
    EXPECT_TRUE(readHealthSnapshot(root.path()).revision.empty()) << bad;
  }
  // A file others may read is not trusted.
  testing::writeFile(file, json.dump(2) + "\n", 0644);
  // The content is the same that was read back in full above, so the mode 0644 alone accounts for
  // the empty result.
  EXPECT_TRUE(readHealthSnapshot(root.path()).sites.empty());
}

// A data root with an active generation of static sites, and passes run
// against it with an injected probe.
class MonitorPass : public ::testing::Test {
 protected:
  // The modes are set after creation because create_directories leaves them to the umask. No
  // web/health directory is made here, so a pass that stores a snapshot has to create it.
  void SetUp() override {
    manager_.root = root_.path();
    std::filesystem::create_directories(root_.sub("web/generations"));
    std::filesystem::permissions(root_.sub("web"), std::filesystem::perms(0700));
    std::filesystem::permissions(root_.sub("web/generations"), std::filesystem::perms(0700));
  }

  // The same number gives the same id and domain on every call, so tests can look records up with
  // site(4).id and reuse a site under a new revision. The number must be a single digit: site(4)
  // ends its 32-character id in '4', while 10 would give ':'.
  static Site site(int n, bool enabled = true, std::string path = "/up") {
    Site s;
    s.id = std::string(31, 'a') + static_cast<char>('0' + n);
    s.domain = "s" + std::to_string(n) + ".test";
    s.kind = "static";
    s.root = "/srv/s" + std::to_string(n);
    s.tls = "local";
    s.enabled = enabled;
    s.healthPath = path;
    return s;
  }

  // Writes a generation holding the sites and points "active" at it.
  std::string activate(const std::vector<Site>& sites) {
    // The state file is written before the pointer moves, so "active" does not name a generation
    // that has no state yet. The checks are EXPECT and not ASSERT because an ASSERT cannot return
    // from a function with a result.
    State state;
    // Each call needs a revision of its own: tests compare revisions to tell two generations
    // apart, and the mkdir below fails on a repeated one.
    state.revision = workspace::id();
    state.caddyPackageID = "caddy-2.6.2";
    state.sites = sites;
    const std::string dir = root_.sub("web/generations/" + state.revision);
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    testing::writeFile(dir + "/state.json", core::dumpIndented(toJson(state)));
    EXPECT_TRUE(commitPointer(root_.path(), state.revision, "active"));
    return state.revision;
  }

  // A probe that records the sites it saw and answers from the table.
  MonitorSettings settings(std::function<bool(const Site&)> healthy) {
    // The failure count is left at 0 and the last healthy time is set for healthy results only, so
    // a count or an earlier healthy time seen in the snapshot must come from the pass itself.
    MonitorSettings out;
    out.probe = [this, healthy](const core::Context&, const State&, const Site& s) {
      {
        // Probes of one pass may run on several threads, so the list is appended to under the
        // lock. The lock ends before the predicate is called, which must therefore bear concurrent
        // calls.
        std::lock_guard lock(mutex_);
        probed_.push_back(s.domain);
      }
      SiteHealth h;
      h.domain = s.domain;
      h.configured = true;
      h.healthy = healthy(s);
      h.state = h.healthy ? "healthy" : "unhealthy";
      h.checkedAt = std::chrono::system_clock::now();
      if (h.healthy) h.lastHealthyAt = h.checkedAt;
      return h;
    };
    return out;
  }

  testing::TempDir root_;
  Manager manager_;
  // Guards probed_ while a pass runs. Tests read and clear the list without it between passes,
  // which relies on monitorHealth returning after its probes have ended.
  std::mutex mutex_;
  // Domains in the order the probes recorded them; that order is fixed with one slot but not with
  // several.
  std::vector<std::string> probed_;
};

// An absent active generation counts as success with nothing to do, not as an error.
TEST_F(MonitorPass, WritesNothingWithoutAnActiveGeneration) {
  ASSERT_TRUE(manager_.monitorHealth(core::Context::background(), settings([](const Site&) { return true; })));
  EXPECT_TRUE(probed_.empty());
  EXPECT_FALSE(core::pathExists(root_.sub("web/health/latest.json")));
}

TEST_F(MonitorPass, ProbesEnabledSitesCountsFailuresAndDropsRecordsOfSitesNoLongerChecked) {
  // Site 2 is disabled and site 3 has no health path, so sites 1 and 4 are the two left to probe.
  const std::string revision = activate({site(1), site(2, false), site(3, true, ""), site(4)});
  bool fourHealthy = true;
  // A failed ASSERT in here leaves the lambda and not the test, so the checks after a run still
  // execute.
  auto run = [&] {
    probed_.clear();
    ASSERT_TRUE(manager_.monitorHealth(core::Context::background(),
                                       settings([&](const Site& s) { return s.domain != "s4.test" || fourHealthy; })));
  };
  run();
  // With several slots the order of the probes is not fixed, so the list is sorted before it is
  // compared.
  std::sort(probed_.begin(), probed_.end());
  EXPECT_EQ(probed_, (std::vector<std::string>{"s1.test", "s4.test"}));
  struct stat st{};
  ASSERT_EQ(::stat(root_.sub("web/health/latest.json").c_str(), &st), 0);
  // The mode matters to later passes too: the reader turns away a file that others may read, and
  // the records would be lost with it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  HealthSnapshot snapshot = readHealthSnapshot(root_.path());
  EXPECT_EQ(snapshot.revision, revision);
  EXPECT_EQ(snapshot.sites.size(), 2u);
  const auto healthyAt = snapshot.sites.at(site(4).id).lastHealthyAt;
  EXPECT_NE(healthyAt, std::chrono::system_clock::time_point{});

  // Failures count up from the previous record, keeping the last healthy time.
  fourHealthy = false;
  // The healthy pass left the count at 0; these two failures take it to 1 and then 2.
  run();
  run();
  snapshot = readHealthSnapshot(root_.path());
  EXPECT_EQ(snapshot.sites.at(site(4).id).consecutiveFailures, 2);
  EXPECT_EQ(snapshot.sites.at(site(4).id).lastHealthyAt, healthyAt);

  // ...and stop at the cap.
  snapshot.sites.at(site(4).id).consecutiveFailures = 1'000'000;
  testing::writeFile(root_.sub("web/health/latest.json"), core::dumpIndented(toJson(snapshot)));
  // One more failure must leave 1,000,000 and not 1,000,001. Had the pass not accepted the
  // rewritten file, the count would have started again at 1, so the check also shows that the
  // record was read.
  run();
  EXPECT_EQ(readHealthSnapshot(root_.path()).sites.at(site(4).id).consecutiveFailures, 1'000'000);
}

TEST_F(MonitorPass, ANewRevisionStartsAfreshAndDisabledSitesLoseTheirRecords) {
  activate({site(1), site(2)});
  ASSERT_TRUE(manager_.monitorHealth(core::Context::background(), settings([](const Site&) { return false; })));
  // Same ids under a new revision: the old failures are not carried over,
  // and the now disabled site's record is gone.
  const std::string revision = activate({site(1), site(2, false)});
  ASSERT_TRUE(manager_.monitorHealth(core::Context::background(), settings([](const Site&) { return false; })));
  HealthSnapshot snapshot = readHealthSnapshot(root_.path());
  EXPECT_EQ(snapshot.revision, revision);
  ASSERT_EQ(snapshot.sites.size(), 1u);
  // The count is 1 and not 2: the failure stored under the earlier revision is not added, although
  // the site's id is the same.
  EXPECT_EQ(snapshot.sites.at(site(1).id).consecutiveFailures, 1);
  EXPECT_EQ(snapshot.sites.at(site(1).id).lastHealthyAt, std::chrono::system_clock::time_point{});

  // Disabled within the same revision's records: deleted, not kept.
  snapshot.sites[site(2).id] = snapshot.sites.at(site(1).id);
  snapshot.sites[site(2).id].domain = "s2.test";
  testing::writeFile(root_.sub("web/health/latest.json"), core::dumpIndented(toJson(snapshot)));
  ASSERT_TRUE(manager_.monitorHealth(core::Context::background(), settings([](const Site&) { return false; })));
  EXPECT_FALSE(readHealthSnapshot(root_.path()).sites.contains(site(2).id));
}

TEST_F(MonitorPass, ABudgetThatEndsRecordsWhereTheNextPassStarts) {
  activate({site(1), site(2), site(3), site(4), site(5), site(6)});
  // One slot, and a probe that outlasts the budget: only the first site is
  // started, so the next pass begins at the second.
  MonitorSettings slow = settings([](const Site&) { return true; });
  auto inner = slow.probe;
  slow.probe = [inner](const core::Context& ctx, const State& state, const Site& s) {
    // The background context has no end of its own, so this returns only because the pass gives
    // its probes a context that ends. By then the 200 ms budget is spent and the single slot
    // starts no second site.
    ctx.wait();
    return inner(ctx, state, s);
  };
  slow.slots = 1;
  slow.budget = std::chrono::milliseconds(200);
  ASSERT_TRUE(manager_.monitorHealth(core::Context::background(), slow));
  EXPECT_EQ(probed_, (std::vector<std::string>{"s1.test"}));
  // The stored start is a zero-based index: site 1 has index 0 and was started, so 1 stands for
  // s2.test. The probe that was under way when the budget ended is still recorded.
  EXPECT_EQ(readHealthSnapshot(root_.path()).next, 1);

  probed_.clear();
  ASSERT_TRUE(manager_.monitorHealth(core::Context::background(), slow));
  EXPECT_EQ(probed_, (std::vector<std::string>{"s2.test"}));
  HealthSnapshot snapshot = readHealthSnapshot(root_.path());
  EXPECT_EQ(snapshot.next, 2);
  // The site visited in the first pass keeps its record.
  EXPECT_TRUE(snapshot.sites.contains(site(1).id));
  EXPECT_TRUE(snapshot.sites.contains(site(2).id));

  // Four slots: the whole circle from the stored start, at most four at once.
  std::atomic<int> running{0}, most{0};
  MonitorSettings wide = settings([](const Site&) { return true; });
  inner = wide.probe;
  wide.probe = [&, inner](const core::Context& ctx, const State& state, const Site& s) {
    // Keeps the highest number of probes seen at once. When another thread changes the maximum
    // first, the failed exchange reloads it into seen, and the loop ends once that value is at
    // least this thread's own.
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holds the probe open long enough for others to overlap with it; without the pause a pass
    // that ran too many at once could go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --running;
    return inner(ctx, state, s);
  };
  probed_.clear();
  ASSERT_TRUE(manager_.monitorHealth(core::Context::background(), wide));
  EXPECT_EQ(probed_.size(), 6u);
  // An upper bound and not an equality, since a busy machine may never have four probes
  // overlapping.
  EXPECT_LE(most.load(), 4);
  EXPECT_EQ(readHealthSnapshot(root_.path()).next, 2);  // came round to where it began
}

TEST_F(MonitorPass, APassWhoseRevisionChangedIsDiscarded) {
  activate({site(1)});
  MonitorSettings switching = settings([](const Site&) { return true; });
  auto inner = switching.probe;
  std::string replaced;
  switching.probe = [&, inner](const core::Context& ctx, const State& state, const Site& s) {
    // Runs inside the probe, after the pass has read its state and before it stores anything, so
    // the pointer names another revision by the time the pass finishes.
    replaced = activate({site(1), site(2)});
    return inner(ctx, state, s);
  };
  // Discarding the outcomes is not an error. No snapshot existed before, so the missing file below
  // proves that nothing was written.
  ASSERT_TRUE(manager_.monitorHealth(core::Context::background(), switching));
  EXPECT_FALSE(core::pathExists(root_.sub("web/health/latest.json")));

  // The daemon's end also means no write.
  auto stopped = core::Context::withCancel(core::Context::background());
  stopped.cancel();
  // Cancelled before it starts, the pass reports an error, unlike the discarded one above. An
  // active generation with sites is in place, so the cancellation is what stops it.
  EXPECT_FALSE(manager_.monitorHealth(stopped.context, settings([](const Site&) { return true; })));
  EXPECT_FALSE(core::pathExists(root_.sub("web/health/latest.json")));
}

// A probe that made no check says nothing of the site: its record stays as
// it was, the others are stored, and the next pass starts at it.
TEST_F(MonitorPass, AProbeThatMadeNoCheckKeepsTheRecordAndComesFirstNextTime) {
  activate({site(1), site(2), site(3)});
  // Gives every site a failing record first, so that a record left alone can be told from one
  // replaced by the healthy answers of the second pass.
  ASSERT_TRUE(manager_.monitorHealth(core::Context::background(), settings([](const Site&) { return false; })));
  const HealthSnapshot before = readHealthSnapshot(root_.path());
  ASSERT_EQ(before.next, 0);
  ASSERT_EQ(before.sites.size(), 3u);
  MonitorSettings refused = settings([](const Site&) { return true; });
  auto inner = refused.probe;
  // The result type is spelled out because the two returns differ in type and could not be deduced
  // as one.
  refused.probe = [inner](const core::Context& ctx, const State& state, const Site& s) -> Result<SiteHealth> {
    if (s.domain == "s2.test")
      return std::unexpected(
          Error{"cannot start a thread: Resource temporarily unavailable", EAGAIN, &core::kThreadRefused});
    return inner(ctx, state, s);
  };
  ASSERT_TRUE(manager_.monitorHealth(core::Context::background(), refused));
  const HealthSnapshot after = readHealthSnapshot(root_.path());
  EXPECT_EQ(after.sites.at(site(1).id).state, "healthy");
  // Whole records are compared: the failure count stays at 1 and the check time does not move, so
  // the refusal counts neither as a success nor as a failure.
  EXPECT_EQ(after.sites.at(site(2).id), before.sites.at(site(2).id));
  EXPECT_EQ(after.sites.at(site(3).id).state, "healthy");
  // Site 2 has index 1. Without the refusal, three sites probed from index 0 would come round to
  // 0, as in the first pass.
  EXPECT_EQ(after.next, 1);
}

// A loopback port that takes connections into its backlog and never reads
// or answers them.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The zeroed address leaves the port at 0, which makes the kernel pick a free one; getsockname
    // then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    // The kernel completes connections into the backlog without an accept, so a client connects
    // and then waits for an answer. That yields a time-out, where a closed port would yield a
    // refused connection.
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Each row names a target, a change to the site or state, and the record expected. A status of 0
// means that no HTTP answer arrived, and the request checks at the end are skipped for it.
TEST(HealthProbe, NamesWhyAProbeFailed) {
  const std::string reached = "app.test";
  testing::DownloadServer https({.https = true, .certificateNames = {reached}});
  testing::DownloadServer plain;
  SilentListener silent;
  testing::TempDir root;
  Manager manager;
  // The root is an empty directory, so a site with tls "local" finds no authority there; that is
  // the "local authority missing" case.
  manager.root = root.path();
  testing::writeFile(root.sub("not-a-certificate.pem"), "no certificate here\n");

  // Where the probe goes: a transport to one of the listeners, or the
  // manager's own probe of a site whose authority is broken.
  enum class Target { https, plain, untrustedHttps, closedPort, silent, monitor };
  struct Case {
    std::string name;
    Target target;
    std::function<void(Site&, State&)> change;
    int served;  // status the listener answers /up with
    std::string state, reason;
    int status;
  } cases[] = {
      {"expected status over https", Target::https, [](Site& s, State&) { s.healthStatus = 204; }, 204, "healthy", "",
       204},
      {"expected status over http", Target::plain, [](Site& s, State&) { s.tls = "off"; }, 200, "healthy", "", 200},
      {"other status", Target::https, [](Site&, State&) {}, 503, "unhealthy", std::string(kReasonStatus), 503},
      {"redirect is not followed", Target::https, [](Site&, State&) {}, 302, "unhealthy", std::string(kReasonStatus),
       302},
      {"closed port", Target::closedPort, [](Site&, State&) {}, 0, "unhealthy", std::string(kReasonConnection), 0},
      {"certificate not trusted", Target::untrustedHttps, [](Site&, State&) {}, 200, "unhealthy",
       std::string(kReasonConnection), 0},
      {"no answer within the limit", Target::silent, [](Site&, State&) {}, 0, "unhealthy",
       std::string(kReasonTimeout), 0},
      {"local authority missing", Target::monitor, [](Site& s, State&) { s.healthStatus = 204; }, 0, "unhealthy",
       std::string(kReasonAuthority), 0},
      {"configured authority holds no certificate", Target::monitor,
       [&](Site& s, State& state) {
         s.tls = "auto";
         state.acmeRoot = root.sub("not-a-certificate.pem");
       },
       0, "unhealthy", std::string(kReasonAuthority), 0},
  };
  for (const auto& c : cases) {
    Site site = monitored();
    site.tls = "local";
    State state;
    c.change(site, state);
    // Targets that never reach a listener get the https server as well; its rule then goes unused
    // and its port is replaced below where another is needed.
    testing::DownloadServer& server = c.target == Target::plain ? plain : https;
    testing::DownloadServer::Rule rule;
    rule.status = c.served;
    rule.body = "probe answer";
    if (c.served == 302) rule.location = "/elsewhere";
    server.setRule("/up", rule);
    // The two servers are shared by the cases and their counts add up, so the later check looks
    // for one more hit than before, not for a total.
    const int before = server.hits("/up");

    http::Options options;
    // Connections go to the loopback listener whatever host the request names, which lets the Host
    // header and the TLS server name stay app.test.
    options.connectAddress = "127.0.0.1";
    options.connectPort = static_cast<std::uint16_t>(server.port());
    // Without these roots the listener's certificate does not verify, which is the failure
    // "certificate not trusted" wants: connection-failed with no status, although the server would
    // answer 200.
    if (c.target != Target::untrustedHttps) options.trustRoots = https.certificatePem();
    if (c.target == Target::closedPort) options.connectPort = static_cast<std::uint16_t>(testing::freePort());
    if (c.target == Target::silent) options.connectPort = static_cast<std::uint16_t>(silent.port());
    // The site's own limit is a whole second at least; a short caller's
    // limit ends the silent probe sooner. Every other probe has the site's
    // whole limit: on a busy machine reading the system's trust roots alone
    // outlasts the short one, and a timeout would hide the reason looked for.
    const http::Client transport(options);
    auto limit = c.target == Target::silent ? core::Context::withTimeout(core::Context::background(), 300ms)
                                            : core::Context::withCancel(core::Context::background());
    const auto sent = Clock::now();
    auto probed = c.target == Target::monitor ? manager.monitorProbe(limit.context, state, site)
                                              : probeSiteHealth(limit.context, transport, site);
    limit.cancel();
    // An unhealthy site is still a value; an error would mean that no check was made, which none
    // of these cases expects.
    ASSERT_TRUE(probed) << c.name << ": " << probed.error().message;
    const SiteHealth& got = *probed;

    EXPECT_EQ(got.domain, reached) << c.name;
    EXPECT_TRUE(got.configured) << c.name;
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.healthy, c.state == "healthy") << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
    EXPECT_EQ(got.status, c.status) << c.name;
    // A site whose own status setting is 0 expects 200, and the record shows the number in force,
    // not the 0.
    EXPECT_EQ(got.expectedStatus, site.healthStatus != 0 ? site.healthStatus : 200) << c.name;
    EXPECT_GE(got.checkedAt, sent) << c.name;
    EXPECT_EQ(got.lastHealthyAt, got.healthy ? got.checkedAt : Clock::time_point{}) << c.name;
    // One probe knows nothing of earlier ones, so even a failed probe leaves the count at 0;
    // counting is left to the pass.
    EXPECT_EQ(got.consecutiveFailures, 0) << c.name;
    EXPECT_FALSE(got.stale) << c.name;
    if (c.target == Target::silent) {
      // The limit is 300 ms but starts before the probe begins to time itself, so 50 ms are
      // allowed for the gap.
      EXPECT_GE(got.durationMS, 250) << c.name;
    }
    if (c.target == Target::monitor) {
      // A broken authority is found before any request is sent, so there is no duration to report.
      EXPECT_EQ(got.durationMS, 0) << c.name;
    }
    if (c.status != 0) {
      // One request, as a browser would address the site, and no second one
      // after a redirect.
      ASSERT_EQ(server.hits("/up"), before + 1) << c.name;
      EXPECT_EQ(server.hits("/elsewhere"), 0) << c.name;
      // The ASSERT on the hit count guarantees at least one request here, and the last one is this
      // case's own.
      const auto recorded = server.requests().back();
      EXPECT_EQ(recorded.method, "GET") << c.name;
      EXPECT_EQ(recorded.target, "/up") << c.name;
      EXPECT_EQ(recorded.header("Host"), reached) << c.name;
      EXPECT_EQ(recorded.header("User-Agent"), "VQX-Health/1") << c.name;
      // The plain listener has no TLS handshake and so no server name to compare.
      if (c.target == Target::https) {
        EXPECT_EQ(recorded.serverName, reached) << c.name;
      }
    }
  }
}

// Run in a process of its own, where no deadline has been timed yet: with
// no thread to keep its limit, the probe makes no check and returns the
// refusal, rather than filing the site as unreachable.
void probeWithNoThreadToTimeIt() {
  Site site = monitored();
  site.tls = "off";
  http::Options options;
  options.connectAddress = "127.0.0.1";
  // With nothing listening there, a probe that did go out would be filed as unhealthy with
  // connection-failed, and the child would exit with 1.
  options.connectPort = static_cast<std::uint16_t>(testing::freePort());
  const http::Client transport(options);
  // A starting error whose text does not match the pattern the test waits for, so a callback that
  // never ran cannot pass as a refusal.
  Result<SiteHealth> got = core::fail("not probed");
  testing::withNoThreadToSpare([&] { got = probeSiteHealth(core::Context::background(), transport, site); });
  if (got) {
    std::fprintf(stderr, "filed as %s (%s)\n", got->state.c_str(), got->reason.c_str());
    // Ends the child at once with this code, without running destructors or exit handlers.
    std::_Exit(1);
  }
  std::fprintf(stderr, "no check: %s\n", got.error().message.c_str());
  std::_Exit(got.error().is(core::kThreadRefused) ? 0 : 1);
}

TEST(HealthProbe, AProbeNoThreadCanTimeMakesNoCheck) {
  ASSERT_NE(::geteuid(), 0u) << "a process limit binds only an unprivileged account";
  // This style runs the test binary anew for the child instead of only forking, so no threads or
  // deadlines of earlier tests are carried into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(probeWithNoThreadToTimeIt(), ::testing::ExitedWithCode(0),
              "no check: cannot start a thread: Resource temporarily unavailable");
}

// A health path may hold characters a request line cannot carry raw (a
// space, letters beyond ASCII); they reach the site percent-encoded, as a
// browser sends them, and escapes already written stay as they are.
TEST(HealthProbe, SendsThePathAsARequestLineCanCarryIt) {
  testing::DownloadServer server;
  struct Case {
    std::string path, target;
  } cases[] = {
      {"/health check", "/health%20check"},
      {"/sant\xc3\xa9", "/sant%C3%A9"},
      {"/already%20escaped", "/already%20escaped"},
  };
  for (const auto& c : cases) {
    // The rule is keyed by the encoded target, so a path sent in another form would miss both the
    // rule and the hit count. The two bytes C3 A9 must become %C3%A9, and %20 must not turn into
    // %2520.
    server.setRule(c.target, {.status = 200, .body = "ok"});
    Site site = monitored();
    site.tls = "off";
    site.healthPath = c.path;
    // Shows first that the settings accept such a path, so the probe really can be handed one.
    ASSERT_TRUE(validateHealth(site)) << c.path;
    http::Options options;
    options.connectAddress = "127.0.0.1";
    options.connectPort = static_cast<std::uint16_t>(server.port());
    // The temporary client lives until the end of the full expression and so outlasts the probe.
    auto got = probeSiteHealth(core::Context::background(), http::Client(options), site);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message;
    EXPECT_EQ(got->state, "healthy") << c.path << ": " << got->reason;
    EXPECT_EQ(server.hits(c.target), 1) << c.path;
  }
}

}  // namespace
}  // namespace vqx::web
