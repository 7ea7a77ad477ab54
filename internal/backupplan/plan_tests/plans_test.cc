// The plan store and plan runs in this process: fake export and prune hooks
// and a clock the test sets, the real sealing and the S3 peer.
#include "internal/backupplan/plans.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/backupplan/opened.h"
#include "internal/backupplan/portable.h"
#include "internal/backupplan/test_support.h"
#include "internal/core/file_lock.h"
#include "internal/core/private_files.h"
#include "internal/core/rfc3339.h"
#include "internal/core/text.h"
#include "tests/support/s3_peer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::backupplan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pattern;
using vqx::testing::readFile;
using vqx::testing::S3Peer;
using vqx::testing::waitUntil;
using vqx::testing::writeFile;

// Built on first use and shared by all tests of the process, so a fault or a clock offset set by
// one test could reach the next. PlanStore::SetUp calls reset() for that reason, and tests call it
// again before they set a fault of their own.
S3Peer& sharedPeer() {
  static S3Peer p;
  return p;
}

// A literal that does not parse fails the test without stopping it, because a function that
// returns a value cannot use ASSERT. The fallback TimePoint{} is also what the plan status uses
// for an unset time, so look at this failure first when a later expectation about a time looks
// odd.
TimePoint utc(const char* text) {
  auto t = core::parseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : TimePoint{};
}

// The rule behind the rows: a plan is due once the latest daily moment is newer than its last
// success and no retry is still being waited for. With a success on the 13th at 03:05, the 14th at
// 02:59:59 still looks back to the moment of the 13th, which is covered; one second later the
// moment is the 14th at 03:00, newer than the success, so the plan is due.
TEST(PlanSchedule, DueTable) {
  struct Case {
    const char* now;
    bool enabled;
    const char* lastSuccess;  // "" unset
    const char* nextRetry;    // "" unset
    // The last two retry rows fix the border of a believable retry. Seen from 04:00:00, a retry at
    // 10:00:00 lies exactly the longest delay of six hours ahead and is waited for, while 10:00:01
    // lies one second beyond it and counts as passed.
    bool due;
  } cases[] = {
      {"2026-12-13T02:59:00Z", true, "", "", false},
      {"2026-12-13T03:00:00Z", true, "", "", true},
      {"2026-12-13T03:00:00Z", true, "2026-12-12T03:05:00Z", "", true},
      {"2026-12-13T03:10:00Z", true, "2026-12-13T03:05:00Z", "", false},
      {"2026-12-14T02:59:59Z", true, "2026-12-13T03:05:00Z", "", false},
      {"2026-12-14T03:00:00Z", true, "2026-12-13T03:05:00Z", "", true},
      {"2026-12-13T03:10:00Z", true, "", "2026-12-13T03:20:00Z", false},
      {"2026-12-13T03:20:00Z", true, "", "2026-12-13T03:20:00Z", true},
      // A failure yesterday does not run before today's moment.
      {"2026-12-13T02:00:00Z", true, "", "2026-12-12T09:00:00Z", false},
      {"2026-12-13T12:00:00Z", false, "", "", false},
      {"2026-12-13T12:00:00Z", false, "", "2026-12-13T11:00:00Z", false},
      // A clock that moved back: a success in the future counts as unset,
      // a retry further ahead than the longest delay as passed.
      {"2026-12-13T04:00:00Z", true, "2027-12-13T03:05:00Z", "", true},
      {"2026-12-13T04:00:00Z", true, "", "2027-12-13T03:20:00Z", true},
      {"2026-12-13T04:00:00Z", true, "", "2026-12-13T10:00:00Z", false},
      {"2026-12-13T04:00:00Z", true, "", "2026-12-13T10:00:01Z", true},
  };
  for (const auto& c : cases) {
    PlanStatus st;
    st.plan.atUTC = "03:00";
    st.plan.enabled = c.enabled;
    // Tests the first character, so an empty string leaves lastSuccess at TimePoint{}, the unset
    // value; nextRetry is handled the same way.
    if (*c.lastSuccess) st.lastSuccess = utc(c.lastSuccess);
    if (*c.nextRetry) st.nextRetry = utc(c.nextRetry);
    EXPECT_EQ(due(utc(c.now), st), c.due) << c.now << " success " << c.lastSuccess << " retry " << c.nextRetry;
  }
}

// The delay starts at 15 minutes and doubles with each failure: 15, 30, 60, 120, 240. The sixth
// would be 480 and is capped at 360. The row for 1000 failures stands for counts at which plain
// doubling would overflow long before the cap could be applied.
TEST(PlanSchedule, RetryDelaysDoubleUpToSixHours) {
  std::map<int, std::chrono::minutes> want = {{1, 15min}, {2, 30min}, {3, 60min}, {4, 120min},
                                              {5, 240min}, {6, 360min}, {7, 360min}, {1000, 360min}};
  for (auto [n, d] : want) EXPECT_EQ(retryDelay(n), d) << n;
}

// Works on ordered_json because that type keeps the order in which keys were inserted. The plain
// json type sorts its keys, and the order checks below would then say nothing about what the
// writer produced.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Fixes the written form of a plan status first, then reads it back, then checks that the reader
// refuses edits of it. The key order is part of what is tested, so a new field has to be placed on
// purpose and added to these lists.
TEST(PlanRecords, KeyOrderRoundTripAndRefusals) {
  PlanStatus st;
  st.plan.name = "nightly";
  st.plan.services = {"db"};
  st.plan.destination = {"https://s3.example", "auto", "b", "p"};
  st.lastSuccess = utc("2026-12-13T03:05:00Z");
  st.objects.push_back({"db", std::string(32, 'b'), "p/x", std::string(64, 'c'), 10, utc("2026-12-13T03:00:00Z"),
                        std::string(64, 'd')});
  st.localCopies.push_back({"db", std::string(32, 'b'), utc("2026-12-13T02:59:00Z")});
  auto json = toJson(st);
  // lastError is missing from this list because the status has no error yet: an empty one is left
  // out of the file instead of being written as an empty string.
  EXPECT_EQ(keysOf(json), (std::vector<std::string>{"plan", "running", "startedAt", "lastAttempt", "lastSuccess",
                                                    "nextRetry", "failures", "objects", "localCopies",
                                                    "verifiedObjectCount", "localCopyCount"}));
  EXPECT_EQ(keysOf(json["plan"]),
            (std::vector<std::string>{"schemaVersion", "name", "namespace", "services", "atUTC", "keep", "localKeep",
                                      "enabled", "destination", "credentialsFile", "keyFile"}));
  EXPECT_EQ(core::dumpCompact(json["plan"]["destination"]),
            R"({"endpoint":"https://s3.example","region":"auto","bucket":"b","prefix":"p"})");
  EXPECT_EQ(keysOf(json["objects"][0]), (std::vector<std::string>{"service", "backupID", "key", "sha256", "bytes",
                                                                  "verifiedAt", "destinationID"}));
  EXPECT_EQ(core::dumpCompact(json["localCopies"][0]),
            R"({"service":"db","backupID":")" + std::string(32, 'b') + R"(","createdAt":"2026-12-13T02:59:00Z"})");
  EXPECT_EQ(json["startedAt"], "0001-01-01T00:00:00Z") << "an unset time is the zero time";
  st.lastError = "failed";
  json = toJson(st);
  // With an error set, the new key takes index 5, right after lastSuccess at index 4, and moves
  // nextRetry on to index 6.
  EXPECT_EQ(keysOf(json)[5], "lastError");
  auto back = planStatusFromJson(json);
  ASSERT_TRUE(back) << back.error().message;
  // Compares the JSON of the status read back with the JSON it came from, so a field that the
  // reader dropped or changed shows up here without a field by field comparison.
  EXPECT_EQ(toJson(*back), json);

  // Each row makes one edit to a status that reads well, so the refusal can come from that edit
  // alone. The edits of objects[0] and localCopies[0] rely on the one object and the one local
  // copy added above.
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;
    std::string error;  // empty: any refusal
  } cases[] = {
      {"not an object", [](auto& v) { v = nlohmann::ordered_json::array(); }, "not an object"},
      {"unknown key", [](auto& v) { v["extra"] = 1; }, "undefined key \"extra\""},
      {"no plan", [](auto& v) { v.erase("plan"); }, "backup plan status has no plan"},
      {"plan not an object", [](auto& v) { v["plan"] = "nightly"; }, "backup plan status has no plan"},
      {"unknown plan key", [](auto& v) { v["plan"]["owner"] = "x"; }, "undefined key \"owner\""},
      {"keep as text", [](auto& v) { v["plan"]["keep"] = "3"; },
       "invalid JSON: member \"keep\" must be an integer, not string"},
      {"unknown destination key", [](auto& v) { v["plan"]["destination"]["acl"] = "x"; }, "undefined key \"acl\""},
      {"destination not an object", [](auto& v) { v["plan"]["destination"] = "x"; }, ""},
      {"running as a number", [](auto& v) { v["running"] = 1; },
       "invalid JSON: member \"running\" must be a boolean, not number"},
      {"objects not a list", [](auto& v) { v["objects"] = nlohmann::ordered_json::object(); }, ""},
      {"object not an object", [](auto& v) { v["objects"][0] = 1; }, ""},
      {"unknown object key", [](auto& v) { v["objects"][0]["etag"] = "x"; }, "undefined key \"etag\""},
      {"verifiedAt a number", [](auto& v) { v["objects"][0]["verifiedAt"] = 5; },
       "invalid JSON: member \"verifiedAt\" must be a string, not number"},
      {"createdAt not a time", [](auto& v) { v["localCopies"][0]["createdAt"] = "yesterday"; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row; editing json itself would carry one row's damage into the next
    // and into the check after the loop.
    auto edited = json;
    c.edit(edited);
    auto r = planStatusFromJson(edited);
    // This has to stop the test: the next lines call error(), which a result that holds a value
    // does not have.
    ASSERT_FALSE(r) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
  // The reader accepts a plan without schemaVersion and reads it as 0, leaving the refusal to the
  // rules that check a plan. Unknown keys and wrong types are refused while reading, so the two
  // kinds of fault are found at different stages.
  auto noVersion = json;
  noVersion["plan"].erase("schemaVersion");
  noVersion["plan"]["destination"] = nullptr;
  auto read = planStatusFromJson(noVersion);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->plan.schemaVersion, 0) << "a plan without its schema version fails the plan's rules";
  EXPECT_EQ(read->plan.destination.bucket, "") << "a null destination reads as none";
}

// The digest is written out because it must stay the same between versions. Runs store it as
// destinationID with each object, and offsite retention counts only objects whose stored value
// equals the one computed now. If the calculation changed, the objects recorded so far would no
// longer match and would drop out of retention.
TEST(PlanIdentity, DestinationIDIsFixedAndEscapesLikeTheSharedWriter) {
  Plan p;
  p.destination = {"https://s3.example.test", "a<b>c&d", "backups", "team/prod"};
  p.nameSpace = "0123456789abcdef0123456789abcdef";
  RecoveryKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  // SHA-256 of {"Destination":{"endpoint":"https://s3.example.test","region":
  // "a\u003cb\u003ec\u0026d","bucket":"backups","prefix":"team/prod"},
  // "KeyHash":"630dcd29…10dd","Namespace":"0123…cdef"}
  EXPECT_EQ(destinationID(p, key), "c85aee4e145ac5b89c640c2d8deee568260dd2381d1f16a4bab34f6f2549361d");
  // Changing the bucket alone, and below one bit of the key, has to give another destination:
  // either change means that the objects recorded so far belong somewhere else.
  auto changed = p;
  changed.destination.bucket = "backups2";
  EXPECT_NE(destinationID(changed, key), destinationID(p, key));
  // The key is changed in place, so the check after it compares with the written digest; the
  // original key is no longer there to compute it from.
  key[0] ^= 1;
  EXPECT_NE(destinationID(p, key), "c85aee4e145ac5b89c640c2d8deee568260dd2381d1f16a4bab34f6f2549361d");
}

// A data root with a plan's secrets beside it and the store around it.
class PlanStore : public ::testing::Test {
 protected:
  // Prepares an empty data root, a credentials file and a key file beside it, and a store whose
  // clock, client and export are under the test's control. The two secrets must stay outside root,
  // because the plan rules refuse files inside it. store.prune is left unset, so runs skip local
  // retention until a test installs a hook.
  void SetUp() override {
    sharedPeer().reset();
    root = t.sub("data");
    credentials = t.sub("s3.json");
    keyFile = t.sub("recovery.key");
    nlohmann::json c = {{"accessKeyId", sharedPeer().options().accessKeyId},
                        {"secretAccessKey", sharedPeer().options().secret}};
    writeFile(credentials, c.dump(), 0600);
    ASSERT_TRUE(generateKey(keyFile));
    store.root = root;
    // Reads the member now at each call, so a test moves time by assigning to now, also between
    // two runs of the same store.
    store.clock = [this] { return now; };
    std::string pem = sharedPeer().certificatePem();
    // Uses the real newS3 and changes just the trust: the peer's certificate becomes the trust
    // root, or the TLS connection to it would be refused. The options are changed on a copy, so a
    // new client has to be built from them to take effect. The certificate text is captured by
    // value and therefore outlives SetUp.
    store.makeClient = [pem](const Destination& d, const Credentials& c) -> Result<S3> {
      auto s3 = newS3(d, c);
      if (!s3) return s3;
      http::Options o = s3->client.options();
      o.trustRoots = pem;
      s3->client = http::Client(o);
      return s3;
    };
    store.exportHook = [this](const core::Context&, const std::string& service, const std::string& dest,
                              const SnapshotNaming& naming) { return fakeExport(service, dest, naming); };
    // All tests write to the same bucket of the shared peer. The random prefix keeps the objects
    // of one test out of the listings and keys of another.
    prefix = "plans/" + core::randomHex(6);
  }

  // Names its snapshot before taking it, as the daemon's hook does.
  Exported fakeExport(const std::string& service, const std::string& dest, const SnapshotNaming& naming = {}) {
    // Recorded before anything can fail, so exports shows which services a run tried, including
    // those whose export was refused.
    exports.push_back(service);
    // Sixteen random bytes give 32 lowercase hexadecimal digits, the form that the run demands of
    // a backup identity; another length would fail the run as an invalid identity.
    std::string id = core::randomHex(16);
    // False just when the export is to fail and snapshotOnFailure is off. In that case nothing is
    // named and the returned identity is empty, which tells the run that no snapshot exists.
    bool snapshot = !failExport.contains(service) || snapshotOnFailure;
    if (snapshot && naming)
      if (auto s = naming(id); !s) return {"", s};
    // A failed export still hands back the identity of the snapshot it took. The run adds it to
    // localCopies before it looks at the error, which keeps that snapshot within reach of local
    // retention.
    if (failExport.contains(service)) return {snapshot ? id : "", core::fail("engine refused")};
    EXPECT_TRUE(core::makePrivateDirectory(dest));
    writeFile(dest + "/bundle.json", "{\"serviceID\":\"" + service + "\"}", 0600);
    // Ending the data with the identity makes the content of each export differ, so one bundle
    // cannot pass for another. The file is 4096 + 32 = 4128 bytes long, small enough to need no
    // multipart upload with the usual part size.
    writeFile(dest + "/data", std::string(4096, 'x') + id, 0600);
    return {id, {}};
  }

  // A valid plan for the shared peer. The namespace is left empty, so the store gives a new plan
  // one of its own. The keep counts leave the first runs without retention: a service needs an
  // eighth verified object before one is deleted, and tests about retention set lower counts.
  Plan plan(const std::string& name, std::vector<std::string> services) {
    Plan p;
    p.name = name;
    p.services = std::move(services);
    p.atUTC = "03:00";
    p.keep = 7;
    p.localKeep = 2;
    p.enabled = true;
    p.destination = {sharedPeer().endpoint(), "us-east-1", "backups", prefix};
    p.credentialsFile = credentials;
    p.keyFile = keyFile;
    return p;
  }

  // Reads the plan from disk instead of using the status that a run returns, so the expectations
  // built on it are about what was saved and would survive a restart.
  PlanStatus stored(const std::string& name) {
    auto st = store.read(name);
    EXPECT_TRUE(st) << st.error().message;
    return st ? *st : PlanStatus{};
  }

  // Lists the DELETE requests in the peer's log. Aborting a multipart upload is also a DELETE, so
  // an empty list says that neither an object was removed nor an upload aborted.
  std::vector<std::string> deletes() {
    std::vector<std::string> out;
    for (const auto& e : sharedPeer().log())
      if (e["method"] == "DELETE") out.push_back(e["path"].get<std::string>());
    return out;
  }

  vqx::testing::TempDir t;
  std::string root, credentials, keyFile, prefix;
  Store store;
  // Starts exactly at the daily moment of plan(), and stands still until a test moves it. Runs
  // without a change in between therefore record equal times.
  TimePoint now = utc("2026-12-13T03:00:00Z");
  std::vector<std::string> exports;
  std::set<std::string> failExport;
  bool snapshotOnFailure = true;
  core::Context bg = core::Context::background();
};

const char kRejected403[] = "S3 rejected the request (HTTP 403); check bucket access and retention policy";
const char kService1[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
const char kService2[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2";
const char kService3[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa3";

// Goes through what set() may and may not change: the namespace of a stored plan stays, other
// settings follow the caller, and a refused change leaves the file as it was, byte for byte.
TEST_F(PlanStore, SetKeepsTheStoredNamespaceAndWritesNothingOnError) {
  auto p = plan("nightly", {kService1});
  p.nameSpace = "11111111111111111111111111111111";
  auto first = store.set(p);
  ASSERT_TRUE(first.result) << first.result.error().message;
  // A new plan keeps the caller's namespace; later callers cannot change it.
  EXPECT_EQ(first.status.plan.nameSpace, "11111111111111111111111111111111");
  p.nameSpace = "22222222222222222222222222222222";
  p.keep = 3;
  auto second = store.set(p);
  ASSERT_TRUE(second.result);
  EXPECT_EQ(stored("nightly").plan.nameSpace, "11111111111111111111111111111111");
  EXPECT_EQ(stored("nightly").plan.keep, 3);
  // This plan brings no namespace, so the 32 hexadecimal digits checked below must have been made
  // by the store.
  auto fresh = plan("other", {kService1});
  ASSERT_TRUE(store.set(fresh).result);
  EXPECT_TRUE(core::isLowerHex(stored("other").plan.nameSpace, 32));

  // The exact bytes of the file are kept, because comparing parsed values would miss a file that
  // was rewritten with equal content.
  std::string before = readFile(store.path("nightly"));
  writeFile(t.sub("bad.key"), "abc\n", 0600);
  p.keyFile = t.sub("bad.key");
  // The new keep value goes in with the bad key on purpose. A status that answered with 9 would be
  // the refused plan; the expected 3 can only come from the stored one.
  p.keep = 9;
  auto refused = store.set(p);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().message, "backup recovery key must contain exactly 64 hexadecimal characters");
  EXPECT_EQ(refused.status.plan.keep, 3) << "the stored status comes back beside the error";
  EXPECT_EQ(readFile(store.path("nightly")), before);

  // Each change breaks one rule of a plan that is otherwise valid. The counts sit right outside
  // their range of 1 to 365: 0 is one too few and 366 is one too many. The time 24:00 is the first
  // one past the end of the day.
  struct Bad {
    std::function<void(Plan&)> change;
    const char* message;
  } bad[] = {
      {[&](Plan& x) { x.credentialsFile = root + "/s3.json"; },
       "use separate absolute credential and recovery-key files outside VQX_HOME"},
      {[&](Plan& x) { x.credentialsFile = x.keyFile; },
       "use separate absolute credential and recovery-key files outside VQX_HOME"},
      {[](Plan& x) { x.keep = 0; }, "retain between 1 and 365 verified offsite copies per service"},
      {[](Plan& x) { x.localKeep = 366; }, "retain between 1 and 365 automation-owned local copies per service"},
      {[](Plan& x) { x.atUTC = "24:00"; }, "backup time must use HH:MM in UTC"},
      {[](Plan& x) { x.services = {kService1, kService1}; }, "backup service names must be valid and unique"},
      {[](Plan& x) { x.services.clear(); }, "backup plan requires a name and between 1 and 64 registered services"},
  };
  for (const auto& b : bad) {
    // Starts from a fresh plan for each row, so a fault from the row before cannot cause the
    // refusal that is being checked.
    Plan x = plan("nightly", {kService1});
    b.change(x);
    auto r = store.set(x);
    ASSERT_FALSE(r.result) << b.message;
    EXPECT_EQ(r.result.error().message, b.message);
  }
  EXPECT_EQ(readFile(store.path("nightly")), before);
}

// What the user is told to do about a plan file that does not read, and
// about a record of opened work, and what either costs.
const std::string kPlanFileAdvice =
    "; restore it from a backup of the data root, or remove it to drop the plan (its settings and its record of "
    "verified copies go; the offsite objects and local snapshots it made stay, and vqx backup recover still reads "
    "the offsite ones)";
const std::string kNewerPlanFileAdvice =
    "; use the plan with that version, or remove the file to drop the plan (its settings and its record of verified "
    "copies go; the offsite objects and local snapshots it made stay, and vqx backup recover still reads the "
    "offsite ones)";
// Must stay above the two texts that add it. Strings at namespace scope in one source file are
// built from top to bottom, and a text defined earlier would append a string that does not exist
// yet.
const std::string kRecordCost =
    " (what it named is then forgotten: snapshots that a cut-off run took stay among the service's backups outside "
    "the plan's local retention, and multipart uploads it left open keep their storage in the bucket until removed "
    "there)";
const std::string kRecordAdvice = "; remove it to let the plan run again" + kRecordCost;
const std::string kNewerRecordAdvice =
    "; let that version finish with it, or remove it to let this version run the plan" + kRecordCost;
// The prefix that a run puts before the fault of a record, with the colon and space that wrapping
// an error adds. It repeats the wording in plan_run.cc, whose constant is local to that file, so
// both have to change together.
const std::string kTakeOverStep =
    "the run stopped before its first service, taking over what an interrupted run opened: ";

// A hand-edited plan file makes its plan unusable, named with its file and
// what to do, while the list still shows every other plan.
TEST_F(PlanStore, HandEditedFilesMakeThePlanUnusableAndAreNamedInTheList) {
  ASSERT_TRUE(store.set(plan("nightly", {kService1})).result);
  ASSERT_TRUE(store.set(plan("other", {kService1})).result);
  // The bytes of a file that the store itself wrote. The cases are made from it, so they differ
  // from a sound file by one edit and keep its key order.
  const std::string good = readFile(store.path("nightly"));
  const std::string damaged = "backup plan nightly: plan file " + store.path("nightly") + " is damaged: ";
  auto edited = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
    auto v = nlohmann::ordered_json::parse(good);
    change(v);
    return v.dump(2);
  };
  nlohmann::ordered_json object = {{"service", kService1},        {"backupID", std::string(32, 'b')},
                                   {"key", prefix + "/vqx/x.vqxbak"}, {"sha256", std::string(64, 'c')},
                                   {"bytes", 10},                 {"verifiedAt", "2026-12-13T03:00:00Z"},
                                   {"destinationID", std::string(64, 'd')}};
  struct Case {
    // Either an edited copy of the good file or the good text with something behind it: the sound
    // object followed by a second, empty one is refused as trailing data, although each part
    // parses when taken alone.
    std::string text;
    const char* message;
  } cases[] = {
      {edited([](auto& v) { v["extra"] = 1; }), "invalid backup metadata"},
      {edited([](auto& v) { v["plan"]["destination"]["extra"] = 1; }), "invalid backup metadata"},
      {good + "{}", "trailing backup metadata"},
      {edited([](auto& v) { v["plan"]["name"] = "other"; }), "invalid backup plan history"},
      {edited([&](auto& v) {
         // Copies the sample object before breaking it, because the row after the next edits the
         // same sample. A size of 0 bytes is refused, since a sealed bundle is never empty.
         auto o = object;
         o["bytes"] = 0;
         v["objects"].push_back(o);
       }),
       "invalid backup history object"},
      {edited([&](auto& v) {
         auto o = object;
         o["extra"] = true;
         v["objects"].push_back(o);
       }),
       "invalid backup metadata"},
      {edited([](auto& v) {
         // The zero time is how an unset time is written, so a local copy that carries it has no
         // creation time and cannot take its place in the order that local retention needs.
         v["localCopies"].push_back(
             {{"service", kService1}, {"backupID", std::string(32, 'b')}, {"createdAt", "0001-01-01T00:00:00Z"}});
       }),
       "invalid local backup history"},
      {edited([&](auto& v) { v["plan"]["keyFile"] = root + "/key"; }),
       "use separate absolute credential and recovery-key files outside VQX_HOME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    writeFile(store.path("nightly"), c.text, 0600);
    // The same text is expected from read, list and run, so a user gets one explanation whichever
    // way the plan is reached.
    const std::string told = damaged + c.message + kPlanFileAdvice;
    auto st = store.read("nightly");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, told);
    auto list = store.list();
    // The list returns its error together with the plans that did read. Callers have to look at
    // both: a failed result does not mean that plans is empty.
    ASSERT_FALSE(list.result);
    EXPECT_EQ(list.result.error().message, told);
    ASSERT_EQ(list.plans.size(), 1u);
    EXPECT_EQ(list.plans[0].plan.name, "other");
    EXPECT_EQ(list.unreadable, std::vector<std::string>{"nightly"});
    auto run = store.run(bg, "nightly");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message, told);
    EXPECT_EQ(readFile(store.path("nightly")), c.text) << "the store never rewrites a file it cannot read";
  }
  // A file that cannot be read at all is named with its own reason.
  writeFile(store.path("nightly"), good, 0640);
  // A file that its group can read is refused for its permissions before its content counts. The
  // text therefore says that the file does not read, and it carries no advice to restore or remove
  // the file.
  EXPECT_EQ(store.read("nightly").error().message,
            "backup plan nightly: plan file " + store.path("nightly") + " does not read: " + std::string(kNotPrivateFile));
  writeFile(store.path("nightly"), good, 0600);
  ASSERT_TRUE(store.read("nightly"));
  ::unlink(store.path("nightly").c_str());
  // The target is a sound private file, so the refusal below can come from nothing but the
  // symbolic link standing in the plan file's place.
  writeFile(t.sub("elsewhere.json"), good, 0600);
  ASSERT_EQ(::symlink(t.sub("elsewhere.json").c_str(), store.path("nightly").c_str()), 0);
  EXPECT_FALSE(store.read("nightly"));
  ::unlink(store.path("nightly").c_str());
  // The error of a missing plan keeps its ENOENT, which lets a caller tell a plan that does not
  // exist from one whose file is damaged.
  EXPECT_TRUE(store.read("nightly").error().is(ENOENT));
  ::unlink(store.path("other").c_str());
  auto none = store.list();
  ASSERT_TRUE(none.result);
  EXPECT_TRUE(none.plans.empty());
}

// A plan file or record of opened work that does not read is named the same
// by everything that reads the plan: its status, the list of every plan
// (which still shows the others) and a run. The user learns the plan, the
// file, whether it is damaged or a newer version wrote it, and what to do.
TEST_F(PlanStore, AnUnreadablePlanIsNamedInItsStatusTheListAndItsRun) {
  ASSERT_TRUE(store.set(plan("good", {kService1})).result);
  ASSERT_TRUE(store.set(plan("marred", {kService1})).result);
  const std::string good = readFile(store.path("marred"));
  // Two kinds of newer file. With the unknown key the strict reader already stops at the key;
  // without it the file parses completely and the version rule refuses it. The detail differs, but
  // both texts must say that a newer version wrote the file.
  auto newer = [&](bool withNewKey) {
    auto v = nlohmann::ordered_json::parse(good);
    v["plan"]["schemaVersion"] = 2;
    if (withNewKey) v["plan"]["window"] = "03:00-05:00";
    return v.dump(2);
  };
  const std::string planFile = "backup plan marred: plan file " + store.path("marred");
  const std::string record = "backup plan marred: record of opened backup work " + store.openedPath("marred");
  struct Case {
    const char* what;
    bool inRecord;  // else in the plan file
    std::string text;
    std::string told;
  } cases[] = {
      {"truncated plan file", false, good.substr(0, good.size() / 2),
       planFile + " is damaged: invalid backup metadata" + kPlanFileAdvice},
      {"plan file of a newer schema", false, newer(true),
       planFile + " was written by a newer version of VQX (schema version 2): invalid backup metadata" +
           kNewerPlanFileAdvice},
      {"plan file of a newer schema with no new key", false, newer(false),
       planFile + " was written by a newer version of VQX (schema version 2): unsupported backup plan schema version" +
           kNewerPlanFileAdvice},
      {"truncated record", true, R"({"schemaVersion":1,"snapshots":[)",
       record + " is damaged: invalid backup metadata" + kRecordAdvice},
      {"record of a newer schema", true, R"({"schemaVersion":3,"snapshots":[],"uploads":[],"leases":[]})",
       record + " was written by a newer version of VQX (schema version 3): invalid backup metadata" +
           kNewerRecordAdvice},
  };
  auto names = [](const std::vector<PlanStatus>& plans) {
    std::vector<std::string> out;
    for (const auto& p : plans) out.push_back(p.plan.name);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts again from a sound plan file and no record. Without this a plan file damaged
    // by one row would hide the fault of the next, and a run that failed on a record would leave
    // its failure in the status.
    writeFile(store.path("marred"), good, 0600);
    ::unlink(store.openedPath("marred").c_str());
    if (c.inRecord) {
      // Written once in its sound form to create the directories around the record; the text of
      // the row then replaces the content.
      ASSERT_TRUE(writeOpened(store, "marred", Opened{1, {LocalCopy{kService1, std::string(32, 'a'), now}}, {}}));
      writeFile(store.openedPath("marred"), c.text, 0600);
    } else {
      writeFile(store.path("marred"), c.text, 0600);
    }

    auto status = store.inspect("marred");
    ASSERT_FALSE(status.result);
    EXPECT_EQ(status.result.error().message, c.told);
    // With a damaged record the plan file itself still reads, so its status is returned beside the
    // error. With a damaged plan file there is no status to return, and the name stays empty.
    EXPECT_EQ(status.status.plan.name, c.inRecord ? "marred" : "") << "the status beside a record's fault";

    auto list = store.list();
    ASSERT_FALSE(list.result);
    EXPECT_EQ(list.result.error().message, c.told);
    // A damaged record leaves its plan in the list, while a damaged plan file moves the name to
    // unreadable.
    std::vector<std::string> listed{"good"}, unreadable;
    (c.inRecord ? listed : unreadable).push_back("marred");
    EXPECT_EQ(names(list.plans), listed);
    EXPECT_EQ(list.unreadable, unreadable);

    exports.clear();
    auto run = store.run(bg, "marred");
    ASSERT_FALSE(run.result);
    // The run reads the plan file first and passes that error on unchanged. A record is opened
    // later, when the run has a status in which to record the failure, and so its error carries
    // the name of the step.
    EXPECT_EQ(run.result.error().message, c.inRecord ? kTakeOverStep + c.told : c.told);
    if (c.inRecord) {
      EXPECT_EQ(stored("marred").lastError, run.result.error().message);
    }
    EXPECT_TRUE(exports.empty());
    EXPECT_EQ(readFile(c.inRecord ? store.openedPath("marred") : store.path("marred")), c.text);
  }
}

// Checks the two limits on a plan file apart from each other: the number of objects in the
// history, and the size of the file in bytes.
TEST_F(PlanStore, HistoryLimits) {
  ASSERT_TRUE(store.set(plan("nightly", {kService1})).result);
  auto v = nlohmann::ordered_json::parse(readFile(store.path("nightly")));
  // As short as the rules allow, so 25,000 of them fit in 8 MiB.
  nlohmann::ordered_json o = {{"service", "s"},         {"backupID", std::string(32, 'b')},
                              {"key", "k"},             {"sha256", std::string(64, 'c')},
                              {"bytes", 1},                  {"verifiedAt", "2026-12-13T03:00:00Z"},
                              {"destinationID", std::string(64, 'd')}};
  // Written without indentation, such an object with its comma takes 277 bytes, so 25,000 of them
  // make about 6.9 million bytes, below the 8,388,608 of 8 MiB. Longer sample values could reach
  // the size limit first and hide the limit on the count.
  for (int i = 0; i < 25'000; ++i) v["objects"].push_back(o);
  writeFile(store.path("nightly"), v.dump(), 0600);
  auto full = store.read("nightly");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->objects.size(), 25'000u);
  v["objects"].push_back(o);
  writeFile(store.path("nightly"), v.dump(), 0600);
  const std::string damaged = "backup plan nightly: plan file " + store.path("nightly") + " is damaged: ";
  EXPECT_EQ(store.read("nightly").error().message, damaged + "invalid backup plan history" + kPlanFileAdvice);
  // Spaces behind the value are legal JSON, so they add nothing but size. The history still holds
  // one object too many, yet the size is what gets reported, which shows that it is checked before
  // the content.
  writeFile(store.path("nightly"), v.dump() + std::string(8 << 20, ' '), 0600);
  EXPECT_EQ(store.read("nightly").error().message, damaged + "backup metadata exceeds its limit" + kPlanFileAdvice);
}

// The second of three services fails each time. What the first one achieved must stay recorded,
// the third must not be tried, and the wait before the next attempt must grow.
TEST_F(PlanStore, SecondExportFailingRecordsWhatExistsAndPostponesTheRetry) {
  ASSERT_TRUE(store.set(plan("nightly", {kService1, kService2, kService3})).result);
  failExport = {kService2};
  std::vector<std::chrono::minutes> delays;
  for (int attempt = 1; attempt <= 7; ++attempt) {
    exports.clear();
    auto run = store.run(bg, "nightly");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message,
              std::string(kService2) + ": consistent snapshot failed: engine refused");
    EXPECT_EQ(exports, (std::vector<std::string>{kService1, kService2})) << "the third service is not attempted";
    auto st = stored("nightly");
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.failures, attempt);
    EXPECT_EQ(st.lastError, run.result.error().message);
    // The clock stands still within the loop, so the difference is exactly the delay that the run
    // chose for its count of failures.
    delays.push_back(std::chrono::duration_cast<std::chrono::minutes>(st.nextRetry - now));
    // The first service uploads and verifies one object in each attempt before the second one
    // fails, so after attempt 3 there are 3. Offsite retention lies behind the loop over the
    // services and is not reached.
    ASSERT_EQ(st.objects.size(), static_cast<std::size_t>(attempt));
    EXPECT_EQ(st.objects.back().service, kService1);
    // Every run tracked both snapshots, the failed export's too.
    ASSERT_EQ(st.localCopies.size(), static_cast<std::size_t>(2 * attempt));
    EXPECT_EQ(st.localCopies.back().service, kService2);
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::minutes>{15min, 30min, 60min, 120min, 240min, 360min, 360min}));
  EXPECT_TRUE(deletes().empty()) << "no retention after a failure";
  struct stat st {};
  // lstat looks at the name itself, so a link left in the directory's place would be noticed as
  // well, even one that leads nowhere.
  EXPECT_NE(::lstat(store.workDirectory("nightly").c_str(), &st), 0) << "the working directory is gone";

  // The first success resets the count and the retry.
  failExport.clear();
  // The retry is still hours away, since the seventh failure set it to 360 minutes. The run goes
  // ahead all the same: run() does not ask whether the plan is due, that is left to its caller.
  now += 1h;
  auto run = store.run(bg, "nightly");
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(run.status.failures, 0);
  EXPECT_EQ(run.status.nextRetry, TimePoint{});
  EXPECT_EQ(run.status.lastSuccess, now);
  EXPECT_TRUE(run.status.lastError.empty());
}

TEST_F(PlanStore, RetentionKeepsTheNewestUnderTheCurrentDestinationOnly) {
  auto p = plan("nightly", {kService1});
  p.keep = 2;
  p.localKeep = 2;
  ASSERT_TRUE(store.set(p).result);
  std::vector<std::pair<std::string, std::string>> pruned;
  std::set<std::string> decline;
  // Returning false means that the snapshot was not removed. The run then leaves it in localCopies
  // and goes on, while an error would end the retention and fail the run.
  store.prune = [&](const core::Context&, const std::string& service, const std::string& id) -> Result<bool> {
    pruned.push_back({service, id});
    return !decline.contains(id);
  };
  // Three daily runs with both counts at 2: the third makes one object and one snapshot too many,
  // which gives the single DELETE and the single prune call expected below.
  for (int i = 0; i < 3; ++i) {
    now += 24h;
    auto run = store.run(bg, "nightly");
    ASSERT_TRUE(run.result) << run.result.error().message;
  }
  auto st = stored("nightly");
  ASSERT_EQ(st.objects.size(), 2u);
  ASSERT_EQ(deletes().size(), 1u);
  EXPECT_EQ(st.localCopies.size(), 2u);
  ASSERT_EQ(pruned.size(), 1u);
  // A declined snapshot stays in the history and is offered again.
  decline.insert(st.localCopies.front().backupID);
  now += 24h;
  ASSERT_TRUE(store.run(bg, "nightly").result);
  // The fourth run has three copies and offers the oldest, which is declined, so three remain. The
  // fifth has four: the one that is third by age is pruned and the declined one is offered again,
  // so three remain once more and the declined copy was offered twice.
  EXPECT_EQ(stored("nightly").localCopies.size(), 3u);
  now += 24h;
  ASSERT_TRUE(store.run(bg, "nightly").result);
  EXPECT_EQ(stored("nightly").localCopies.size(), 3u);
  EXPECT_EQ(std::count_if(pruned.begin(), pruned.end(), [&](auto& x) { return decline.contains(x.second); }), 2);

  // Another key makes another destination: the old objects are never deleted.
  ::unlink(keyFile.c_str());
  ASSERT_TRUE(generateKey(keyFile));
  // The new key changes the destination's identity, so the runs below see none of the earlier
  // objects when they count. Three new objects with keep at 2 make exactly one more DELETE, and
  // the two old ones stay in the history, which gives four.
  std::size_t deletedBefore = deletes().size();
  for (int i = 0; i < 3; ++i) {
    now += 24h;
    ASSERT_TRUE(store.run(bg, "nightly").result);
  }
  st = stored("nightly");
  EXPECT_EQ(st.objects.size(), 4u) << "two under the old destination, two under the new";
  EXPECT_EQ(deletes().size(), deletedBefore + 1);
}

TEST_F(PlanStore, AClockThatMovedBackNeverDeletesTheNewCopy) {
  auto p = plan("nightly", {kService1});
  p.keep = 1;
  ASSERT_TRUE(store.set(p).result);
  // The first object is verified in June 2027 by a wrong clock, the second in December 2026. With
  // keep at 1, an order by time alone would delete the object that was just uploaded. The run puts
  // the objects it verified itself ahead of the others, so the one from 2027 goes.
  now = utc("2027-06-01T03:00:00Z");
  ASSERT_TRUE(store.run(bg, "nightly").result);
  std::string future = stored("nightly").objects.front().key;
  now = utc("2026-12-13T03:00:00Z");
  ASSERT_TRUE(store.run(bg, "nightly").result);
  auto st = stored("nightly");
  ASSERT_EQ(st.objects.size(), 1u);
  EXPECT_NE(st.objects.front().key, future) << "the object this run verified stays";
  // The run also replaced the success from 2027 with its own earlier time; the plan is due on the
  // next day and does not wait until the clock has caught up.
  EXPECT_TRUE(due(utc("2026-12-14T03:00:00Z"), st));
}

TEST_F(PlanStore, AForeignHistoryKeyStopsRetentionBeforeAnyDelete) {
  auto p = plan("nightly", {kService1});
  p.keep = 1;
  ASSERT_TRUE(store.set(p).result);
  ASSERT_TRUE(store.run(bg, "nightly").result);
  auto st = stored("nightly");
  // The key keeps its right ending with the backup identity but points into the directory of
  // another service. The stored service and destination are unchanged, so retention still selects
  // the entry, and the check of the key has to stop it.
  st.objects.front().key = prefix + "/vqx/" + st.plan.nameSpace + "/" + kService2 + "/20261213T030000Z-" +
                           st.objects.front().backupID + ".vqxbak";
  ASSERT_TRUE(store.save(st));
  now += 24h;
  auto run = store.run(bg, "nightly");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message, "retention history identity differs; no unrelated object was deleted");
  EXPECT_TRUE(deletes().empty());
  // The new object was saved to the history before retention began, so it is kept beside the
  // altered entry although the run counts as failed.
  EXPECT_EQ(stored("nightly").objects.size(), 2u);
  EXPECT_EQ(stored("nightly").failures, 1);
}

TEST_F(PlanStore, AnUnsavableResultIsReported) {
  ASSERT_TRUE(store.set(plan("nightly", {kService1})).result);
  std::string dir = root + "/backup-plans";
  // The directory loses its write permission just before the final save. The saves earlier in the
  // run have succeeded by then, so the last one alone fails, after the outcome is already known.
  store.step = [&](std::string_view step) {
    if (step == "finishing") ::chmod(dir.c_str(), 0500);
  };
  auto ok = store.run(bg, "nightly");
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(ok.result);
  EXPECT_EQ(ok.result.error().message,
            "backup result could not be saved; no unrecorded upload is eligible for automatic retention");
  EXPECT_EQ(ok.status.failures, 0) << "the status as the finaliser left it";
  // The last save that went through was made during the run, so the file shows a run in progress.
  // A later run or the recovery at start will treat it as interrupted.
  EXPECT_TRUE(stored("nightly").running) << "the file still says running";

  // The step hook is still installed, so this run cannot save its result either. Its own error has
  // to come first, with the failed save on a line of its own below, so that the cause is not lost.
  failExport = {kService1};
  auto failed = store.run(bg, "nightly");
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().message,
            std::string(kService1) +
                ": consistent snapshot failed: engine refused\nbackup result could not be saved; no unrecorded upload "
                "is eligible for automatic retention");
}

TEST_F(PlanStore, RecoverInterruptedClosesDeadRunsAndSkipsLiveOnes) {
  ASSERT_TRUE(store.set(plan("alpha", {kService1})).result);
  ASSERT_TRUE(store.set(plan("beta", {kService1})).result);
  for (const char* name : {"alpha", "beta"}) {
    auto st = stored(name);
    // Stands for a run whose process died: the file says running while no process holds the plan's
    // lock. The lock is what tells a dead run from a live one, and beta is given a holder further
    // down for that purpose.
    st.running = true;
    st.failures = 2;
    ASSERT_TRUE(store.save(st));
  }
  ASSERT_TRUE(core::ensurePrivateDirectory(store.workDirectory("alpha") + "/" + kService1 + "/portable", {}));
  auto held = store.lock("beta");
  ASSERT_TRUE(held);
  // A plan that is busy counts as no failure, so the whole recovery succeeds even though beta was
  // passed over.
  ASSERT_TRUE(store.recoverInterrupted());
  auto alpha = stored("alpha");
  EXPECT_FALSE(alpha.running);
  EXPECT_EQ(alpha.failures, 3);
  EXPECT_EQ(alpha.lastError, kInterruptedNotice);
  // The interruption raises the count from 2 to 3, and the third failure waits 60 minutes.
  EXPECT_EQ(alpha.nextRetry, now + 60min);
  struct stat st {};
  EXPECT_NE(::lstat(store.workDirectory("alpha").c_str(), &st), 0);
  auto beta = stored("beta");
  EXPECT_TRUE(beta.running) << "a plan whose lock is busy is left alone";
  EXPECT_EQ(beta.failures, 2);
  // A run that finds the file still marked running notes it while it runs.
  EXPECT_EQ(store.run(bg, "beta").result.error().message, kPlanBusy);
  held->reset();
  std::string noted;
  store.step = [&](std::string_view step) {
    // Has to be read in the middle of the run. The notice is saved before the step named running,
    // and the success at the end clears lastError again.
    if (step == "running") noted = stored("beta").lastError;
  };
  ASSERT_TRUE(store.run(bg, "beta").result);
  EXPECT_EQ(noted, "The previous backup attempt was interrupted; all previously verified copies were retained.");
}

// Storage faults during a run: the run fails with the S3 client's message
// under the service's name, the retry moves, nothing is recorded as
// verified and nothing is deleted.
TEST_F(PlanStore, StorageFaultsFailTheRunAndDeleteNothing) {
  auto p = plan("nightly", {kService1});
  p.keep = 1;
  ASSERT_TRUE(store.set(p).result);
  // Leaves one verified object with keep at 1. A failing run that wrongly recorded its upload
  // would then have an older object to delete, which the check on deletes() would show.
  ASSERT_TRUE(store.run(bg, "nightly").result);
  // Three faulty answers in a row use up the client's attempts, so the fault reaches the run. An
  // empty contains matches any message, which leaves that row with the check of the service name
  // at the front. The clock row shifts the peer by 1,200,000 milliseconds, which is 20 minutes.
  struct Case {
    const char* what;
    nlohmann::json fault;
    long long clockOffset;
    const char* contains;
  } cases[] = {
      {"503 past the retries", {{"action", "status"}, {"status", 503}, {"count", 3}, {"method", "PUT"}}, 0, "503"},
      {"429 past the retries", {{"action", "status"}, {"status", 429}, {"count", 3}, {"method", "PUT"}}, 0, "429"},
      {"read-back mismatch", {{"action", "readback"}, {"value", "change"}, {"index", 7}, {"method", "GET"}, {"count", 3}},
       0, ""},
      {"clock skew", nullptr, 20 * 60 * 1000, "clock"},
  };
  int failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sharedPeer().reset();
    if (!c.fault.is_null()) sharedPeer().fault(c.fault);
    sharedPeer().setClockOffset(c.clockOffset);
    auto before = stored("nightly");
    now += 1h;
    auto run = store.run(bg, "nightly");
    // Put back before the first ASSERT, which would leave the test at once and keep the shared
    // peer on the wrong time.
    sharedPeer().setClockOffset(0);
    ASSERT_FALSE(run.result);
    ++failures;
    const std::string& message = run.result.error().message;
    EXPECT_TRUE(core::hasPrefix(message, std::string(kService1) + ": ")) << message;
    EXPECT_NE(message.find(c.contains), std::string::npos) << message;
    auto after = stored("nightly");
    EXPECT_EQ(after.failures, failures);
    // The earlier success left the count at 0, so the rows continue one series of failures with
    // waits of 15, 30, 60 and 120 minutes.
    EXPECT_EQ(after.nextRetry, now + retryDelay(failures));
    EXPECT_EQ(after.objects.size(), before.objects.size());
    // The snapshot is exported and recorded before the upload starts, so it is there even though
    // nothing was verified.
    EXPECT_EQ(after.localCopies.size(), before.localCopies.size() + 1);
    EXPECT_TRUE(deletes().empty());
  }
}

// The upload follows the sealing: a part refused while the bundle is still
// being sealed stops the sealing, and the run reports the refusal (not the
// cut-short encryption), records nothing, leaves no multipart upload open
// and no working directory. A sound run's object opens to what was exported.
TEST_F(PlanStore, UploadFollowsTheSealingAndItsFailureStopsIt) {
  // The initialiser copies the present factory into the new one. Naming store.makeClient inside
  // the body would call the new function from itself without end. The part size of 5 MiB is the
  // least that S3 allows for a part that is not the last, so the bundle below is sent in several
  // parts.
  store.makeClient = [inner = store.makeClient](const Destination& d, const Credentials& c) -> Result<S3> {
    auto s3 = inner(d, c);
    if (s3) s3->partSize = 5 << 20;
    return s3;
  };
  store.exportHook = [&](const core::Context&, const std::string&, const std::string& dest, const SnapshotNaming&) {
    EXPECT_TRUE(core::makePrivateDirectory(dest));
    writeFile(dest + "/bundle.json", "{}", 0600);
    // The two files make 24 MiB. The first alone is larger than a part, so a part can be on its
    // way while the second file still waits to be sealed, which is the overlap under test.
    writeFile(dest + "/data-1", pattern(8 << 20, 1), 0600);
    writeFile(dest + "/data-2", pattern(16 << 20, 2), 0600);
    return Exported{core::randomHex(16), {}};
  };
  // An abort shows in the peer's log as a DELETE whose query starts with uploadId. Seeing it
  // proves that the upload side has not just been refused but has also cleaned up.
  auto refusedPart = [] {
    for (const auto& e : sharedPeer().log())
      if (e["method"] == "DELETE" && e["query"].get<std::string>().starts_with("uploadId")) return true;
    return false;
  };
  ASSERT_TRUE(store.set(plan("big", {kService1})).result);
  sharedPeer().fault({{"action", "status"}, {"status", 403}, {"count", 1}, {"method", "PUT"}, {"query", "partNumber"}});
  std::vector<std::string> steps;
  store.step = [&](std::string_view step) {
    steps.emplace_back(step);
    // Sealing the second file waits until the first part was refused and
    // the upload aborted: the rest of the bundle is then never needed.
    if (step == "sealing" && std::count(steps.begin(), steps.end(), "sealing") == 3) {
      // Without this wait the sealing could be finished before the refusal arrived, and the test
      // would pass without an upload failure ever cutting a seal short.
      EXPECT_TRUE(waitUntil(refusedPart, 60s));
    }
  };
  auto run = store.run(bg, "big");
  ASSERT_FALSE(run.result);
  // The seal ended as cancelled here. sealAndPut replaces that result when the upload failed
  // first, and so the run goes on to report the error of the upload.
  EXPECT_EQ(run.result.error().message,
            std::string(kService1) + ": " + kRejected403 + " (S3 error ServiceUnavailable)");
  EXPECT_TRUE(stored("big").objects.empty());
  ASSERT_TRUE(sharedPeer().settle());
  EXPECT_TRUE(sharedPeer().openUploads().empty());
  struct stat st {};
  EXPECT_NE(::lstat(store.workDirectory("big").c_str(), &st), 0);

  store.step = [](std::string_view) {};
  // The fault was good for one request and is used up, so the same plan now succeeds with the same
  // settings.
  auto again = store.run(bg, "big");
  ASSERT_TRUE(again.result) << again.result.error().message;
  ASSERT_EQ(again.status.objects.size(), 1u);
  std::string out = t.sub("big-out");
  ASSERT_TRUE(store.download(bg, "big", again.status.objects.front().key, out));
  EXPECT_EQ(readFile(out + "/data-2"), pattern(16 << 20, 2));
}

// A run killed with SIGKILL at each point where its process may die: the
// next start closes it as interrupted, every object the history lists is in
// the bucket and opens, no snapshot the history names is gone, the working
// directory goes, and the next run succeeds.
TEST_F(PlanStore, KilledRunsLoseNothingThatWasRecorded) {
  // One file on disk stands for each local snapshot. The files outlive a killed child process, so
  // the parent can see which snapshots really existed and which were pruned.
  std::string snapshots = t.sub("snapshots");
  ASSERT_TRUE(core::makePrivateDirectory(snapshots));
  store.exportHook = [&](const core::Context&, const std::string& service, const std::string& dest,
                         const SnapshotNaming& naming) {
    auto out = fakeExport(service, dest, naming);
    if (!out.backupID.empty()) writeFile(snapshots + "/" + out.backupID, service, 0600);
    return out;
  };
  store.prune = [&](const core::Context&, const std::string&, const std::string& id) -> Result<bool> {
    ::unlink((snapshots + "/" + id).c_str());
    return true;
  };
  // Step names as the run reports them, in the order in which they are first reached. A name that
  // no longer occurs in the run fails its row, because the child would then end normally.
  const char* points[] = {"running", "client", "local-copy", "sealing", "sealed", "object",
                          "service-done", "retention-delete", "retention-saved", "prune", "pruned", "finishing"};
  int plan = 0;
  for (const char* point : points) {
    SCOPED_TRACE(point);
    std::string name = "kill-" + std::to_string(plan++);
    auto p = this->plan(name, {kService1, kService2});
    p.keep = 1;
    p.localKeep = 1;
    ASSERT_TRUE(store.set(p).result);
    // A complete first run gives the second one something to retire. With both counts at 1, the
    // second run reaches the deletion of objects and the pruning of snapshots, where several of
    // the points lie.
    ASSERT_TRUE(store.run(bg, name).result) << "earlier verified objects to retain";
    auto before = stored(name);

    // The child works on copies of the store and the fixture, so its step hook does not touch the
    // parent. SIGKILL lets no destructor run: the working directory and the running mark stay
    // behind as after a real crash.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      store.step = [point](std::string_view step) {
        if (step == point) ::kill(::getpid(), SIGKILL);
      };
      store.run(bg, name);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the point was reached";

    auto killed = stored(name);
    // True for the first point as well as for the last: the mark is saved before the step named
    // running and is taken back by the save that follows the step named finishing.
    EXPECT_TRUE(killed.running);
    ASSERT_TRUE(store.recoverInterrupted());
    auto closed = stored(name);
    EXPECT_FALSE(closed.running);
    EXPECT_EQ(closed.failures, before.failures + 1);
    EXPECT_EQ(closed.lastError, kInterruptedNotice);
    struct stat st {};
    EXPECT_NE(::lstat(store.workDirectory(name).c_str(), &st), 0);
    // Deleting a snapshot comes before dropping it from the history, but no kill point lies
    // between the two, so each entry must still have its file here.
    for (const auto& c : closed.localCopies)
      EXPECT_TRUE(std::filesystem::exists(snapshots + "/" + c.backupID)) << c.backupID;
    int n = 0;
    for (const auto& o : closed.objects) {
      std::string out = t.sub(name + "-" + std::to_string(n++));
      auto got = store.download(bg, name, o.key, out);
      EXPECT_TRUE(got) << o.key << ": " << got.error().message;
    }
    auto next = store.run(bg, name);
    EXPECT_TRUE(next.result) << next.result.error().message;
    // One object for each of the two services, since keep is 1 and the next run completes its
    // retention.
    EXPECT_EQ(next.status.objects.size(), 2u);
  }
}

// What a killed run or download had opened is taken over or removed by
// the next daemon start (recoverInterrupted, then abortOpenedUploads) or the
// next run: no multipart upload stays open, a snapshot whose export was cut
// off joins the history (and so its retention), and no download working
// directory stays beside its destination.
TEST_F(PlanStore, KilledRunsAndDownloadsLeaveNothingBehind) {
  std::string snapshots = t.sub("snapshots");
  ASSERT_TRUE(core::makePrivateDirectory(snapshots));
  store.makeClient = [inner = store.makeClient](const Destination& d, const Credentials& c) -> Result<S3> {
    auto s3 = inner(d, c);
    if (s3) s3->partSize = 5 << 20;
    return s3;
  };
  // Empty in the parent, where dieAt therefore does nothing. The child sets it after the fork, in
  // its own copy.
  std::string killAt;
  auto dieAt = [&](std::string_view point) {
    if (point == killAt) ::kill(::getpid(), SIGKILL);
  };
  // Names the snapshot, makes it, then exports a bundle of several parts.
  store.exportHook = [&](const core::Context&, const std::string& service, const std::string& dest,
                         const SnapshotNaming& naming) -> Exported {
    std::string id = core::randomHex(16);
    // The identity is recorded before the snapshot is made. A process killed at the point named
    // exporting has a snapshot that no history lists yet, and the record of opened work is what
    // leads to it.
    if (auto s = naming(id); !s) return {"", s};
    writeFile(snapshots + "/" + id, service, 0600);
    dieAt("exporting");
    EXPECT_TRUE(core::makePrivateDirectory(dest));
    writeFile(dest + "/bundle.json", "{}", 0600);
    // Twelve MiB with parts of 5 MiB need three parts. The seed comes from the identity, so
    // bundles of different runs can differ in content.
    writeFile(dest + "/data", pattern(12 << 20, static_cast<int>(id[0])), 0600);
    return {id, {}};
  };
  store.prune = [&](const core::Context&, const std::string&, const std::string& id) -> Result<bool> {
    ::unlink((snapshots + "/" + id).c_str());
    return true;
  };
  // The two halves of a daemon's start. The first works on local files and moves named snapshots
  // into the history; the second needs the storage, since it aborts the uploads that the records
  // still hold.
  auto daemonStart = [&] {
    ASSERT_TRUE(store.recoverInterrupted());
    ASSERT_TRUE(store.abortOpenedUploads(bg));
  };
  auto nextRun = [&](const std::string& name) {
    now += 1min;
    auto run = store.run(bg, name);
    ASSERT_TRUE(run.result) << run.result.error().message;
  };
  struct Case {
    const char* point;  // a step of the run, or of the export hook above
    bool byStart;       // taken over at the daemon's start, else by the next run
  } cases[] = {
      {"upload-opened", true}, {"upload-opened", false}, {"exporting", true},
      {"exporting", false},    {"snapshot-named", true},
  };
  int plan = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.byStart ? " then a start" : " then a run"));
    std::string name = "left-" + std::to_string(plan++);
    auto p = this->plan(name, {kService1});
    p.keep = 1;
    p.localKeep = 1;
    ASSERT_TRUE(store.set(p).result);
    sharedPeer().reset();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      killAt = c.point;
      store.step = dieAt;
      store.run(bg, name);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the point was reached";
    ASSERT_TRUE(sharedPeer().settle());
    // Of the points in this table, upload-opened is the one that lies after the start of a
    // multipart upload; a run killed during its export has not contacted the storage for an upload
    // yet.
    EXPECT_EQ(!sharedPeer().openUploads().empty(), std::string(c.point) == "upload-opened");
    if (c.byStart) daemonStart();
    else nextRun(name);
    ASSERT_TRUE(sharedPeer().settle());
    EXPECT_TRUE(sharedPeer().openUploads().empty()) << "the killed run's multipart upload was aborted";
    // Every snapshot the killed run made is in the history, so retention
    // reaches it; one named but never made goes as soon as it is due.
    auto history = stored(name).localCopies;
    for (const auto& e : fs::directory_iterator(snapshots)) {
      std::string id = e.path().filename();
      EXPECT_TRUE(std::any_of(history.begin(), history.end(), [&](const LocalCopy& l) { return l.backupID == id; }))
          << id;
    }
    // Two further runs bring newer snapshots, so with localKeep at 1 whatever the killed run left
    // is offered for pruning. An identity that was named but never made has no file to remove; the
    // hook still returns true, and the entry leaves the history.
    nextRun(name);
    nextRun(name);
    EXPECT_EQ(stored(name).localCopies.size(), 1u) << "local retention reached every copy";
    EXPECT_FALSE(fs::exists(store.openedPath(name)));
    // The directory is shared by the rows, and the search above expects its files in the history
    // of the current plan. Files from an earlier plan would fail it.
    for (const auto& e : fs::directory_iterator(snapshots)) fs::remove(e.path());
  }

  // A download killed while the object streams in: its working directory
  // beside the destination goes at the daemon's next start.
  ASSERT_TRUE(store.set(this->plan("fetch", {kService1})).result);
  nextRun("fetch");
  std::string object = stored("fetch").objects.front().key;
  std::string parent = t.sub("restores");
  ASSERT_TRUE(core::makePrivateDirectory(parent));
  sharedPeer().reset();
  // Holding the GET stops the download in the middle for as long as needed, so the kill lands at a
  // known point and does not depend on timing.
  sharedPeer().fault({{"action", "hold"}, {"method", "GET"}});
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)store.download(bg, "fetch", object, parent + "/restored");
    ::_exit(3);
  }
  // The answer is kept and checked after the kill, the wait and the release. Asserting here would
  // leave the child running and the peer still holding its request.
  bool held = waitUntil([] { return !sharedPeer().held().empty(); }, 60s);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  sharedPeer().release();
  ASSERT_TRUE(held);
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(parent)) n += core::hasPrefix(e.path().filename().string(), ".vqx-");
    return n;
  };
  // The daemon's start finds this directory although it lies outside the data root, next to a
  // destination of the user's choice. The check on downloadsDirectory() below shows that the
  // store's own notes about downloads are cleared too.
  EXPECT_EQ(leftovers(), 1) << "the cut download left its working directory";
  daemonStart();
  EXPECT_EQ(leftovers(), 0);
  EXPECT_TRUE(fs::is_empty(store.downloadsDirectory()));
}

// Runs that keep failing after their snapshot was taken do not pile up full
// local snapshots until the next success: beyond the plan's local count,
// those no verified object was made from go after each failure.
TEST_F(PlanStore, FailingRunsKeepTheLocalCountOfUnverifiedSnapshots) {
  std::set<std::string> pruned;
  store.prune = [&](const core::Context&, const std::string&, const std::string& id) -> Result<bool> {
    pruned.insert(id);
    return true;
  };
  auto p = plan("failing", {kService1});
  // With one copy to keep, each failed run should leave two: the newest snapshot and the one
  // behind the verified object. The first failure prunes nothing, as both are protected; from the
  // second on, the failed snapshot of the run before goes, so the count of pruned copies equals i.
  p.localKeep = 1;
  ASSERT_TRUE(store.set(p).result);
  ASSERT_TRUE(store.run(bg, "failing").result);
  std::string verified = stored("failing").localCopies.front().backupID;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    sharedPeer().reset();
    sharedPeer().fault({{"action", "status"}, {"status", 403}, {"count", 10}, {"method", "PUT"}});
    now += 1h;
    ASSERT_FALSE(store.run(bg, "failing").result);
    auto copies = stored("failing").localCopies;
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies.front().backupID, verified) << "the copy behind the verified object stays until a success";
    EXPECT_EQ(pruned.size(), static_cast<std::size_t>(i));
    EXPECT_FALSE(pruned.contains(verified));
  }
  sharedPeer().reset();
  now += 1h;
  ASSERT_TRUE(store.run(bg, "failing").result);
  // A successful run applies the local count without exceptions. The verified copy is no longer
  // the newest, so it goes now together with the last failed snapshot.
  EXPECT_EQ(stored("failing").localCopies.size(), 1u);
  EXPECT_TRUE(pruned.contains(verified));
}

// A record of opened work that does not read back fails each run of its
// plan before anything is exported, recorded in the status with the file
// named, and stays as it was: what it names is not known. Once it is
// removed the plan runs again.
TEST_F(PlanStore, ADamagedRecordOfOpenedWorkFailsItsRunsUntilRemoved) {
  const std::string damaged = " is damaged: invalid backup metadata" + kRecordAdvice;
  struct Case {
    const char* what;
    std::string text;
    std::string told;  // what follows the record's path in the error
  } cases[] = {
      {"not JSON", "{\"schemaVersion\":1,", damaged},
      {"an undefined key", R"({"schemaVersion":1,"snapshots":[],"uploads":[],"extra":1})", damaged},
      {"another schema", R"({"schemaVersion":2,"snapshots":[],"uploads":[]})",
       " was written by a newer version of VQX (schema version 2): invalid backup metadata" + kNewerRecordAdvice},
      {"an invalid backup id",
       R"({"schemaVersion":1,"snapshots":[{"service":"db","backupID":"x","createdAt":"2026-12-13T03:00:00Z"}],"uploads":[]})",
       damaged},
      {"an upload without its id", R"({"schemaVersion":1,"snapshots":[],"uploads":[{"key":"plans/a","uploadId":""}]})",
       damaged},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "damaged-" + std::to_string(n++);
    ASSERT_TRUE(store.set(plan(name, {kService1})).result);
    // The record's directories as a run makes them, then the damaged text.
    Opened opened;
    opened.snapshots.push_back(LocalCopy{kService1, std::string(32, 'a'), now});
    ASSERT_TRUE(writeOpened(store, name, opened));
    const std::string path = store.openedPath(name);
    writeFile(path, c.text, 0600);
    exports.clear();
    // Runs twice to show that the first failure changed nothing about the record: the second fails
    // with the same text and raises the count to 2.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      now += 1h;
      auto run = store.run(bg, name);
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().message,
                kTakeOverStep + "backup plan " + name + ": record of opened backup work " + path + c.told);
      auto st = stored(name);
      EXPECT_FALSE(st.running);
      EXPECT_EQ(st.failures, attempt);
      EXPECT_EQ(st.lastError, run.result.error().message);
      // The sound record written first named a snapshot. It must not appear in the history,
      // because the run takes nothing from a record that does not read.
      EXPECT_TRUE(st.localCopies.empty());
    }
    EXPECT_TRUE(exports.empty()) << "nothing was exported";
    EXPECT_EQ(readFile(path), c.text);
    // Does what the advice in the error tells the user, and the run after it has to succeed
    // without any other repair.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    now += 1h;
    auto run = store.run(bg, name);
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(stored(name).failures, 0);
  }
}

// A damaged record of opened work of one plan, whether it sorts before or
// after the plan whose run was killed, holds back nothing at the daemon's
// start: the killed run is closed and its multipart upload aborted, a cut
// download's working directory goes, and the damaged plan is named in what
// both steps report. Its record stays as it was; a run of its own that was
// cut off is closed with the record named. A plan file that is damaged or
// that a newer version wrote is named the same way and holds back nothing
// either.
TEST_F(PlanStore, ADamagedRecordOfOpenedWorkHoldsBackNoOtherPlanAtStart) {
  store.makeClient = [inner = store.makeClient](const Destination& d, const Credentials& c) -> Result<S3> {
    auto s3 = inner(d, c);
    if (s3) s3->partSize = 5 << 20;
    return s3;
  };
  // A bundle of several parts, so that its upload is a multipart one.
  store.exportHook = [&](const core::Context&, const std::string&, const std::string& dest,
                         const SnapshotNaming&) -> Exported {
    std::string id = core::randomHex(16);
    EXPECT_TRUE(core::makePrivateDirectory(dest));
    writeFile(dest + "/bundle.json", "{}", 0600);
    writeFile(dest + "/data", pattern(12 << 20, static_cast<int>(id[0])), 0600);
    return {id, {}};
  };
  // Runs body in a child process and kills it once ready() holds, unless
  // the child killed itself first.
  auto killedChild = [&](const std::function<void()>& body,
                         const std::function<bool()>& ready) -> ::testing::AssertionResult {
    // Serves two kinds of test: a child that the parent kills when ready() holds, and a child that
    // kills itself at a step. In both cases the child must have ended by SIGKILL, since that is
    // what makes its leftovers those of a crash.
    pid_t child = ::fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork failed";
    if (child == 0) {
      body();
      ::_exit(3);
    }
    int status = 0;
    bool ended = false;
    bool reached = waitUntil(
        [&] {
          if (ready()) return true;
          // Also notices a child that ended by itself. This call collects its exit status, so
          // ended must keep the code below from signalling or waiting for a process number that
          // may already belong to another process.
          ended = ::waitpid(child, &status, WNOHANG) == child;
          return ended;
        },
        60s);
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    // reached has to be tested beside the signal: after a timeout the child was killed as well and
    // would look like a success.
    if (!reached || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
      return ::testing::AssertionFailure() << "the child ended before the point was reached";
    return ::testing::AssertionSuccess();
  };
  const std::string damagedRecord = " is damaged: invalid backup metadata" + kRecordAdvice;
  const std::string newerRecord =
      " was written by a newer version of VQX (schema version 2): invalid backup metadata" + kNewerRecordAdvice;
  struct Case {
    const char* what;
    // The names lie on either side of big in the alphabet. A recovery that stopped at the first
    // fault would pass with one of them and fail with the other.
    std::string damagedName;  // sorts before or after "big"
    std::string text;
    bool damagedRunning;  // the damaged plan's own run was cut off too
    std::string told;  // what follows the file's path in the error
    bool planFile = false;  // the text replaces the plan's own file instead
  } cases[] = {
      {"truncated, before", "a0", R"({"schemaVersion":1,"snapshots":[)", false, damagedRecord},
      {"truncated, after", "z0", R"({"schemaVersion":1,"snapshots":[)", true, damagedRecord},
      {"newer schema, before", "a0", R"({"schemaVersion":2,"snapshots":[],"uploads":[]})", true, newerRecord},
      {"newer schema, after", "z0", R"({"schemaVersion":2,"snapshots":[],"uploads":[]})", false, newerRecord},
      {"truncated plan file", "a0", R"({"plan":{"schemaVersion":1,)", false,
       " is damaged: invalid backup metadata" + kPlanFileAdvice, true},
      {"plan file of a newer schema", "z0", R"({"plan":{"schemaVersion":2,"window":"03:00-05:00"}})", false,
       " was written by a newer version of VQX (schema version 2): invalid backup metadata" + kNewerPlanFileAdvice,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new data root for each row, so the damaged files of earlier rows are not found and the
    // expected error names a single plan.
    store.root = t.sub("data-" + std::to_string(n++));
    store.step = [](std::string_view) {};
    sharedPeer().reset();
    ASSERT_TRUE(store.set(plan("big", {kService1})).result);
    auto first = store.run(bg, "big");
    ASSERT_TRUE(first.result) << first.result.error().message;
    const std::string object = first.status.objects.front().key;
    // The uploads of this row's big alone: an earlier row's may be open.
    const std::string bigObjects = "/vqx/" + first.status.plan.nameSpace + "/";
    auto bigUploads = [&] {
      int open = 0;
      for (const auto& u : sharedPeer().openUploads()) open += u["key"].get<std::string>().find(bigObjects) != std::string::npos;
      return open;
    };

    ASSERT_TRUE(store.set(plan(c.damagedName, {kService1})).result);
    if (c.damagedRunning) {
      // Marks the damaged plan as cut off while its files are still sound, because save() and
      // read() work on the plan file that a later line may replace.
      auto st = stored(c.damagedName);
      st.running = true;
      ASSERT_TRUE(store.save(st));
    }
    if (!c.planFile) {
      ASSERT_TRUE(writeOpened(store, c.damagedName, Opened{1, {LocalCopy{kService1, std::string(32, 'a'), now}}, {}}));
    }
    const std::string damagedPath = c.planFile ? store.path(c.damagedName) : store.openedPath(c.damagedName);
    writeFile(damagedPath, c.text, 0600);
    const std::string damage = "backup plan " + c.damagedName + ": " +
                               (c.planFile ? "plan file " : "record of opened backup work ") + damagedPath + c.told;

    // A download cut off while the object streams in.
    std::string parent = store.root + "-restores";
    ASSERT_TRUE(core::makePrivateDirectory(parent));
    sharedPeer().fault({{"action", "hold"}, {"method", "GET"}});
    ASSERT_TRUE(killedChild([&] { (void)store.download(bg, "big", object, parent + "/restored"); },
                            [] { return !sharedPeer().held().empty(); }));
    // Ends the hold before the next run of big, which has requests of its own to the same peer; a
    // fault that held another GET would stop that run before it was done.
    sharedPeer().release();
    sharedPeer().reset();
    auto leftovers = [&] {
      int found = 0;
      for (const auto& e : fs::directory_iterator(parent))
        found += core::hasPrefix(e.path().filename().string(), ".vqx-download-");
      return found;
    };
    ASSERT_EQ(leftovers(), 1);

    // A run of big killed once its multipart upload is open.
    ASSERT_TRUE(killedChild(
        [&] {
          store.step = [](std::string_view step) {
            if (step == "upload-opened") ::kill(::getpid(), SIGKILL);
          };
          store.run(bg, "big");
        },
        [] { return false; }));
    ASSERT_TRUE(sharedPeer().settle());
    ASSERT_EQ(bigUploads(), 1);
    ASSERT_TRUE(stored("big").running);

    auto recovered = store.recoverInterrupted();
    ASSERT_FALSE(recovered);
    // The whole message is the fault of the one damaged plan, so big was recovered without an
    // error although the call as a whole reports a failure.
    EXPECT_EQ(recovered.error().message, damage);
    auto aborted = store.abortOpenedUploads(bg);
    // A plan file alone holds no upload to abort.
    if (c.planFile) {
      // Uploads are looked up in the record before the plan file is read. The plan has no record
      // in these rows, so the call finds nothing to abort and does not meet the damaged file.
      EXPECT_TRUE(aborted) << aborted.error().message;
    } else {
      ASSERT_FALSE(aborted);
      EXPECT_EQ(aborted.error().message, damage);
    }

    auto big = stored("big");
    EXPECT_FALSE(big.running);
    EXPECT_EQ(big.failures, 1);
    EXPECT_EQ(big.lastError, kInterruptedNotice);
    ASSERT_TRUE(sharedPeer().settle());
    EXPECT_EQ(bigUploads(), 0) << "big's multipart upload was aborted";
    EXPECT_EQ(leftovers(), 0) << "the cut download's working directory went";

    EXPECT_EQ(readFile(damagedPath), c.text) << "the damaged file stays for inspection";
    // The remaining checks read the damaged plan's status, which is not possible when the plan
    // file itself is the damaged one.
    if (c.planFile) continue;
    auto damaged = stored(c.damagedName);
    EXPECT_FALSE(damaged.running);
    // A run that was cut off is closed even though its record does not read: one failure is
    // counted, and the notice is followed by the fault on a second line. A plan that was not
    // running is reported but its status is left untouched.
    EXPECT_EQ(damaged.failures, c.damagedRunning ? 1 : 0);
    EXPECT_EQ(damaged.lastError, c.damagedRunning ? std::string(kInterruptedNotice) + "\n" + damage : "");
    EXPECT_TRUE(damaged.localCopies.empty()) << "nothing of the damaged record was taken over";
  }
}

// Takes an object back in two ways: through the plan that made it, and by recover(), which is
// given the destination and the secret files directly and needs no plan. Both refuse a destination
// inside the data root or one that already exists.
TEST_F(PlanStore, DownloadAndRecoverBringAnObjectBack) {
  ASSERT_TRUE(store.set(plan("nightly", {kService1})).result);
  ASSERT_TRUE(store.run(bg, "nightly").result);
  std::string object = stored("nightly").objects.front().key;
  auto listed = store.remoteList(bg, "nightly", false);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().key, object);

  std::string out = t.sub("restored");
  auto got = store.download(bg, "nightly", object, out);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(readFile(out + "/bundle.json"), std::string("{\"serviceID\":\"") + kService1 + "\"}");
  EXPECT_EQ(store.download(bg, "nightly", object, root + "/inside").error().message,
            "choose a new portable recovery directory outside VQX_HOME");
  EXPECT_EQ(store.download(bg, "nightly", object, out).error().message, "recovery destination already exists");

  Destination d{sharedPeer().endpoint(), "us-east-1", "backups", prefix};
  // A killed recovery's leftover beside the destination goes first.
  ASSERT_TRUE(core::makePrivateDirectory(t.sub(".vqx-recover-0011223344556677")));
  std::string again = t.sub("again");
  // The arguments repeat what the plan held, so this shows that the object, its key file and
  // access to the bucket are enough when the plan itself is lost.
  auto recovered = recover(bg, root, credentials, keyFile, d, object, again, store.makeClient);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_TRUE(std::filesystem::exists(again + "/data"));
  for (const auto& e : std::filesystem::directory_iterator(t.path()))
    EXPECT_FALSE(core::hasPrefix(e.path().filename().string(), ".vqx-")) << e.path();
  // The credentials file is passed a second time in place of the key file, so the rule that both
  // must be separate files refuses the call.
  EXPECT_EQ(recover(bg, root, credentials, credentials, d, object, t.sub("x"), store.makeClient).error().message,
            "recovery files must use separate absolute paths outside VQX_HOME");
  EXPECT_EQ(recover(bg, root, credentials, keyFile, d, object, root + "/x", store.makeClient).error().message,
            "recovery files must use separate absolute paths outside VQX_HOME");
  // The count of requests before the refused call. An equal count afterwards shows that the
  // destination was checked before the peer was asked for anything.
  auto sent = sharedPeer().log().size();
  EXPECT_EQ(recover(bg, root, credentials, keyFile, d, object, again, store.makeClient).error().message,
            "recovery destination already exists");
  EXPECT_EQ(sharedPeer().log().size(), sent) << "refused before anything was downloaded";
  std::string other = t.sub("other.key");
  ASSERT_TRUE(generateKey(other));
  EXPECT_EQ(recover(bg, root, credentials, other, d, object, t.sub("wrong"), store.makeClient).error().message,
            "encrypted backup authentication failed; check the recovery key and object integrity");
  // A key that does not fit must leave no directory under the final name, since a user could take
  // a partial or empty one for a recovered backup.
  EXPECT_FALSE(std::filesystem::exists(t.sub("wrong")));
}

}  // namespace
}  // namespace vqx::backupplan
