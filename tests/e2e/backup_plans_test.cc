// Backup plans end to end: a service manager in this process (its clock and
// its S3 client maker are the test's: the maker trusts the S3 peer), the
// built vqx as its client, a real Redis from the kit, the S3 peer as the
// storage. `backup recover` runs in the vqx process with the peer's
// certificate added to the system roots through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/backupplan/plans.h"
#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/transactions.h"
#include "internal/control/protocol.h"
#include "internal/core/context.h"
#include "internal/core/process.h"
#include "internal/core/rfc3339.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/s3_peer.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/vqx_run.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Polls every 10 ms until the condition holds or the limit, stretched by allowFor, runs out. The
// check after the loop counts a condition that came true during the last sleep, and gives a zero
// limit one try.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + vqx::testing::allowFor(limit); std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Reads the file as raw bytes. A file that cannot be opened reads as an empty string and raises no
// error, so a comparison against a missing file shows up as a difference in content.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// All cases share one data root, manager, Redis and S3 peer through the static members, and the
// plans one case stores are still there for the next. The order of definition therefore matters:
// AnUnreadablePlanIsNamedByStatusListAndRun expects the "nightly" plan that SetRunInspectAndRetain
// made, and the scheduler case has to disable the plans of earlier cases. A case run alone through
// a filter can fail for that reason.
class BackupPlans : public ::testing::Test {
 protected:
  // Builds the shared world in order of need: the servers, the files that hold their credentials
  // and certificate, the manager with its options, the thread that runs it, and last the commands
  // that need it to answer. A failed ASSERT returns from here at once and leaves the later members
  // unset, which is why the teardown tests some of them for null.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    root_ = dir_->sub("data");
    peer_ = new S3Peer;
    server_ = new DownloadServer(DownloadServer::Options{.root = kitDir()});
    credentials_ = dir_->sub("s3.json");
    // The mode is part of the setup: a run that finds this file at 0644 is refused, as
    // SetRunInspectAndRetain shows near its end.
    writeFile(credentials_,
              json{{"accessKeyId", peer_->options().accessKeyId}, {"secretAccessKey", peer_->options().secret}}.dump(),
              0600);
    // The system's roots plus the peer's certificate, for the vqx process.
    bundle_ = dir_->sub("roots.pem");
    // SSL_CERT_FILE takes the place of the default bundle, so the system's roots have to be in
    // this file too. The newline between the parts keeps the PEM header on a line of its own even
    // if the system's file does not end in one.
    writeFile(bundle_, slurp("/etc/ssl/certs/ca-certificates.crt") + "\n" + peer_->certificatePem(), 0644);

    // The options are set before the thread below calls run, so nothing reads them while they
    // change.
    manager_ = control::Manager::create(root_);
    manager_->options().catalog.baseURL = server_->origin();
    // The lambda goes through clock_ at each call and keeps no copy, so a case can swap the clock
    // of a manager that is already running.
    manager_->options().now = [] { return clock_(); };
    // The cases run the scheduler's passes themselves, under clocks they set;
    // the manager's own pass every minute would run due plans beside them.
    manager_->options().backupPlanInterval = std::chrono::hours(24);
    std::string pem = peer_->certificatePem();
    // Starts from the ordinary newS3, so whatever it refuses is still refused and its error is
    // handed on unchanged. Only the trust roots differ, and the client is built anew from the
    // changed options. The certificate is captured by value, so the maker does not reach back into
    // peer_.
    manager_->options().makeS3 = [pem](const backupplan::Destination& d, const backupplan::Credentials& c) {
      auto s3 = backupplan::newS3(d, c);
      if (!s3) return s3;
      http::Options o = s3->client.options();
      o.trustRoots = pem;
      s3->client = http::Client(o);
      return s3;
    };
    // The cancel function is copied to the heap because the teardown, a different function, has to
    // call it. The context is captured by value in the thread's lambda and so outlives this scope.
    auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
    cancel_ = new core::CancelFunc(cancel);
    thread_ = new std::thread([ctx] {
      auto st = manager_->run(ctx);
      EXPECT_TRUE(st) << st.error().message;
    });
    // The thread gives no sign of being ready, so the client itself is the probe: once `daemon
    // status` exits with 0, the commands below have a manager to talk to.
    ASSERT_TRUE(waitFor([] { return vqx({"daemon", "status"}).code == 0; }));
    redisPort_ = freePort();
    auto added = vqx({"service", "add", "redis", "--version", "7.0.14", "--port", std::to_string(redisPort_), "--json"},
                     180s);
    ASSERT_EQ(added.code, 0) << added.err;
    // The ID is kept because the snapshot directories, the object keys and the stored plans use it
    // where the command line takes the name "redis".
    redisID_ = json::parse(added.out)["data"]["id"];
    ASSERT_EQ(vqx({"service", "start", "redis"}, 120s).code, 0);
    // This value is the proof of the whole round trip: SetRunInspectAndRetain reads it back from a
    // service imported from a downloaded object.
    ASSERT_EQ(redisCli({"SET", "greeting", "kept offsite"}), "OK\n");
    auto key = vqx({"backup", "key", dir_->sub("recovery.key")});
    ASSERT_EQ(key.code, 0) << key.err;
    keyFile_ = dir_->sub("recovery.key");
  }
  // The order is the reverse of use. Cancelling lets run return, and the join must come before the
  // thread object is deleted, since destroying a joinable thread ends the process. Only then may
  // the manager go, because the thread was using it, then the servers it talked to, and last the
  // directory that holds everyone's files.
  static void TearDownTestSuite() {
    if (cancel_) (*cancel_)();
    if (thread_) thread_->join();
    delete thread_;
    delete cancel_;
    manager_.reset();
    delete server_;
    delete peer_;
    delete dir_;
  }

  // Runs the built binary with VQX_HOME choosing the data root. Passing another root gives a
  // command that sees neither this suite's manager nor its plans, which the invocation and
  // recovery checks rely on.
  static VqxOutcome vqx(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 120s,
                        const std::string& root = root_) {
    auto env = baseEnvironment();
    env.push_back("VQX_HOME=" + root);
    env.push_back("SSL_CERT_FILE=" + bundle_);
    return runVqx(args, env, "", timeout);
  }
  // Talks to the manager without the command line in between, so the manager's own checks are
  // reached. A keep of 0 shows the difference: the client answers "--keep must be between 1 and
  // 365", the manager "retain between 1 and 365 verified offsite copies per service".
  static control::Response request(const std::string& command, const control::Arguments& arguments) {
    auto r = control::sendContext(core::Context::background(), root_, "test", command, arguments);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : control::Response{};
  }
  // Fetches the password of the named service on each call, so the port and the name must belong
  // to the same service. The password travels in REDISCLI_AUTH, not in the arguments. The result
  // is redis-cli's output with its line end, which is why callers compare with "OK\n".
  static std::string redisCli(std::vector<std::string> command, int port = redisPort_,
                              const std::string& name = "redis") {
    auto env = vqx({"service", "env", name, "--json"});
    std::vector<std::string> argv{"/usr/bin/redis-cli", "-p", std::to_string(port), "--no-auth-warning"};
    argv.insert(argv.end(), command.begin(), command.end());
    core::SpawnOptions o;
    o.argv = argv;
    o.env = {"REDISCLI_AUTH=" + json::parse(env.out)["data"]["password"].get<std::string>()};
    auto r = core::run(o, {.timeout = allowFor(20s)});
    EXPECT_TRUE(r);
    return r ? r->out : "";
  }
  // Leaves out --at, --keep and --local-keep, so a plan made from these arguments gets the
  // defaults 03:00, 7 and 2. The scheduler case depends on that 03:00.
  static std::vector<std::string> setArgs(const std::string& name, const std::string& prefix) {
    return {"backup",   "set",       name,           "--services",         "redis",  "--endpoint",
            peer_->endpoint(), "--bucket", "backups", "--prefix", prefix, "--credentials-file",
            credentials_, "--key-file", keyFile_};
  }
  // Returns the "data" part of the reply. A failed command is recorded as a test failure and gives
  // a null value, so the caller's own checks then fail as well.
  static json status(const std::string& name) {
    auto r = vqx({"backup", "status", name, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? json::parse(r.out)["data"] : json();
  }
  // Lists the snapshot IDs kept locally for the shared Redis, those made by plans and those made
  // by hand alike. They are sorted because directory iteration has no fixed order; no directory
  // yet means an empty list.
  static std::vector<std::string> snapshots() {
    std::vector<std::string> out;
    std::string dir = root_ + "/backups/" + redisID_;
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A plan of a service that is no longer registered, stored directly: its
  // runs fail at the snapshot, whatever the daemon does with them.
  static backupplan::PlanStatus planOfNoService(const std::string& name, bool enabled, const std::string& prefix) {
    backupplan::PlanStatus st;
    st.plan.name = name;
    // A fresh namespace for each plan keeps the object keys of plans that share a prefix apart.
    st.plan.nameSpace = core::randomHex(16);
    // The value has the form of a real service ID, 32 hexadecimal digits, so the plan reads as
    // valid and the failure comes only when a run looks the service up.
    st.plan.services = {"ffffffffffffffffffffffffffffffff"};
    st.plan.atUTC = "00:00";
    st.plan.keep = 1;
    st.plan.localKeep = 1;
    st.plan.enabled = enabled;
    st.plan.destination = {peer_->endpoint(), "auto", "backups", prefix};
    st.plan.credentialsFile = credentials_;
    st.plan.keyFile = keyFile_;
    return st;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string root_, credentials_, keyFile_, bundle_, redisID_, daemonRoot_;
  static inline S3Peer* peer_ = nullptr;
  static inline DownloadServer* server_ = nullptr;
  static inline std::unique_ptr<control::Manager> manager_;
  static inline core::CancelFunc* cancel_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int redisPort_ = 0;
  // Read by the manager through its now option. A case that replaces it must put the system clock
  // back, or the cases after it run at the wrong time.
  static inline std::function<backupplan::TimePoint()> clock_ = [] { return std::chrono::system_clock::now(); };
  // Everything the commands printed, searched for secrets at the end.
  static inline std::string printed_;
};

// Each row expects one exact message about the form of the command, so paths such as /c and /k
// need not exist. "/tmp/../key" is absolute but not clean and is refused just like a relative
// path.
TEST_F(BackupPlans, BadInvocationsFailBeforeTheDataRootIsTouched) {
  std::string fresh = dir_->sub("untouched");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"backup"}, "invalid backup command; run vqx --help"},
      {{"backup", "list", "x"}, "invalid backup command; run vqx --help"},
      {{"backup", "set", "p", "--services", "redis"}, "backup set requires --endpoint"},
      {{"backup", "set", "p", "--services", "a,,b", "--endpoint", "https://s3.test", "--bucket", "bkt", "--prefix",
        "p", "--credentials-file", "/c", "--key-file", "/k"},
       "--services accepts comma-separated service names or IDs"},
      {{"backup", "run", "p", "--keep", "3"}, "--keep is not valid for this backup command"},
      {{"backup", "key", "relative/key"}, "use vqx backup key /absolute/new/key"},
      {{"backup", "key", "/tmp/../key"}, "use vqx backup key /absolute/new/key"},
      {{"backup", "download", "p", "obj", "rel/dir"},
       "backup download destination must be a clean absolute path to a new directory"},
      {{"backup", "set", "p", "--services", "a", "--endpoint", "https://s3.test", "--bucket", "bkt", "--prefix", "p",
        "--credentials-file", "c.json", "--key-file", "/k"},
       "--credentials-file requires a clean absolute path"},
      {{"backup", "set", "p", "--services", "a", "--endpoint", "https://s3.test", "--bucket", "bkt", "--prefix", "p",
        "--credentials-file", "/c", "--key-file", "/k", "--at", "24:00"},
       "--at requires HH:MM in UTC"},
      {{"backup", "set", "p", "--services", "a", "--endpoint", "https://s3.test", "--bucket", "bkt", "--prefix", "p",
        "--credentials-file", "/c", "--key-file", "/k", "--keep", "0"},
       "--keep must be between 1 and 365"},
      {{"backup", "set", "p", "--services", "a", "--endpoint", "https://s3.test", "--bucket", "bkt", "--prefix", "p",
        "--credentials-file", "/c", "--key-file", "/k", "--local-keep", "366"},
       "--local-keep must be between 1 and 365"},
      {{"backup", "set", "p", "--services", "a", "--endpoint", "http://s3.test", "--bucket", "bkt", "--prefix", "p",
        "--credentials-file", "/c", "--key-file", "/k"},
       "S3 endpoint must be an HTTPS origin without credentials, a path, query or fragment"},
      {{"backup", "recover", "obj", "/new/dir", "--endpoint", "https://s3.test", "--prefix", "p", "--credentials-file",
        "/c", "--key-file", "/k"},
       "backup recover requires --bucket"},
  };
  for (const auto& c : cases) {
    // No manager serves this root, so the refusal has to come from the client process itself.
    auto r = vqx(c.args, 30s, fresh);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_EQ(r.err, "vqx: " + c.message + "\n");
  }
  // Checked once after the loop, because a single row that created the directory would leave it
  // behind to be found here.
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(BackupPlans, SetRunInspectAndRetain) {
  // The random part keeps this case's objects apart from those of other cases in the same bucket,
  // so the counts below hold.
  std::string prefix = "team/" + core::randomHex(4);
  auto set = vqx(setArgs("nightly", prefix));
  ASSERT_EQ(set.code, 0) << set.err;
  printed_ += set.out;
  // None of these values was given to `backup set`, so they are the defaults. The service was
  // given by name and must be stored by its ID, so that renaming it cannot point the plan
  // elsewhere.
  auto st = status("nightly");
  EXPECT_EQ(st["plan"]["keep"], 7);
  EXPECT_EQ(st["plan"]["localKeep"], 2);
  EXPECT_EQ(st["plan"]["atUTC"], "03:00");
  EXPECT_EQ(st["plan"]["destination"]["region"], "auto");
  EXPECT_EQ(st["plan"]["services"], json::array({redisID_}));

  // Refusals by direct requests store nothing.
  std::string before = slurp(root_ + "/backup-plans/nightly.json");
  // A complete set of arguments that would be accepted. Each refusal below changes one of them, so
  // its message can only come from that change.
  control::Arguments base = {{"name", "nightly"},           {"services", "redis"},  {"endpoint", peer_->endpoint()},
                             {"bucket", "backups"},          {"prefix", prefix},     {"credentials-file", credentials_},
                             {"key-file", keyFile_}};
  std::string inside = root_ + "/inside.key";
  // A well-formed key of 64 hexadecimal digits in a private file: only its place inside the data
  // root is wrong. The short key below is the opposite, well placed but only four digits long.
  writeFile(inside, std::string(64, 'a') + "\n", 0600);
  std::string shortKey = dir_->sub("short.key");
  writeFile(shortKey, "abcd\n", 0600);
  // The data flag says whether the reply carries data beside the error. In these rows an unknown
  // service and a keep that is no number come without it, the other refusals with it.
  struct Refusal {
    control::Arguments change;
    std::string message;
    bool data;
  } refusals[] = {
      {{{"services", "x"}}, "service \"x\" was not found uniquely", false},
      {{{"keep", "abc"}}, "keep must be a number from 1 to 365", false},
      {{{"keep", "0"}}, "retain between 1 and 365 verified offsite copies per service", true},
      {{{"key-file", inside}}, "use separate absolute credential and recovery-key files outside VQX_HOME", true},
      {{{"key-file", credentials_}}, "use separate absolute credential and recovery-key files outside VQX_HOME", true},
      {{{"key-file", shortKey}}, "backup recovery key must contain exactly 64 hexadecimal characters", true},
  };
  for (const auto& r : refusals) {
    auto args = base;
    for (const auto& [k, v] : r.change) args[k] = v;
    auto response = request("backup-plans.set", args);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.message, r.message);
    EXPECT_EQ(response.data != nullptr, r.data) << r.message;
  }
  // Compared byte for byte with the copy taken before the loop, so even a rewrite with changed
  // times or layout would be noticed.
  EXPECT_EQ(slurp(root_ + "/backup-plans/nightly.json"), before);
  EXPECT_EQ(request("backup-plans.frobnicate", {}).message, "unknown backup plan operation");

  // A snapshot of the service's own (no marker) must outlive retention.
  auto manual = vqx({"service", "backup", "redis", "--json"});
  ASSERT_EQ(manual.code, 0) << manual.err;
  std::string manualID = json::parse(manual.out)["data"]["id"];

  // Setting a plan that already exists changes it in place; the limits are lowered so that a few
  // runs are enough to pass them.
  auto keep2 = setArgs("nightly", prefix);
  keep2.insert(keep2.end(), {"--keep", "2", "--local-keep", "2"});
  ASSERT_EQ(vqx(keep2).code, 0);
  // Three runs against limits of 2 force both kinds of retention to act. Offsite, 3 objects less
  // the oldest leave 2; locally, 3 marked snapshots less one leave 2, and with the manual one the
  // directory holds 3.
  for (int i = 0; i < 3; ++i) {
    auto run = vqx({"backup", "run", "nightly", "--json"}, 300s);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    printed_ += run.out;
  }
  st = status("nightly");
  ASSERT_EQ(st["objects"].size(), 2u);
  EXPECT_EQ(st["verifiedObjectCount"], 2);
  EXPECT_EQ(st["failures"], 0);
  std::string ns = st["plan"]["namespace"];
  for (const auto& o : st["objects"]) {
    std::string key = o["key"];
    std::string head = prefix + "/vqx/" + ns + "/" + redisID_ + "/";
    ASSERT_TRUE(core::hasPrefix(key, head)) << key;
    // The 127 is the fixed part of the key: "/vqx/" is 5, the namespace 32, a slash 1, the service
    // ID 32 and another slash 1, which makes 71 up to the end of head. Then come 16 characters,
    // "-" with 1, the backup ID with 32 and ".vqxbak" with 7, another 56. The 16 characters are
    // skipped by the next check, which compares only what follows them.
    EXPECT_EQ(key.size(), prefix.size() + 127) << key;
    EXPECT_EQ(key.substr(head.size() + 16), "-" + o["backupID"].get<std::string>() + ".vqxbak");
  }
  ASSERT_EQ(st["localCopies"].size(), 2u);
  auto kept = snapshots();
  EXPECT_EQ(kept.size(), 3u) << "two marked snapshots and the manual one";
  EXPECT_TRUE(std::find(kept.begin(), kept.end(), manualID) != kept.end());
  for (const auto& c : st["localCopies"]) {
    // The marker is what separates a plan's snapshot from a manual one; pruning leaves a snapshot
    // without it alone.
    std::string marker = root_ + "/backups/" + redisID_ + "/" + c["backupID"].get<std::string>() + "/scheduled.json";
    EXPECT_TRUE(fs::exists(marker)) << marker;
  }
  // A finished run must leave no work directory behind.
  EXPECT_FALSE(fs::exists(root_ + "/backup-plans/.vqx-work/nightly"));

  // A second plan on the same prefix: listing by namespace, or all of them.
  ASSERT_EQ(vqx(setArgs("weekly", prefix)).code, 0);
  // One run of the second plan adds one object under its own namespace. The plain listing for
  // nightly therefore stays at 2, while the listing over all namespaces gives 2 + 1 = 3.
  ASSERT_EQ(vqx({"backup", "run", "weekly"}, 300s).code, 0);
  auto own = vqx({"backup", "remote-list", "nightly", "--json"});
  ASSERT_EQ(own.code, 0) << own.err;
  EXPECT_EQ(json::parse(own.out)["data"].size(), 2u);
  auto all = vqx({"backup", "remote-list", "nightly", "--all-namespaces", "--json"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(json::parse(all.out)["data"].size(), 3u);
  // Sent directly, the text "true" does not widen the listing: the reply still holds nightly's own
  // 2 objects, not 3.
  auto onlyTrue = request("backup-plans.remote-list", {{"name", "nightly"}, {"all-namespaces", "true"}});
  ASSERT_TRUE(onlyTrue.data);
  EXPECT_EQ(onlyTrue.data->size(), 2u);

  // Download, then import as a new service whose data equals the original.
  std::string object = st["objects"][1]["key"];
  // Only the name is chosen here. The download needs a directory that does not exist yet and makes
  // it itself.
  std::string portable = dir_->sub("downloaded");
  auto got = vqx({"backup", "download", "nightly", object, portable, "--json"}, 300s);
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)["data"], (json{{"containsCredentials", true}, {"path", portable}}));
  auto port = freePort();
  auto imported = vqx({"service", "backup-import", portable, "--name", "restored", "--port", std::to_string(port)},
                      300s);
  ASSERT_EQ(imported.code, 0) << imported.err;
  ASSERT_EQ(vqx({"service", "start", "restored"}, 120s).code, 0);
  // The restored service is asked on its own port and with its own password, so the answer cannot
  // come from the original Redis.
  EXPECT_EQ(redisCli({"GET", "greeting"}, port, "restored"), "kept offsite\n");
  ASSERT_EQ(vqx({"service", "stop", "restored"}, 120s).code, 0);

  // Recovery without any plan, in the command-line process, into a place
  // outside a data root that has no plans at all.
  std::string recovered = dir_->sub("recovered");
  // The root given here holds no plan, so everything recovery needs has to be in the arguments:
  // where the object lies, its key, the credentials and the recovery key. This is the situation
  // after the data root has been lost.
  auto rec = vqx({"backup", "recover", object, recovered, "--endpoint", peer_->endpoint(), "--bucket", "backups",
                  "--prefix", prefix, "--credentials-file", credentials_, "--key-file", keyFile_},
                 300s, dir_->sub("other-root"));
  ASSERT_EQ(rec.code, 0) << rec.err;
  printed_ += rec.out;
  // Without --json the reply is the bare object, not wrapped in "data" as in the download above.
  EXPECT_EQ(json::parse(rec.out), (json{{"authenticated", true},
                                        {"containsCredentials", true},
                                        {"next", "vqx service backup-import this-directory --name restored"},
                                        {"path", recovered}}));
  EXPECT_TRUE(fs::exists(recovered + "/bundle.json"));
  // The command line makes its data root as for every command; recovery
  // itself writes nothing there.
  EXPECT_TRUE(!fs::exists(dir_->sub("other-root")) || fs::is_empty(dir_->sub("other-root")));
  // The same destination again, this time through the manager. It now exists, so recovery refuses
  // rather than writing into it, and the reply still names the path.
  auto direct = request("backup-plans.recover", {{"credentials-file", credentials_},
                                                 {"key-file", keyFile_},
                                                 {"endpoint", peer_->endpoint()},
                                                 {"bucket", "backups"},
                                                 {"prefix", prefix},
                                                 {"object", object},
                                                 {"destination", recovered}});
  EXPECT_FALSE(direct.ok);
  EXPECT_EQ(direct.message, "recovery destination already exists");
  ASSERT_TRUE(direct.data);
  // Going through text gives the test's own json type, which keeps object keys sorted, so the
  // order of the fields in the reply does not matter.
  EXPECT_EQ(json::parse(direct.data->dump()), (json{{"path", recovered}, {"containsCredentials", true}}));

  // A failed run prints the recorded status, then the error.
  ASSERT_EQ(::chmod(credentials_.c_str(), 0644), 0);
  auto failed = vqx({"backup", "run", "nightly"}, 300s);
  // The mode is put back before the result is checked, so a failed check cannot leave later cases
  // with a credentials file that is refused.
  ASSERT_EQ(::chmod(credentials_.c_str(), 0600), 0);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "vqx: backup secret and state files must be private, owned regular files without hardlinks\n");
  auto printedStatus = json::parse(failed.out);
  // The runs before this one succeeded and left the count at 0, so a single failure makes it 1.
  EXPECT_EQ(printedStatus["failures"], 1);
  EXPECT_EQ(printedStatus["lastError"], "backup secret and state files must be private, owned regular files without hardlinks");
}

TEST_F(BackupPlans, OutputShowsTheNewestTwentyOfALongHistory) {
  std::string prefix = "long/" + core::randomHex(4);
  ASSERT_EQ(vqx(setArgs("long", prefix)).code, 0);
  std::string file = root_ + "/backup-plans/long.json";
  // The history is written straight into the plan file, which stands in for thirty real runs. Each
  // entry's bytes field is its position, 1 to 30, so an entry in the output tells where it stood.
  auto stored = json::parse(slurp(file));
  for (int i = 0; i < 30; ++i)
    stored["objects"].push_back({{"service", redisID_},
                                 {"backupID", core::randomHex(16)},
                                 {"key", prefix + "/vqx/k" + std::to_string(i) + ".vqxbak"},
                                 {"sha256", std::string(64, 'a')},
                                 {"bytes", i + 1},
                                 {"verifiedAt", "2026-12-13T03:00:00Z"},
                                 {"destinationID", std::string(64, 'b')}});
  writeFile(file, stored.dump(2), 0600);
  auto st = status("long");
  EXPECT_EQ(st["verifiedObjectCount"], 30);
  ASSERT_EQ(st["objects"].size(), 20u);
  // Of the entries 1 to 30 the last twenty are 11 to 30, so the first one shown has 11 bytes. The
  // count above still says 30: only the output is shortened, not the history.
  EXPECT_EQ(st["objects"][0]["bytes"], 11) << "the newest twenty by history order";
  EXPECT_EQ(json::parse(slurp(file))["objects"].size(), 30u);
  auto list = vqx({"backup", "list", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(slurp(file), stored.dump(2)) << "the file never changes";
  // One unreadable plan makes the whole list fail.
  writeFile(root_ + "/backup-plans/broken.json", "{}", 0600);
  // The broken file is removed right after this, since it would make every later `backup list`
  // fail too.
  auto broken = vqx({"backup", "list"});
  EXPECT_EQ(broken.code, 1);
  ::unlink((root_ + "/backup-plans/broken.json").c_str());
}

// What a plan file or a record of opened work that does not read costs to
// remove, as the user is told.
const std::string kPlanFileCost =
    " (its settings and its record of verified copies go; the offsite objects and local snapshots it made stay, and "
    "vqx backup recover still reads the offsite ones)";
const std::string kRecordCost =
    " (what it named is then forgotten: snapshots that a cut-off run took stay among the service's backups outside "
    "the plan's local retention, and multipart uploads it left open keep their storage in the bucket until removed "
    "there)";

// A plan file or record of opened work that does not read: status, list and
// run each name the plan, the file, whether it is damaged or a newer
// version wrote it, and what to do; the list still shows the other plans.
TEST_F(BackupPlans, AnUnreadablePlanIsNamedByStatusListAndRun) {
  ASSERT_EQ(vqx(setArgs("marred", "marred/" + core::randomHex(4))).code, 0);
  const std::string file = root_ + "/backup-plans/marred.json";
  const std::string work = root_ + "/backup-plans/.vqx-work";
  const std::string record = work + "/.opened/marred.json";
  // The healthy text is the starting point of each row and is written back at the end.
  const std::string good = slurp(file);
  // Still valid JSON, with a higher schema version and a field this version does not know. The
  // message must blame the version, not damage.
  auto newer = json::parse(good);
  newer["plan"]["schemaVersion"] = 2;
  newer["plan"]["window"] = "03:00-05:00";
  const std::string inFile = "backup plan marred: plan file " + file;
  const std::string inRecord = "backup plan marred: record of opened backup work " + record;
  // Only `backup run` puts this in front of the message, and only for a bad record: the plan
  // itself reads, so the run begins and stops at the takeover.
  const std::string step = "the run stopped before its first service, taking over what an interrupted run opened: ";
  struct Case {
    const char* what;
    bool inRecord;  // else in the plan file
    std::string text;
    std::string told;
  } cases[] = {
      {"truncated plan file", false, good.substr(0, good.size() / 2),
       inFile + " is damaged: invalid backup metadata; restore it from a backup of the data root, or remove it to "
                "drop the plan" + kPlanFileCost},
      {"plan file of a newer schema", false, newer.dump(2),
       inFile + " was written by a newer version of VQX (schema version 2): invalid backup metadata; use the plan "
                "with that version, or remove the file to drop the plan" + kPlanFileCost},
      {"truncated record", true, R"({"schemaVersion":1,"snapshots":[)",
       inRecord + " is damaged: invalid backup metadata; remove it to let the plan run again" + kRecordCost},
      {"record of a newer schema", true, R"({"schemaVersion":2,"snapshots":[],"uploads":[],"leases":[]})",
       inRecord + " was written by a newer version of VQX (schema version 2): invalid backup metadata; let that "
                  "version finish with it, or remove it to let this version run the plan" + kRecordCost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are reset first, so each row has exactly one fault and nothing carries over from
    // the row before.
    writeFile(file, good, 0600);
    ::unlink(record.c_str());
    if (c.inRecord) {
      // The results are ignored because the directories may be there already, from an earlier run
      // or an earlier row.
      for (const auto& dir : {work, work + "/.opened"}) ::mkdir(dir.c_str(), 0700);
      writeFile(record, c.text, 0600);
    } else {
      writeFile(file, c.text, 0600);
    }

    auto shown = vqx({"backup", "status", "marred"});
    EXPECT_EQ(shown.code, 1);
    EXPECT_EQ(shown.err, "vqx: " + c.told + "\n");
    // With a bad record the plan file still reads, so its status is printed on standard output
    // beside the error.
    if (c.inRecord) {
      EXPECT_EQ(json::parse(shown.out)["plan"]["name"], "marred") << "the status beside the fault";
    }

    auto listed = vqx({"backup", "list", "--json"});
    EXPECT_EQ(listed.code, 1);
    auto reply = json::parse(listed.out);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["message"], c.told);
    std::vector<std::string> names;
    // The reply reports failure and still carries the plans that could be read. The marred plan is
    // among them only when the fault lies in its record, since a plan file that does not read has
    // nothing to show.
    for (const auto& st : reply["data"]) names.push_back(st["plan"]["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "nightly"), names.end()) << "the other plans are still listed";
    EXPECT_EQ(std::find(names.begin(), names.end(), "marred") != names.end(), c.inRecord);

    auto run = vqx({"backup", "run", "marred"});
    EXPECT_EQ(run.code, 1);
    // A bad plan file ends the command before a run starts, so the message stands alone. With a
    // bad record the run had started, so the longer text is also stored as the plan's lastError.
    const std::string ran = c.inRecord ? step + c.told : c.told;
    EXPECT_EQ(run.err, "vqx: " + ran + "\n");
    if (c.inRecord) {
      EXPECT_EQ(json::parse(run.out)["lastError"], ran);
    }
    // None of the three commands may repair, replace or delete the file; that choice is left to
    // the user.
    EXPECT_EQ(slurp(c.inRecord ? record : file), c.text) << "the file stays as it was";
  }
  writeFile(file, good, 0600);
  ::unlink(record.c_str());
  // Off the schedule, as the later cases expect of every plan but theirs.
  EXPECT_EQ(vqx({"backup", "disable", "marred"}).code, 0);
}

TEST_F(BackupPlans, SchedulerRunsDuePlansOneAfterAnotherAndReportsFailures) {
  std::string prefix = "sched/" + core::randomHex(4);
  ASSERT_EQ(vqx(setArgs("sched-a", prefix)).code, 0);
  ASSERT_EQ(vqx(setArgs("sched-b", prefix)).code, 0);
  auto failing = setArgs("sched-c", prefix);
  ASSERT_EQ(vqx(failing).code, 0);
  // Only these three are due: every other plan has succeeded today already
  // or is moved off the schedule.
  for (const char* other : {"nightly", "weekly", "long"}) vqx({"backup", "disable", other});
  // At 23:59 every plan at 03:00 that has not succeeded today is due.
  auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  auto start = std::chrono::system_clock::now();
  // The clock starts at 23:59 and moves at a thousandth of real speed: a run of 20 seconds
  // advances it by 20 ms, and midnight is 60,000 real seconds away. It must not stand still
  // either, because the comparison of lastSuccess and startedAt below needs times that move on.
  clock_ = [day, start] { return day + 23h + 59min + (std::chrono::system_clock::now() - start) / 1000; };
  // The third plan's service disappears from the registry: its run fails.
  auto file = root_ + "/backup-plans/sched-c.json";
  // The stored file is edited because `backup set` would not accept a service it cannot find.
  auto c = json::parse(slurp(file));
  c["plan"]["services"] = json::array({"ffffffffffffffffffffffffffffffff"});
  writeFile(file, c.dump(2), 0600);

  ::testing::internal::CaptureStderr();
  // Runs on this thread and returns when the pass is over. The manager lives in this process, so
  // its log lines land in the captured standard error.
  manager_->backupPlanPass(core::Context::background());
  std::string log = ::testing::internal::GetCapturedStderr();
  clock_ = [] { return std::chrono::system_clock::now(); };
  EXPECT_NE(log.find("Scheduled backup failed: sched-c Use vqx backup status sched-c for details.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("sched-a Use"), std::string::npos) << log;
  auto a = status("sched-a"), b = status("sched-b");
  ASSERT_EQ(a["failures"], 0) << a.dump();
  ASSERT_EQ(b["failures"], 0) << b.dump();
  // Both times come from the slowed clock. If the two runs overlapped, the second would have
  // started before the first one's success was recorded.
  EXPECT_LE(*core::parseRFC3339(a["lastSuccess"].get<std::string>()),
            *core::parseRFC3339(b["startedAt"].get<std::string>()))
      << "the second plan starts after the first has finished";
  auto cStatus = status("sched-c");
  EXPECT_EQ(cStatus["lastError"],
            "ffffffffffffffffffffffffffffffff: consistent snapshot failed: the configured service registration no "
            "longer exists; update the backup plan explicitly");
}

// The prune hook deletes only what automation provably made and nothing
// that an update or an open transaction still needs.
TEST_F(BackupPlans, PruningRefusesEverySnapshotItCannotProveSafe) {
  auto bg = core::Context::background();
  // Folds the three outcomes into one text: "true" when the snapshot is gone, "false" when it was
  // kept without an error, and otherwise the error message.
  auto pruned = [&](const std::string& service, const std::string& backupID) -> std::string {
    auto r = manager_->pruneScheduledBackup(bg, service, backupID);
    return r ? (*r ? "true" : "false") : r.error().message;
  };
  std::string area = root_ + "/backup-plans/.vqx-work/probe";
  // The probe directory lies in the plan work area because the export accepts no destination
  // elsewhere, as the second export below shows. It is cleared first so that the export finds
  // nothing in it.
  fs::remove_all(area);
  ASSERT_TRUE(core::makePrivateDirectory(area));
  auto exported = manager_->exportScheduledBackup(bg, redisID_, area + "/portable");
  ASSERT_TRUE(exported.result) << exported.result.error().message;
  std::string id = exported.backupID;
  std::string snapshot = root_ + "/backups/" + redisID_ + "/" + id;
  std::string marker = snapshot + "/scheduled.json";
  ASSERT_TRUE(fs::exists(area + "/portable/bundle.json"));
  fs::remove_all(area);
  // The export hook refuses any destination outside the plan work area.
  auto outside = manager_->exportScheduledBackup(bg, redisID_, dir_->sub("elsewhere"));
  EXPECT_EQ(outside.result.error().message, "scheduled export destination must lie in the backup plan work area");
  EXPECT_EQ(outside.backupID.size(), 32u) << "the snapshot taken is still handed back";

  auto manual = vqx({"service", "backup", "redis", "--json"});
  ASSERT_EQ(manual.code, 0) << manual.err;
  std::string manualID = json::parse(manual.out)["data"]["id"];
  // This and the next check are quiet refusals: the answer is "false" and no error. A malformed
  // ID, in the check after them, is an error instead.
  EXPECT_EQ(pruned(redisID_, manualID), "false") << "no marker";
  EXPECT_EQ(pruned(std::string(32, 'e'), id), "false") << "service gone";
  EXPECT_EQ(pruned(redisID_, "nothex"),
            "invalid scheduled backup identity");

  std::string pointer = control::rollbackFile(root_, redisID_);
  ASSERT_FALSE(fs::exists(pointer));
  // While the service's rollback file names this snapshot, an update may still need it to go back,
  // so it has to stay. The ASSERT before this makes sure that removing the file afterwards takes
  // away only what the test wrote.
  ASSERT_TRUE(workspace::atomic(pointer, core::Json{{"backupID", id}}));
  EXPECT_EQ(pruned(redisID_, id), "false") << "the rollback point";
  fs::remove(pointer);

  std::string journal = control::transactionFile(root_, redisID_);
  ASSERT_FALSE(fs::exists(journal));
  fs::create_directories(fs::path(journal).parent_path());
  // The content is an empty object: that the journal exists is enough to hold pruning back.
  writeFile(journal, "{}", 0600);
  EXPECT_EQ(pruned(redisID_, id), "false") << "an open transaction";
  fs::remove(journal);

  std::string good = slurp(marker);
  // A marker that names another backup proves nothing about this snapshot. Unlike a missing marker
  // this is reported as an error, because the two records contradict each other.
  ASSERT_TRUE(workspace::atomic(marker, core::Json{{"schemaVersion", 1}, {"serviceID", redisID_}, {"backupID", manualID}}));
  EXPECT_EQ(pruned(redisID_, id),
            "local retention cannot confirm this snapshot was created by backup automation");
  // Puts the true marker back through a rename, which replaces the altered one in a single step.
  writeFile(marker + ".new", good, 0600);
  fs::rename(marker + ".new", marker);

  EXPECT_TRUE(fs::exists(snapshot));
  // The same call that was refused above now succeeds with nothing changed but the obstacles taken
  // away, so the refusals came from them and not from the snapshot itself.
  EXPECT_EQ(pruned(redisID_, id), "true");
  EXPECT_FALSE(fs::exists(snapshot));
  // Pruning again is a success, so a retention pass that was cut off after the deletion can be
  // repeated.
  EXPECT_EQ(pruned(redisID_, id), "true") << "already gone";
  EXPECT_TRUE(fs::exists(root_ + "/backups/" + redisID_ + "/" + manualID));
}

// The built daemon's scheduler: a plan at 00:00 is due at every moment after
// midnight UTC, so it runs at the first pass; its service is gone, so the
// run fails and the daemon log gets the scheduler's line.
TEST_F(BackupPlans, BuiltDaemonRunsADuePlanAtItsFirstPass) {
  // Kept in the fixture so that the last case searches this root for secrets as well.
  daemonRoot_ = dir_->sub("daemon-root");
  backupplan::Store store;
  store.root = daemonRoot_;
  ASSERT_TRUE(store.ensure());
  // The plan is stored before the daemon starts, so it is already waiting when the first pass
  // looks for due plans.
  ASSERT_TRUE(store.save(planOfNoService("lonely", true, "daemon")));
  VqxDaemon daemon(daemonRoot_);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string line = "Scheduled backup failed: lonely Use vqx backup status lonely for details.\n";
  EXPECT_TRUE(waitUntil([&] { return daemon.log().find(line) != std::string::npos; }, 60s)) << daemon.log();
  auto shown = daemon.vqx({"backup", "status", "lonely", "--json"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  auto data = json::parse(shown.out)["data"];
  EXPECT_EQ(data["failures"], 1);
  EXPECT_EQ(data["lastError"],
            "ffffffffffffffffffffffffffffffff: consistent snapshot failed: the configured service registration no "
            "longer exists; update the backup plan explicitly");
  EXPECT_EQ(daemon.stop(), 0);
}

// A daemon started after one that was killed during runs never answers that
// a plan is running: the runs are closed before the first reply, however
// many plans there are to close.
TEST_F(BackupPlans, BuiltDaemonNeverReportsARunNobodyDoes) {
  const std::string root = dir_->sub("restarted-root");
  backupplan::Store store;
  store.root = root;
  ASSERT_TRUE(store.ensure());
  std::vector<std::string> names;
  // Sixty plans, cut-10 to cut-69. Two-digit numbers make the order by name the same as the order
  // by number.
  for (int i = 10; i < 70; ++i) names.push_back("cut-" + std::to_string(i));
  for (const auto& name : names) {
    // Disabled, so the scheduler starts none of them, and the one failure counted below can only
    // come from closing the interrupted run.
    auto st = planOfNoService(name, false, "restarted");
    st.running = true;
    st.startedAt = st.lastAttempt = std::chrono::system_clock::now();
    ASSERT_TRUE(store.save(st));
  }
  VqxDaemon daemon(root);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  // The last name is asked for first: if replies began while runs were still being closed in
  // order, that plan would be the one still shown as running. The first name covers the opposite
  // order.
  for (const auto& name : {names.back(), names.front()}) {
    auto shown = daemon.vqx({"backup", "status", name, "--json"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    auto data = json::parse(shown.out)["data"];
    EXPECT_EQ(data["running"], false) << name;
    EXPECT_EQ(data["failures"], 1) << name;
    EXPECT_EQ(data["lastError"], backupplan::kInterruptedNotice) << name;
  }
  EXPECT_EQ(daemon.stop(), 0);
}

// The built daemon names a plan whose file does not read in its log: at
// start, where interrupted runs are closed, and at every pass, which skips
// that plan and still runs the others.
TEST_F(BackupPlans, BuiltDaemonNamesAnUnreadablePlanInItsLog) {
  const std::string root = dir_->sub("marred-root");
  backupplan::Store store;
  store.root = root;
  ASSERT_TRUE(store.ensure());
  // A healthy but disabled plan: it shows that the list still works beside the broken one, and
  // starts no run of its own.
  ASSERT_TRUE(store.save(planOfNoService("kept", false, "marred")));
  writeFile(store.path("marred"), R"({"plan":{"schemaVersion":1,)", 0600);
  VqxDaemon daemon(root);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string told = "backup plan marred: plan file " + store.path("marred") +
                           " is damaged: invalid backup metadata; restore it from a backup of the data root, or "
                           "remove it to drop the plan" +
                           kPlanFileCost;
  // Both lines are searched as one text, so the general notice must be followed directly by the
  // line that names the plan.
  const std::string atStart = "Interrupted backup status could not be recovered; inspect backup status.\n" + told + "\n";
  const std::string atPass = "Backup plan marred was skipped: its file " + store.path("marred") +
                             " does not read; vqx backup status marred says why and what to do.\n";
  // The pass comes after the start, so once its line is in the log the start's lines must be there
  // too, and the next check needs no waiting.
  EXPECT_TRUE(waitUntil([&] { return daemon.log().find(atPass) != std::string::npos; }, 60s)) << daemon.log();
  EXPECT_NE(daemon.log().find(atStart), std::string::npos) << daemon.log();
  auto listed = daemon.vqx({"backup", "list", "--json"});
  EXPECT_EQ(listed.code, 1);
  auto reply = json::parse(listed.out);
  EXPECT_EQ(reply["message"], told);
  ASSERT_EQ(reply["data"].size(), 1u);
  EXPECT_EQ(reply["data"][0]["plan"]["name"], "kept");
  EXPECT_EQ(daemon.stop(), 0);
}

// Last: everything the suite wrote and printed is searched.
TEST_F(BackupPlans, ZZSecretsAppearNowhere) {
  // The key file ends in a newline. Left on, it would hide a key stored in the middle of a line or
  // inside JSON.
  std::string key = core::trimSpace(slurp(keyFile_));
  // Hexadecimal text means the same in both cases, so the key is also looked for in capitals.
  std::string upper = key;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  std::vector<std::string> secrets = {key, upper, peer_->options().secret};
  // The peer's own configuration holds the secret; its stored objects do not.
  std::vector<std::string> places = {root_, peer_->storage() + "/data"};
  // Empty when the case that sets it did not run; iterating over an empty path would throw.
  if (!daemonRoot_.empty()) places.push_back(daemonRoot_);
  std::string found;
  for (const auto& place : places) {
    for (const auto& e : fs::recursive_directory_iterator(place, fs::directory_options::skip_permission_denied)) {
      // Leaves out sockets and other special files, which cannot be read as content, and links,
      // since is_regular_file follows a link to its target.
      if (!e.is_regular_file() || e.is_symlink()) continue;
      std::string content = slurp(e.path());
      for (const auto& s : secrets)
        if (content.find(s) != std::string::npos) found += e.path().string() + "\n";
    }
  }
  for (const auto& s : secrets)
    if (printed_.find(s) != std::string::npos) found += "command output\n";
  // The list holds paths, or a note about command output, and not the secret itself, so a failure
  // message does not print it.
  EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace vqx::testing
