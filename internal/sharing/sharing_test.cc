// Share records, status, options and unit text; the Cloudflare client and
// the stored token against the API stand-in; the named share's resources
// created, adopted and removed only with proof of ownership.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/sharing/shares.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/cloudflare_standin.h"
#include "tests/support/context.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::sharing {
namespace {

using web::Captured;
using web::Manager;
using web::newManager;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CloudflareStandin;
using testing::outcome;
using testing::writeFile;
using Kind = CloudflareStandin::Kind;

// Forty characters of letters and an underscore, so it passes the token format check that refuses
// 19 characters or a dot. Tests search stored files, error messages and request bodies for this
// exact text.
const std::string kToken = "tok_" + std::string(36, 'A');

// The client's limit on one call is a test-side wait unless a case sets it.
CFClientFactory standinFactory(const CloudflareStandin& cf, std::chrono::milliseconds timeout = vqx::testing::allowFor(10s)) {
  return [&cf, timeout](const std::string& token) {
    http::Options options;
    options.timeout = timeout;
    options.trustRoots = cf.certificatePem();
    return CFClient(token, cf.base(), http::Client(options));
  };
}

// A data root with its own configuration directory, a manager whose runner
// answers "is-active" from activeUnits, and share records written at will.
class Sharing : public ::testing::Test {
 protected:
  // The configuration directory is moved under the temporary directory before the unit directory
  // is asked for and made. The fake runner goes in last, and a failed assertion leaves the fixture
  // only partly set up.
  void SetUp() override {
    auto m = newManager(dir_.sub("data"));
    ASSERT_TRUE(m) << m.error().message;
    manager_ = *m;
    manager_.config = dir_.sub("config");
    ASSERT_TRUE(workspace::ensure(manager_.root));
    ASSERT_TRUE(workspace::ensure(manager_.userUnitDirectory()));
    // The runner holds a pointer to the fixture and looks in activeUnits_ on each call, so a test
    // can make a unit active or inactive between two status queries without a real systemctl being
    // run.
    manager_.runCommand = [this](const core::Context&, bool, const std::string& program,
                          const std::vector<std::string>& args) -> Captured {
      // Only a four-argument systemctl call with "is-active" second and the unit name last can
      // succeed. If the code under test changed the shape of that call, units listed in
      // activeUnits_ would be reported inactive too.
      if (program == "systemctl" && args.size() == 4 && args[1] == "is-active" && activeUnits_.contains(args[3])) {
        return {"", core::ok()};
      }
      return {"", core::fail("inactive")};
    };
  }

  // Gives an enabled share in phase "preparing" with new identities. Tunnel, DNS and unit digest
  // fields stay empty, so a test that needs them must fill them in or let the code under test do
  // so.
  Share quick(const std::string& domain = "app.test") {
    return Share{.id = workspace::id(), .siteID = workspace::id(), .domain = domain,
                 .packageID = "cloudflared-2024.1.0-linux-amd64", .mode = "quick", .enabled = true,
                 .phase = "preparing", .createdAt = std::chrono::system_clock::now()};
  }
  // Starts from a quick share and replaces the fields a named one needs. The hostname is built
  // from the zone, demo.example.com by default, so the two agree until a test spoils one of them.
  Share named(const std::string& account, const std::string& zoneID, const std::string& zone = "example.com") {
    Share s = quick();
    s.mode = "named";
    s.zone = zone;
    s.zoneID = zoneID;
    s.accountID = account;
    s.hostname = "demo." + zone;
    return s;
  }
  // Writes the record in its own directory.
  void save(const Share& share) {
    // An assertion that fails in a helper returns from the helper alone, so the calling test goes
    // on. Records that are meant to be invalid are written with workspace::atomic instead of
    // through here.
    ASSERT_TRUE(workspace::ensure(links().shareDirectory(share.id)));
    ASSERT_TRUE(links().saveShare(share));
  }
  // Writes the share's unit as start would, and records its digest.
  void writeUnit(Share& share) {
    // The digest is set in the caller's share, not in the record on disk. A test that needs it in
    // share.json has to save the share again afterwards; one that passes the share itself to the
    // check does not.
    std::string text = shareUnitBytes(manager_.root, "/usr/local/bin/vqx", manager_.home, manager_.config, share);
    share.unitSHA256 = catalog::sha256Hex(text);
    writeFile(links().shareUnitPath(share.id), text, 0600);
  }
  void report(const Share& share, const std::string& id, bool ready, const std::string& host,
              std::chrono::system_clock::duration age) {
    // The identity in the report is separate from the share whose directory receives it, which
    // lets a test plant another share's report. Age is subtracted from the present time, so a
    // 16-second-old report needs no waiting.
    ShareRuntime r{.id = id, .ready = ready, .hostname = host, .message = ready ? "Connected" : "Connecting to Cloudflare",
                   .updatedAt = std::chrono::system_clock::now() - age};
    ASSERT_TRUE(workspace::atomic(links().shareDirectory(share.id) + "/status.json", toJson(r)));
  }

  // Declared before the manager, hence destroyed after it: the directory outlasts the objects that
  // work in it.
  testing::TempDir dir_;
  // The shares over the manager as it is now.
  Shares links() const { return Shares{web::Account(manager_)}; }

  Manager manager_;
  // Unit names the fake runner calls active. Clearing the set stands for stopped services; the
  // unit files on disk are not touched by it.
  std::set<std::string> activeUnits_;
};

TEST_F(Sharing, RecordsRoundTripNewestFirstAndSkipReservedNames) {
  // No share has been saved yet. That must count as an empty list, not an error, and be written as
  // [] in JSON.
  auto none = links().shareRecords();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(core::dumpCompact(toJson(*links().shares(testing::background()))), "[]");

  // Creation times are now, one hour ago and two hours ago, and the records are saved in the order
  // old, fresh, stopped. The expected order fresh, old, stopped therefore can't come from the
  // order of writing.
  Share old = quick("old.test");
  old.createdAt -= 1h;
  Share fresh = quick("new.test");
  Share stopped = quick("old.test");
  stopped.createdAt -= 2h;
  stopped.enabled = false;
  stopped.phase = "stopped";
  save(old);
  save(fresh);
  save(stopped);
  // A share directory still being made, the token and the lock are no records.
  ASSERT_TRUE(workspace::ensure(links().sharingDirectory() + "/.vqx-share-" + workspace::id()));
  writeFile(links().sharingDirectory() + "/account-token", kToken);

  auto records = links().shareRecords();
  ASSERT_TRUE(records) << records.error().message;
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0], fresh);
  EXPECT_EQ((*records)[1], old);
  EXPECT_EQ((*records)[2], stopped);

  // A quick share has no hostname, and the empty member must be left out of the file altogether.
  // The position checks below hold the order in which members are written.
  auto text = testing::readFile(links().shareDirectory(fresh.id) + "/share.json");
  EXPECT_EQ(text.find("hostname"), std::string::npos) << text;
  EXPECT_LT(text.find("\"mode\""), text.find("\"enabled\"")) << text;
  EXPECT_LT(text.find("\"phase\""), text.find("\"createdAt\"")) << text;

  auto shares = links().shares(testing::background());
  ASSERT_TRUE(shares);
  EXPECT_EQ(shares->size(), 2u);  // the stopped one is history
  // Two records carry old.test, one enabled and one stopped. The lookup by domain must return the
  // enabled one, and a domain without a share gives an error instead of an empty result.
  auto info = links().shareInfo(testing::background(), "old.test");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->share.id, old.id);
  EXPECT_EQ(outcome(links().shareInfo(testing::background(), "none.test")), "this site has no share");
}

TEST_F(Sharing, OneBadRecordFailsEveryListing) {
  const std::string account = std::string(32, 'a'), zone = std::string(32, 'b');
  struct Case {
    std::string name;
    // May change the record, or the directory name it is stored under, so that a valid record in
    // the wrong place can be tested as well.
    std::function<void(Share&, std::string& dirName)> spoil;
    std::string want;
  };
  // Cases change as little as will break one rule. The local-only zone, for instance, changes zone
  // and hostname together, so demo.example.test still lies inside example.test and the zone itself
  // is the only thing left to refuse.
  std::vector<Case> cases = {
      {"host outside its zone", [&](Share& s, std::string&) { s.hostname = "demo.other.com"; },
       "invalid named share registration"},
      {"local-only zone", [&](Share& s, std::string&) { s.zone = "example.test", s.hostname = "demo.example.test"; },
       "invalid named share registration"},
      {"unknown phase", [](Share& s, std::string&) { s.phase = "paused"; }, "invalid share lifecycle record"},
      {"zero creation time", [](Share& s, std::string&) { s.createdAt = {}; }, "invalid share lifecycle record"},
      {"upper-case tunnel id", [](Share& s, std::string&) { s.tunnelID = "ABCDEF01-2345-6789-abcd-ef0123456789"; },
       "invalid Cloudflare resource identity"},
      {"copied under another id", [](Share&, std::string& d) { d = workspace::id(); }, "invalid share registration"},
      {"capital domain", [](Share& s, std::string&) { s.domain = "App.test"; }, "invalid share registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves exactly two records for each case, one good and one bad, so an error can't come from
    // the case before.
    fs::remove_all(links().sharingDirectory());
    Share good = quick();
    save(good);
    Share bad = named(account, zone);
    std::string dirName = bad.id;
    c.spoil(bad, dirName);
    ASSERT_TRUE(workspace::ensure(links().shareDirectory(dirName)));
    // Written directly as JSON, because the point is to have an invalid record on disk for the
    // readers to meet.
    ASSERT_TRUE(workspace::atomic(links().shareDirectory(dirName) + "/share.json", toJson(bad)));
    EXPECT_EQ(outcome(links().shareRecords()), c.want);
    EXPECT_EQ(outcome(links().shares(testing::background())), c.want);
    // The lookup asks for the good share's domain and still reports the bad record's error:
    // records are not skipped in order to find a usable one.
    EXPECT_EQ(outcome(links().shareInfo(testing::background(), good.domain)), c.want);
  }
  fs::remove_all(links().sharingDirectory());
  save(quick());
  // A plain file whose name is a valid share identity is refused, whereas the token file in the
  // earlier test is passed over because of its name.
  writeFile(links().sharingDirectory() + "/" + workspace::id(), "{}");
  EXPECT_EQ(outcome(links().shareRecords()), "invalid sharing directory");
  // Three characters of "../" and 29 letters make 32, the length of a real identity. A check of
  // length alone would let this path out of the sharing directory.
  EXPECT_EQ(outcome(links().loadShare("../" + std::string(29, 'a'))), "invalid share identity");
}

TEST_F(Sharing, StatusTrustsOnlyAFreshReportOfItsOwnShare) {
  Share share = quick();
  // The first save makes the share's directory, writeUnit then fills in the digest, and the second
  // save puts that digest into the stored record.
  save(share);
  writeUnit(share);
  save(share);
  activeUnits_.insert(shareUnitName(share.id));
  const std::string quickHost = "brave-otter-12." + std::string(kQuickTunnelDomain);
  struct Case {
    std::string name;
    std::string id;
    bool ready;
    std::string host;
    std::chrono::seconds age;
    bool wantReady;
    std::string wantMessage, wantURL;
  };
  // A report that is too old or names another share is ignored, and its "Connected" becomes a
  // plain "Connecting". With a fresh report of the right share but an unacceptable host, the state
  // is believed and only the link is withheld. The ages used put the limit somewhere between 1 and
  // 16 seconds.
  std::vector<Case> cases = {
      {"fresh and ready", share.id, true, quickHost, 1s, true, "Connected", "https://" + quickHost},
      {"16 seconds old", share.id, true, quickHost, 16s, false, "Connecting", ""},
      {"another share's report", workspace::id(), true, quickHost, 1s, false, "Connecting", ""},
      {"host outside the quick form", share.id, true, "evil.example.com", 1s, true, "Connected", ""},
      {"double hyphen", share.id, true, "a--b." + std::string(kQuickTunnelDomain), 1s, true, "Connected", ""},
      {"still connecting", share.id, false, "", 1s, false, "Connecting to Cloudflare", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report(share, c.id, c.ready, c.host, c.age);
    auto status = links().shareStatus(testing::background(), share);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.ready, c.wantReady);
    EXPECT_EQ(status.message, c.wantMessage);
    EXPECT_EQ(status.url, c.wantURL);
  }

  // The last case's fresh report is still in place, yet an inactive unit decides the answer: a
  // report alone does not make a share count as running.
  activeUnits_.clear();
  auto idle = links().shareStatus(testing::background(), share);
  EXPECT_EQ(idle.message, "Not connected");
  EXPECT_FALSE(idle.running);

  activeUnits_.insert(shareUnitName(share.id));
  std::string unit = testing::readFile(links().shareUnitPath(share.id));
  // Replaces the final newline with a space. The length stays the same, so a comparison of sizes
  // would miss the change, but the digest no longer matches.
  unit.back() = ' ';
  writeFile(links().shareUnitPath(share.id), unit, 0600);
  EXPECT_EQ(links().shareStatus(testing::background(), share).message, "Sharing unit needs repair");
  // A unit exists but the record holds no digest to compare it with, and this too must ask for
  // repair.
  Share noDigest = share;
  noDigest.unitSHA256.clear();
  EXPECT_EQ(links().shareStatus(testing::background(), noDigest).message, "Sharing unit needs repair");

  // The unit is still listed as active and its file still altered from the step above. A disabled
  // share must take its message from its phase all the same and report that it is not running.
  for (auto [phase, want] : {std::pair{"resources-removed",
                                       "Cleanup needed. Run share stop again to finish removing the owned resources."},
                             std::pair{"stopped", "Stopped"}}) {
    Share off = share;
    off.enabled = false;
    off.phase = phase;
    auto status = links().shareStatus(testing::background(), off);
    EXPECT_EQ(status.message, want);
    EXPECT_FALSE(status.running);
  }
}

// The second report names other.example.com, which lies in the right zone but is not the share's
// hostname. Being in the zone is not enough for a link; the host must be equal to the recorded
// one.
TEST_F(Sharing, NamedStatusGivesOnlyItsOwnHostAsURL) {
  Share share = named(std::string(32, 'a'), std::string(32, 'b'));
  save(share);
  writeUnit(share);
  activeUnits_.insert(shareUnitName(share.id));
  report(share, share.id, true, share.hostname, 0s);
  EXPECT_EQ(links().shareStatus(testing::background(), share).url, "https://demo.example.com");
  report(share, share.id, true, "other.example.com", 0s);
  EXPECT_EQ(links().shareStatus(testing::background(), share).url, "");
}

TEST(ShareJson, StatusesAndZonesWriteTheirMembersInOrder) {
  // The creation time is a constant so that the record is the same on each run. Its JSON is
  // produced once and placed inside the expected texts, which leaves this test to check the
  // members around it.
  Share share{.id = std::string(32, 'a'), .siteID = std::string(32, 'b'), .domain = "app.test",
              .packageID = "cloudflared-2024.1.0-linux-amd64", .mode = "quick", .enabled = true, .phase = "running",
              .createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(1796083200))};
  const std::string record = core::dumpCompact(toJson(share));
  struct Case {
    std::string name;
    core::Json json;
    // Expected text is compared as a whole, which fixes member order and omission. A status
    // without a link drops "url", but a zone keeps empty "name" and "accountID" members.
    std::string want;
  } cases[] = {
      {"no statuses", toJson(std::vector<ShareStatus>{}), "[]"},
      {"stopped, no url", toJson(ShareStatus{.share = share, .message = "Stopped"}),
       R"({"share":)" + record + R"(,"running":false,"ready":false,"message":"Stopped"})"},
      {"connected with url",
       toJson(std::vector<ShareStatus>{
           {.share = share, .running = true, .ready = true, .url = "https://a.trycloudflare.com", .message = "Connected"}}),
       R"([{"share":)" + record +
           R"(,"running":true,"ready":true,"url":"https://a.trycloudflare.com","message":"Connected"}])"},
      {"no zones", toJson(std::vector<ShareZone>{}), "[]"},
      {"zones", toJson(std::vector<ShareZone>{{"z1", "example.com", "a1"}, {"z2", "", ""}}),
       R"([{"id":"z1","name":"example.com","accountID":"a1"},{"id":"z2","name":"","accountID":""}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::dumpCompact(c.json), c.want) << c.name;
}

TEST(ShareUnit, TextQuotesEveryPathAndKeepsTheHeaderRaw) {
  // The arguments hold spaces, percent signs, dollar signs and quotes. In ExecStart these must
  // become %%, $$ and \" inside quotes, because systemd expands % and $ itself. The Workspace line
  // is a comment that systemd ignores, so it keeps da%ta $root" as it is.
  Share share{.id = std::string(32, 'e'), .domain = "app.test"};
  std::string text = shareUnitBytes("/home/u/da%ta $root\"", "/opt/v q%x/vqx$", "/home/u\"h", "/home/u/con fig%", share);
  std::string want =
      "# Managed by VQX web.\n"
      "# Workspace: /home/u/da%ta $root\"\n"
      "[Unit]\n"
      "Description=VQX public link for app.test\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=60\n"
      "StartLimitBurst=5\n"
      "[Service]\n"
      "Type=exec\n"
      "ExecStart=/usr/bin/env -i \"HOME=/home/u\\\"h\" \"XDG_CONFIG_HOME=/home/u/con fig%%\" \"/opt/v q%%x/vqx$$\" "
      "internal-sharing \"/home/u/da%%ta $$root\\\"\" \"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\"\n"
      "Restart=no\n"
      "KillMode=mixed\n"
      "KillSignal=SIGTERM\n"
      "TimeoutStopSec=90\n"
      "SendSIGKILL=no\n"
      "UMask=0077\n"
      "NoNewPrivileges=true\n"
      "PrivateTmp=true\n"
      "LimitNOFILE=16384\n"
      "StandardOutput=null\n"
      "StandardError=null\n";
  // The whole text is compared because its SHA-256 is what a share records. One changed byte in
  // the template gives a different digest from that of units written before.
  EXPECT_EQ(text, want);
}

TEST_F(Sharing, UnitCheckRefusesAnyChange) {
  Share share = quick();
  save(share);
  writeUnit(share);
  std::string path = links().shareUnitPath(share.id);
  std::string original = testing::readFile(path);
  EXPECT_EQ(outcome(links().checkShareUnit(share)), "ok");

  Share noDigest = share;
  // A share that never recorded a digest reports ENOENT, the same code as a missing file, even
  // though a unit is present. Callers can thus treat both as "no unit of ours yet".
  noDigest.unitSHA256.clear();
  auto missing = links().checkShareUnit(noDigest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ENOENT));

  std::string changed = original;
  // The text ends in "null" and a newline, so the second byte from the end is the last l and the
  // file now reads "nulm". Length, mode and header stay valid, and only the digest can show the
  // change.
  changed[changed.size() - 2] = 'm';
  writeFile(path, changed, 0600);
  EXPECT_EQ(outcome(links().checkShareUnit(share)), "the sharing unit was changed externally; it was left untouched");

  writeFile(path, original, 0600);
  // A second hard link means the same file can be reached and changed under another name. The
  // content is the original again, so the refusal comes from the link count alone.
  ASSERT_EQ(::link(path.c_str(), (path + ".second").c_str()), 0);
  EXPECT_EQ(outcome(links().checkShareUnit(share)), "refusing to replace an unsafe or foreign systemd unit");
  ::unlink((path + ".second").c_str());

  // Group write permission is enough for a refusal, again with unchanged content. The mode is put
  // back afterwards so that the next check meets only its own problem.
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  EXPECT_EQ(outcome(links().checkShareUnit(share)), "refusing to replace an unsafe or foreign systemd unit");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  // This unit is well formed and its digest matches the share given to the check. What differs is
  // the workspace named in it, and "-other" also shows that a root which is merely a prefix of
  // that path is not accepted.
  std::string foreign = shareUnitBytes(manager_.root + "-other", "/usr/local/bin/vqx", manager_.home, manager_.config, share);
  writeFile(path, foreign, 0600);
  Share foreignDigest = share;
  foreignDigest.unitSHA256 = catalog::sha256Hex(foreign);
  EXPECT_EQ(outcome(links().checkShareUnit(foreignDigest)),
            "this systemd unit belongs to another workspace; its services were left untouched");

  ::unlink(path.c_str());
  auto gone = links().checkShareUnit(share);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ENOENT));
}

TEST(QuickHosts, OnlyOneLabelUnderTheQuickDomain) {
  std::string d = "." + std::string(kQuickTunnelDomain);
  // Digits and single hyphens inside a label are fine, which the shortest host "a" and "0-0" both
  // show.
  for (const auto& good : {"a" + d, "brave-otter-12" + d, "0-0" + d}) EXPECT_TRUE(validQuickHost(good)) << good;
  // Refused are the bare domain, the domain in the middle of a longer name, a second label,
  // hyphens at either end or doubled, capitals, underscores and a label of 250 characters, where
  // DNS allows 63.
  for (const auto& bad : {std::string(kQuickTunnelDomain), "d" + d + ".evil.com", "a.b" + d, "-a" + d, "a-" + d,
                          "a--b" + d, "A" + d, "a_b" + d, std::string(250, 'a') + d}) {
    EXPECT_FALSE(validQuickHost(bad)) << bad;
  }
}

// --- The Cloudflare client against the stand-in ---

class CloudflareAPI : public Sharing {
 protected:
  // The base set-up must run first, since the token file is placed in its directory. That file
  // ends with a newline as a text editor would leave it, which lets the tests see whether storing
  // trims it.
  void SetUp() override {
    Sharing::SetUp();
    account_ = cf_.addAccount();
    zone_ = cf_.addZone(account_, "example.com");
    otherZone_ = cf_.addZone(account_, "other.org");
    cf_.addToken(kToken, account_, {zone_, otherZone_});
    tokenFile_ = dir_.sub("token");
    writeFile(tokenFile_, kToken + "\n");
  }
  std::string storedToken() { return links().sharingDirectory() + "/account-token"; }

  CloudflareStandin cf_;
  std::string account_, zone_, otherZone_, tokenFile_;
};

TEST_F(CloudflareAPI, ConnectStoresTheTokenExactlyAndListsItsZones) {
  // With no token stored, the listing is an empty success, so a workspace that was never connected
  // is not treated as an error.
  auto before = links().sharingZones(testing::background());
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ(core::dumpCompact(toJson(*before)), "[]");

  auto zones = links().connectSharing(testing::background(), tokenFile_, standinFactory(cf_));
  ASSERT_TRUE(zones) << zones.error().message;
  ASSERT_EQ(zones->size(), 2u);
  EXPECT_EQ((*zones)[0], (ShareZone{zone_, "example.com", account_}));
  // The source file had a trailing newline and the stored copy must not, because the text goes
  // into the Authorization header as it stands.
  EXPECT_EQ(testing::readFile(storedToken()), kToken);
  struct stat st {};
  ASSERT_EQ(::stat(storedToken().c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode must be exactly
  // 0600 and not merely have the right permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // This second listing is given no token file and has to work from the stored token.
  auto listed = links().sharingZones(testing::background(), standinFactory(cf_));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, *zones);

  // Two zones are fewer than the 50 a page can hold, so neither listing asks for page 2 and all
  // the requests have the same target.
  for (const auto& r : cf_.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "VQX/1");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/client/v4/zones?status=active&per_page=50&page=1");
  }
}

TEST_F(CloudflareAPI, UnsafeOrMalformedTokensAreRefusedBeforeAnythingIsSent) {
  const std::string prefix = "Cloudflare token file must be owned and mode 0600: ";
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the path to use
    std::string want;                   // whole message, or prefix + "*"
  };
  // Each maker runs inside the loop, just before its case is tried. The 19-character token uses
  // only allowed characters and fails on length; the one with a dot has 32 characters and fails on
  // its content. In the shared directory the file itself is acceptable, and the directory's mode
  // 0770 causes the refusal.
  std::vector<Case> cases = {
      {"4097 bytes", [&] { writeFile(dir_.sub("big"), std::string(4097, 'a')); return dir_.sub("big"); },
       "invalid Cloudflare token file"},
      {"19 characters", [&] { writeFile(dir_.sub("short"), std::string(19, 'a')); return dir_.sub("short"); },
       "Cloudflare token file must contain only the scoped API token"},
      {"a dot", [&] { writeFile(dir_.sub("dot"), std::string(30, 'a') + "." + "b"); return dir_.sub("dot"); },
       "Cloudflare token file must contain only the scoped API token"},
      {"two tokens", [&] { writeFile(dir_.sub("two"), kToken + " " + kToken); return dir_.sub("two"); },
       "Cloudflare token file must contain only the scoped API token"},
      {"mode 0640", [&] { writeFile(dir_.sub("open"), kToken, 0640); return dir_.sub("open"); }, prefix + "*"},
      {"symbolic link",
       [&] {
         ::symlink(tokenFile_.c_str(), dir_.sub("link").c_str());
         return dir_.sub("link");
       },
       prefix + "*"},
      {"group-writable directory on the way",
       [&] {
         std::string d = dir_.sub("shared");
         fs::create_directory(d);
         ::chmod(d.c_str(), 0770);
         writeFile(d + "/token", kToken);
         return d + "/token";
       },
       prefix + "*"},
      {"missing", [&] { return dir_.sub("absent"); }, prefix + "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make();
    auto result = links().connectSharing(testing::background(), path, standinFactory(cf_));
    std::string got = outcome(result);
    // A trailing star means that the reason after the prefix is left open, though there must be
    // one: the message has to be longer than the prefix.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(got.find(kToken), std::string::npos);
  }
  // The error code survives beneath the message, so a caller can tell an absent token from one
  // that is refused.
  auto missing = readCFToken(dir_.sub("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ENOENT));
  // Must come before the successful connection below, which does send requests and store a token.
  EXPECT_TRUE(cf_.requests().empty());
  EXPECT_FALSE(core::pathExists(storedToken()));

  // A valid token that sees no active zone leaves the stored token as it was.
  ASSERT_TRUE(links().connectSharing(testing::background(), tokenFile_, standinFactory(cf_)));
  const std::string lonely = "lonely_" + std::string(30, 'x');
  cf_.addToken(lonely, cf_.addAccount(), {cf_.addZone(account_, "parked.net", "pending")});
  writeFile(dir_.sub("lonely"), lonely);
  EXPECT_EQ(outcome(links().connectSharing(testing::background(), dir_.sub("lonely"), standinFactory(cf_))),
            "the token has no active authorized zones");
  EXPECT_EQ(testing::readFile(storedToken()), kToken);
}

TEST_F(CloudflareAPI, EveryFaultyAnswerIsReportedAndNothingRetried) {
  const std::string unreachable = "Cloudflare could not be reached; resource state was retained for recovery";
  // Only the stalled answer meets a short limit on the call, set for it
  // alone: the others, a 2 MiB body among them, may take their time on a
  // busy machine.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
    std::chrono::milliseconds limit = vqx::testing::allowFor(10s);
  };
  // Three groups of message are told apart: a refusal by the service, no usable answer at all, and
  // an answer whose content can't be accepted. A 200 status is not enough for success; the
  // envelope must say so unambiguously.
  std::vector<Case> cases = {
      {"403 envelope", [&] { cf_.answer(Kind::zones, CloudflareStandin::failure(403)); },
       "Cloudflare rejected the request (HTTP 403); check the token's zone DNS and account tunnel permissions"},
      {"200 with success false", [&] { cf_.answer(Kind::zones, CloudflareStandin::refusal()); },
       "Cloudflare rejected the request (HTTP 200); check the token's zone DNS and account tunnel permissions"},
      // The JSON library alone would read only the value before the NUL
      // byte, and only the last of a repeated member.
      {"success after a NUL byte",
       [&] {
         // The NUL is added as a one-character string because a literal containing it would be cut
         // short when converted to std::string.
         cf_.answer(Kind::zones, {.status = 200,
                                  .body = R"({"success":true,"result":[]})" + std::string(1, '\0') +
                                          R"({"success":false,"result":[]})",
                                  .headers = {{"Content-Type", "application/json"}}});
       },
       "Cloudflare rejected the request (HTTP 200); check the token's zone DNS and account tunnel permissions"},
      {"success given twice",
       [&] {
         cf_.answer(Kind::zones, {.status = 200,
                                  .body = R"({"success":false,"success":true,"result":[]})",
                                  .headers = {{"Content-Type", "application/json"}}});
       },
       "Cloudflare rejected the request (HTTP 200); check the token's zone DNS and account tunnel permissions"},
      {"redirect", [&] { cf_.answer(Kind::zones, CloudflareStandin::redirect()); }, unreachable},
      {"stall past the limit", [&] { cf_.hold(Kind::zones, false); }, unreachable, 1500ms},
      {"body over 2 MiB", [&] { cf_.answer(Kind::zones, CloudflareStandin::oversized()); },
       "Cloudflare returned an invalid response (HTTP 200)"},
      {"undecodable result", [&] { cf_.answer(Kind::zones, CloudflareStandin::undecodable()); },
       "Cloudflare returned an invalid resource (HTTP 200)"},
      {"zone with capitals", [&] { cf_.addToken(kToken, account_, {zone_, cf_.addZone(account_, "Example.org")}); },
       "Cloudflare returned an invalid authorized zone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cf_.clearFaults();
    c.arrange();
    int before = static_cast<int>(cf_.requests().size());
    auto client = standinFactory(cf_, c.limit)(kToken);
    EXPECT_EQ(outcome(client.zones(testing::background())), c.want);
    // Exactly one request per case shows that failures are returned to the caller at once, the
    // stalled call included.
    EXPECT_EQ(static_cast<int>(cf_.requests().size()) - before, 1);
    cf_.release();
  }
  cf_.clearFaults();
  // Asks for a tunnel that does not exist. The HTTP status stays readable beside the failed
  // outcome, which is how a caller can tell "already gone" from other failures.
  auto answer = standinFactory(cf_)(kToken).call(testing::background(), "GET",
                                                 "/accounts/" + account_ + "/cfd_tunnel/" + std::string(36, '0'),
                                                 nullptr, nullptr);
  EXPECT_EQ(answer.status, 404);
  EXPECT_FALSE(answer.outcome);
}

TEST_F(CloudflareAPI, ZonePagingStopsAtAShortPageAndRefusesPageTwentyFull) {
  const std::string many = "many_" + std::string(30, 'm');
  std::vector<std::string> fifty;
  // Exactly 50 zones fill the first page, and a full page can't show that it is the last. The
  // client must ask for page 2, find it empty and stop: two requests for 50 zones.
  for (int i = 0; i < 50; ++i) fifty.push_back(cf_.addZone(account_, "z" + std::to_string(i) + ".com"));
  cf_.addToken(many, account_, fifty);
  auto before = cf_.requests().size();
  auto zones = standinFactory(cf_)(many).zones(testing::background());
  ASSERT_TRUE(zones) << zones.error().message;
  EXPECT_EQ(zones->size(), 50u);
  ASSERT_EQ(cf_.requests().size() - before, 2u);
  EXPECT_EQ(cf_.requests().back().target, "/client/v4/zones?status=active&per_page=50&page=2");

  std::vector<std::string> lots = fifty;
  // 50 and 951 make 1001 zones. Twenty pages of 50 hold 1000 of them, so page 20 comes back full
  // and the listing is refused without a twenty-first request, rather than returned incomplete.
  for (int i = 0; i < 951; ++i) lots.push_back(cf_.addZone(account_, "y" + std::to_string(i) + ".com"));
  cf_.addToken(many, account_, lots);
  before = cf_.requests().size();
  EXPECT_EQ(outcome(standinFactory(cf_)(many).zones(testing::background())),
            "more than 1000 zones are available; use a token restricted to the zones you intend to share");
  EXPECT_EQ(cf_.requests().size() - before, 20u);
}

// --- Named share resources ---

class NamedShares : public CloudflareAPI {
 protected:
  void SetUp() override {
    CloudflareAPI::SetUp();
    share_ = named(account_, zone_);
    save(share_);
  }
  Status prepare() { return links().prepareNamedShare(testing::background(), share_, client()); }
  Status remove() { return links().removeNamedShare(testing::background(), share_, client()); }
  CFClient client() { return standinFactory(cf_)(kToken); }
  std::vector<CloudflareStandin::Tunnel> liveTunnels() {
    auto all = cf_.tunnels();
    std::erase_if(all, [](const auto& t) { return !t.deletedAt.empty(); });
    return all;
  }
  Share saved() { return *links().loadShare(share_.id); }

  Share share_;
};

TEST_F(NamedShares, PrepareCreatesOwnedResourcesAndRemoveTakesThemAway) {
  // An unrelated record and tunnel are present from the start. They must survive both steps, and
  // they explain the counts: two of each after preparing, one of each after removal.
  std::string foreign = cf_.addRecord({.zoneID = zone_, .type = "A", .name = "www.example.com", .content = "192.0.2.1"});
  std::string otherTunnel = cf_.addTunnel(account_, "someone-else");
  ASSERT_EQ(outcome(prepare()), "ok");
  Share s = saved();
  EXPECT_EQ(s.phase, "resources-ready");
  ASSERT_TRUE(lowerUUID(s.tunnelID));
  ASSERT_EQ(liveTunnels().size(), 2u);
  auto records = cf_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].content, s.tunnelID + "." + std::string(kTunnelServiceDomain));
  EXPECT_TRUE(records[1].proxied);
  EXPECT_EQ(records[1].comment, "Managed by VQX share " + s.id);
  // The second argument demands that the credentials name a tunnel; the test of spoiled
  // credentials relies on the same flag to refuse an empty TunnelID.
  EXPECT_EQ(outcome(links().validateShareCredentials(s, true)), "ok");

  auto credentials = *workspace::read(links().shareDirectory(s.id) + "/tunnel-credentials.json");
  std::string secret = credentials["TunnelSecret"].get<std::string>();
  // Base64 turns each three bytes into four characters, padded at the end, so a 32-byte secret
  // takes 11 groups, which is 44 characters.
  EXPECT_EQ(secret.size(), 44u);
  EXPECT_EQ(core::dumpCompact(credentials),
            "{\"AccountTag\":\"" + account_ + "\",\"TunnelSecret\":\"" + secret + "\",\"TunnelID\":\"" + s.tunnelID + "\"}");
  EXPECT_TRUE(cf_.genuine(s.tunnelID, account_, secret));

  // A second run adopts what exists and creates nothing.
  auto before = cf_.count(Kind::createTunnel) + cf_.count(Kind::createDNS);
  ASSERT_EQ(outcome(prepare()), "ok");
  EXPECT_EQ(cf_.count(Kind::createTunnel) + cf_.count(Kind::createDNS), before);

  ASSERT_EQ(outcome(remove()), "ok");
  // Both identities are cleared along with the phase change, so the record no longer points at
  // resources that have been deleted.
  s = saved();
  EXPECT_EQ(s.phase, "resources-removed");
  EXPECT_TRUE(s.tunnelID.empty());
  EXPECT_TRUE(s.dnsID.empty());
  ASSERT_EQ(liveTunnels().size(), 1u);
  EXPECT_EQ(liveTunnels()[0].id, otherTunnel);
  ASSERT_EQ(cf_.records().size(), 1u);
  EXPECT_EQ(cf_.records()[0].id, foreign);

  // The secret left the machine once, in the creation request, and nowhere else.
  int carrying = 0;
  for (const auto& r : cf_.requests()) {
    if (r.body.find(secret) != std::string::npos) {
      ++carrying;
      EXPECT_EQ(r.method, "POST");
    }
    EXPECT_EQ(r.target.find(secret), std::string::npos);
  }
  EXPECT_EQ(carrying, 1);
  for (const auto& file : {"share.json"}) {
    std::string text = testing::readFile(links().shareDirectory(s.id) + "/" + file);
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(kToken), std::string::npos);
  }
}

TEST_F(NamedShares, CreationRefusesWhatItCannotOwn) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
    bool tunnelCreated;
  };
  // Only the first case fails before a tunnel is made. In the others the tunnel already exists
  // when the hostname turns out to be taken, so the share has something to remove although
  // preparing failed.
  std::vector<Case> cases = {
      {"two tunnels of the share's name",
       [&] {
         cf_.addTunnel(account_, "vqx-" + share_.id);
         cf_.addTunnel(account_, "vqx-" + share_.id);
       },
       "ambiguous owned Cloudflare tunnel; no resources were changed", false},
      {"any record at the host",
       [&] { cf_.addRecord({.zoneID = zone_, .type = "TXT", .name = share_.hostname, .content = "hello"}); },
       "the chosen hostname already has a DNS record; VQX never replaces existing DNS", true},
      {"right name and content, another comment",
       [&] {
         // The planted record must contain the new tunnel's identity, which is unknown until
         // preparing has created it. The DNS lookup is therefore held, a second thread adds the
         // record and then releases the lookup. Name, content and proxying all match, and only the
         // comment shows that the record is not the share's.
         cf_.hold(Kind::findDNS, false);
         std::thread([&] {
           if (!cf_.waitHeld(10s)) return;
           auto tunnel = liveTunnels().back().id;
           cf_.addRecord({.zoneID = zone_, .type = "CNAME", .name = share_.hostname,
                          .content = tunnel + "." + std::string(kTunnelServiceDomain), .comment = "mine",
                          .proxied = true});
           cf_.release();
         }).detach();
       },
       "the chosen hostname already has a DNS record; VQX never replaces existing DNS", true},
      {"two records at the host",
       [&] {
         cf_.addRecord({.zoneID = zone_, .type = "A", .name = share_.hostname, .content = "192.0.2.1"});
         cf_.addRecord({.zoneID = zone_, .type = "AAAA", .name = share_.hostname, .content = "2001:db8::1"});
       },
       "the chosen hostname already has DNS records; choose another subdomain", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(links().sharingDirectory());
    // The arrange functions read share_ when they run, so the new share must be in place before
    // the case is arranged.
    share_ = named(account_, zone_);
    save(share_);
    int tunnelsBefore = static_cast<int>(cf_.tunnels().size());
    c.arrange();
    // Tunnels added by the case itself are taken out of the count. In the first case the total
    // grows by two, both arranged, which leaves zero made by prepare().
    int arranged = static_cast<int>(cf_.tunnels().size()) - tunnelsBefore;
    EXPECT_EQ(outcome(prepare()), c.want);
    EXPECT_EQ(static_cast<int>(cf_.tunnels().size()) - tunnelsBefore - arranged, c.tunnelCreated ? 1 : 0);
    EXPECT_EQ(saved().dnsID, "");
    // Whatever was created is recorded, and a removal leaves the foreign records.
    auto records = cf_.records().size();
    ASSERT_EQ(outcome(remove()), "ok");
    EXPECT_EQ(cf_.records().size(), records);
    // All cases use demo.example.com, so records left at that name would spoil the next one.
    for (auto& r : cf_.records()) cf_.removeRecord(r.id);
  }
}

TEST_F(NamedShares, RemovalStopsAtEveryOutOfBandChangeAndFinishesOnceRestored) {
  struct Case {
    std::string name;
    // Both receive the share as saved after preparing, because the tunnel and DNS identities they
    // change are known only from then on.
    std::function<void(const Share&)> spoil, restore;
    std::string want;
  };
  // Each case alters one sign of ownership: proxying, comment, target or tunnel name. The
  // identities still match, which shows that a matching identity alone does not permit deletion.
  std::vector<Case> cases = {
      {"record made DNS-only",
       [&](const Share& s) { cf_.changeRecord(s.dnsID, [](auto& r) { r.proxied = false; }); },
       [&](const Share& s) { cf_.changeRecord(s.dnsID, [](auto& r) { r.proxied = true; }); },
       "the share DNS record was changed externally; it was left untouched"},
      {"record with another comment",
       [&](const Share& s) { cf_.changeRecord(s.dnsID, [](auto& r) { r.comment = "keep me"; }); },
       [&](const Share& s) { cf_.changeRecord(s.dnsID, [&](auto& r) { r.comment = shareDNSComment(s); }); },
       "the share DNS record was changed externally; it was left untouched"},
      {"record pointing elsewhere",
       [&](const Share& s) { cf_.changeRecord(s.dnsID, [](auto& r) { r.content = "elsewhere.example.net"; }); },
       [&](const Share& s) {
         cf_.changeRecord(s.dnsID, [&](auto& r) { r.content = s.tunnelID + "." + std::string(kTunnelServiceDomain); });
       },
       "the share DNS record was changed externally; it was left untouched"},
      {"tunnel renamed",
       [&](const Share& s) { cf_.changeTunnel(s.tunnelID, [](auto& t) { t.name = "renamed"; }); },
       [&](const Share& s) { cf_.changeTunnel(s.tunnelID, [&](auto& t) { t.name = shareTunnelName(s); }); },
       "the share tunnel was changed externally; it was left untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    share_ = named(account_, zone_);
    save(share_);
    ASSERT_EQ(outcome(prepare()), "ok");
    Share ready = saved();
    c.spoil(ready);
    EXPECT_EQ(outcome(remove()), c.want);
    Share kept = saved();
    EXPECT_EQ(kept.tunnelID, ready.tunnelID);
    // Only the DNS cases require the record's identity to be kept. For the renamed tunnel the test
    // makes no claim about it.
    if (c.want.find("DNS") != std::string::npos) {
      EXPECT_EQ(kept.dnsID, ready.dnsID);
    }
    // The credentials file must still open the tunnel after the refusal. Losing it here would
    // leave a live tunnel that the share could no longer use.
    EXPECT_TRUE(cf_.genuine(ready.tunnelID, account_,
                            (*workspace::read(links().shareDirectory(ready.id) + "/tunnel-credentials.json"))["TunnelSecret"]
                                .get<std::string>()));
    c.restore(ready);
    // Continues from the record as the refused removal left it, as a second run of the command
    // would.
    share_ = kept;
    ASSERT_EQ(outcome(remove()), "ok");
    EXPECT_EQ(saved().phase, "resources-removed");
    EXPECT_TRUE(liveTunnels().empty());
    EXPECT_TRUE(cf_.records().empty());
  }

  // Gone already: deleted out of band, or answered 404.
  for (bool viaDeletion : {true, false}) {
    SCOPED_TRACE(viaDeletion ? "tunnel deleted out of band" : "404 on both reads");
    share_ = named(account_, zone_);
    save(share_);
    ASSERT_EQ(outcome(prepare()), "ok");
    share_ = saved();
    // In the first round the tunnel is still readable but carries a deletion time; in the second,
    // both reads answer 404. Either way removal must succeed and finish the record.
    if (viaDeletion) {
      cf_.changeTunnel(share_.tunnelID, [](auto& t) { t.deletedAt = "2026-12-01T00:00:00Z"; });
    } else {
      cf_.answer(Kind::readTunnel, CloudflareStandin::failure(404));
      cf_.answer(Kind::readDNS, CloudflareStandin::failure(404));
    }
    ASSERT_EQ(outcome(remove()), "ok");
    EXPECT_EQ(saved().phase, "resources-removed");
    EXPECT_EQ(cf_.count(Kind::deleteTunnel), 4);  // only the four cases above deleted one
    cf_.clearFaults();
    for (auto& r : cf_.records()) cf_.removeRecord(r.id);
  }
}

TEST_F(NamedShares, CredentialsThatNoLongerMatchAreRefused) {
  ASSERT_EQ(outcome(prepare()), "ok");
  Share s = saved();
  std::string path = links().shareDirectory(s.id) + "/tunnel-credentials.json";
  auto good = *workspace::read(path);
  struct Case {
    std::string name;
    std::function<void(core::Json&)> spoil;
  };
  // The short secret is one byte under 32, yet its Base64 text is also 44 characters because of
  // padding. The decoded length has to be checked, not the length of the text.
  std::vector<Case> cases = {
      {"31-byte secret", [](core::Json& c) { c["TunnelSecret"] = core::base64Encode(std::string(31, 'x')); }},
      {"another account", [](core::Json& c) { c["AccountTag"] = std::string(32, 'f'); }},
      {"another tunnel", [](core::Json& c) { c["TunnelID"] = "00000000-0000-0000-0000-000000000000"; }},
      {"no tunnel where one is required", [](core::Json& c) { c["TunnelID"] = ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the good credentials each time, so that the changes don't add up and each
    // refusal has a single cause.
    core::Json spoiled = good;
    c.spoil(spoiled);
    ASSERT_TRUE(workspace::atomic(path, spoiled));
    EXPECT_EQ(outcome(links().validateShareCredentials(s, true)),
              "the private tunnel credentials no longer match this share");
  }
  // With the original content back, the same check passes, so the refusals came from the file and
  // left no lasting mark on the share.
  ASSERT_TRUE(workspace::atomic(path, good));
  EXPECT_EQ(outcome(links().validateShareCredentials(s, true)), "ok");
}

}  // namespace
}  // namespace vqx::sharing
