// The parked-folder file, the folder checks and the scan against small
// trees of the account, and the monitor against small scripts standing in
// for the executable.
#include "internal/parking/parking.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/context.h"
#include "internal/core/rfc3339.h"
#include "internal/core/text.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::parking {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::writeFile;

// Ids take the shape validID asks for, 32 lowercase hexadecimal characters, so 'a', 'b' and 'c'
// repeated are valid and easy to tell apart in a failure message.
const std::string kSiteA(32, 'a');
const std::string kSiteB(32, 'b');
const std::string kFolder(32, 'c');

// The chmod sets the exact mode whatever the umask is. It touches the last directory alone;
// parents created on the way keep their default mode.
void makeDir(const std::string& path, unsigned mode = 0755) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

// Gives each test its own data root in a temporary directory. Apart from root the manager keeps
// its defaults, so resolveRuntime is an empty function and a test must end its change before a
// runtime is needed.
class Parking : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub("data");
    makeDir(root_, 0700);
    makeDir(root_ + "/parking", 0700);
    // The manager finds folders.json through this root, so the path from config() must name the
    // same file.
    manager_.root = root_;
  }
  std::string config() const { return root_ + "/parking/folders.json"; }

  TempDir dir_;
  std::string root_;
  Manager manager_;
};

// Covers which subfolders become candidates and which are passed over without failing the scan.
// Hidden folders, names that are no lowercase label, folders with no entry point, plain files and
// symbolic links are skipped.
TEST_F(Parking, ScanFindsProjectsByTheirFirstEntryPointAndSkipsTheRest) {
  auto folder = dir_.sub("Sites");
  makeDir(folder + "/shop/public");
  writeFile(folder + "/shop/public/index.php", "<?php", 0644);
  makeDir(folder + "/docs");
  writeFile(folder + "/docs/index.html", "docs", 0644);
  makeDir(folder + "/both/public");
  // Two entry points compete here. The one directly in the project wins over the one in public, so
  // the site is "php" with the project itself as its root.
  writeFile(folder + "/both/index.php", "<?php", 0644);
  writeFile(folder + "/both/public/index.html", "x", 0644);
  makeDir(folder + "/.cache");
  writeFile(folder + "/.cache/index.html", "x", 0644);
  // Blog has a good entry point, so the capital letter in its name is what leaves it out.
  makeDir(folder + "/Blog");
  writeFile(folder + "/Blog/index.html", "x", 0644);
  makeDir(folder + "/empty");
  writeFile(folder + "/notes.txt", "x", 0644);
  // Following this link would give the docs project a second site under the name old.
  fs::create_directory_symlink(folder + "/docs", folder + "/old");

  auto found = scan(folder);
  ASSERT_TRUE(found) << found.error().message;
  // The fields are name, root, project and kind. For shop the root is the public directory while
  // the project stays the folder above it, and the entries stand in name order, not in the order
  // of creation.
  std::vector<Candidate> want = {
      {"both", folder + "/both", folder + "/both", "php"},
      {"docs", folder + "/docs", folder + "/docs", "static"},
      {"shop", folder + "/shop/public", folder + "/shop", "php"},
  };
  EXPECT_EQ(*found, want);
}

// One bad project has to fail the scan even though good beside it is fine, because a partial list
// would look as if the other projects had gone away.
TEST_F(Parking, ScanFailsWholeOnAnUnsafeProjectOrTooManyEntries) {
  auto folder = dir_.sub("Sites");
  makeDir(folder + "/good");
  writeFile(folder + "/good/index.html", "x", 0644);
  makeDir(folder + "/linked");
  // The link leads to an ordinary file that exists, so the refusal is about the link itself and
  // not about a dangling target.
  writeFile(dir_.sub("elsewhere.php"), "<?php", 0644);
  fs::create_symlink(dir_.sub("elsewhere.php"), folder + "/linked/index.php");
  auto linked = scan(folder);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().message.starts_with("parked entry point " + folder + "/linked/index.php: "))
      << linked.error().message;

  // With its link gone the project has no entry point left, yet mode 0777 still fails the scan:
  // the directory's permissions count even where no site would result.
  fs::remove(folder + "/linked/index.php");
  ::chmod((folder + "/linked").c_str(), 0777);
  auto writable = scan(folder);
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().message, "parked project linked: path is writable by another account");

  fs::remove_all(folder + "/linked");
  auto many = dir_.sub("Many");
  makeDir(many);
  // Counting from 0 through 5000 makes 5001 files, one more than kMaxScanEntries. They are no
  // projects, so the limit counts directory entries rather than candidates.
  for (int i = 0; i <= 5000; i++) writeFile(many + "/f" + std::to_string(i), "", 0644);
  auto crowded = scan(many);
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().message, "parked folder has too many entries");
  // Removing one file leaves exactly 5000, which is still accepted.
  fs::remove(many + "/f0");
  EXPECT_TRUE(scan(many));
}

// Writes a series of files that each break a rule, and checks the message load gives. The mode and
// the missing file are checked after the table.
TEST_F(Parking, LoadRefusesEveryBrokenFileWithItsMessage) {
  // The extra text goes in just before the closing brace, so it has to start with its own comma.
  auto entry = [](const std::string& id, const std::string& name, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","siteID":")" + id + R"(","root":"/home/x/)" + name + R"(","kind":"php")" +
           extra + "}";
  };
  auto folder = [](const std::string& id, const std::string& path, const std::string& entries) {
    return R"({"id":")" + id + R"(","path":")" + path + R"(","autoStart":true,"entries":[)" + entries + "]}";
  };
  auto file = [](const std::string& folders) { return R"({"schema":1,"folders":[)" + folders + "]}"; };
  std::string hundredOne;
  // Makes 101 folders, one above kMaxFolders. The ids are the counter in zero-padded hexadecimal,
  // so 10 ends in "0a", and neither ids nor paths repeat; the buffer holds 32 digits and the
  // terminating NUL.
  for (int i = 0; i <= 100; i++) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    hundredOne += (i ? "," : "") + folder(id, "/home/x/f" + std::to_string(i), "");
  }
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads
  };
  const std::string twoSites = entry(kSiteA, "shop") + "," + entry(kSiteB, "docs");
  // The oversized case is valid JSON followed by as many spaces as the whole limit allows.
  // Trailing white space is legal JSON, so the size alone can refuse it. The site id case uses
  // different folder ids, paths and site names, which shows that a site id must be unique across
  // folders and not just within one.
  std::vector<Case> cases = {
      {"valid", file(folder(kFolder, "/home/x/Sites", twoSites)), ""},
      {"unknown key", R"({"schema":1,"folders":[],"extra":1})", "invalid parking configuration"},
      {"unknown entry key", file(folder(kFolder, "/home/x/Sites", entry(kSiteA, "shop", R"(,"x":1)"))),
       "invalid parking configuration"},
      {"second value", file("") + "{}", "invalid parking configuration"},
      {"schema 2", R"({"schema":2,"folders":[]})", "invalid parking configuration"},
      {"101 folders", file(hundredOne), "invalid parking configuration"},
      {"unclean path", file(folder(kFolder, "/home/x/Sites/", "")), "invalid parked folder identity"},
      {"site id in two folders",
       file(folder(kFolder, "/home/x/A", entry(kSiteA, "shop")) + "," +
            folder(std::string(32, 'd'), "/home/x/B", entry(kSiteA, "docs"))),
       "invalid parked site identity"},
      {"capital name", file(folder(kFolder, "/home/x/Sites", entry(kSiteA, "Shop"))), "invalid parked site identity"},
      {"dotted name", file(folder(kFolder, "/home/x/Sites", entry(kSiteA, "a.b"))), "invalid parked site identity"},
      {"half a pending pair",
       file(folder(kFolder, "/home/x/Sites", entry(kSiteA, "shop", R"(,"pendingRoot":"/home/x/shop")"))),
       "invalid pending parked site"},
      {"too large", file("") + std::string(kMaxConfigBytes, ' '), "parking configuration is too large"},
  };
  for (const auto& c : cases) {
    writeFile(config(), c.text, 0600);
    auto loaded = manager_.load();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
      // A single case in the table loads, the one with one folder holding two sites, so these
      // counts can be fixed.
      ASSERT_EQ(loaded->folders.size(), 1u);
      EXPECT_EQ(loaded->folders[0].entries.size(), 2u);
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().message, c.error) << c.name;
    }
  }

  // The same text would load at mode 0600, so the refusal comes from the mode and not from the
  // content.
  writeFile(config(), file(""), 0644);
  auto shared = manager_.load();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message, "secret files must be private to this account (mode 0600)");
  // A missing file is the normal state before anything is parked and gives an empty configuration
  // instead of an error.
  fs::remove(config());
  auto missing = manager_.load();
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_TRUE(missing->folders.empty());
}

// Checks both refusals and one folder that passes. The passing case needs the test's temporary
// directory to lie on storage that counts as persistent, so it cannot be moved below /tmp.
TEST_F(Parking, FoldersToParkMustLieOutsideTheDataRootOnPersistentStorage) {
  const std::string outside = "choose an absolute project folder outside VQX's private data and its ancestors";
  makeDir(dir_.sub("Sites"));
  // The data root is refused together with its ancestors ("/" and the temporary directory) and a
  // path inside it. A relative path and one with a trailing slash get the same message, because
  // the path must be absolute and equal to its cleaned form.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"/", outside},
      {root_, outside},
      {dir_.path(), outside},
      {root_ + "/web", outside},
      {"Sites", outside},
      {dir_.sub("Sites") + "/", outside},
      {"/tmp/x", "parked folders must use persistent storage"},
      {"/dev/shm/x", "parked folders must use persistent storage"},
      {"/var/tmp", "parked folders must use persistent storage"},
      {dir_.sub("Sites"), ""},
  };
  for (const auto& [folder, error] : cases) {
    auto checked = validateFolder(root_, folder);
    if (error.empty()) {
      EXPECT_TRUE(checked) << folder << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << folder;
      EXPECT_EQ(checked.error().message, error) << folder;
    }
  }
}

TEST_F(Parking, ChangesRefuseOverlapsAndUnknownFoldersBeforeWritingAnything) {
  writeFile(config(),
            R"({"schema":1,"folders":[{"id":")" + kFolder + R"(","path":")" + dir_.sub("Outer/Sites") +
                R"(","autoStart":true,"entries":[]}]})",
            0600);
  // The folders are real directories, so add gets past validateFolder and the refusal comes from
  // the overlap check.
  makeDir(dir_.sub("Outer/Sites/inner"));
  makeDir(dir_.sub("Other"));
  auto before = testing::readFile(config());
  auto ctx = core::Context::background();
  // The call is stored as a function so that it runs inside the loop, after the snapshot of the
  // file, and not while the table is built.
  struct Case {
    std::function<Result<ParkResult>()> call;
    std::string error;
  };
  // With Outer/Sites parked, the folder itself, one inside it and one containing it are refused:
  // overlap is checked in both directions. For sync and remove the path has to match a parked
  // folder.
  std::vector<Case> cases = {
      {[&] { return manager_.add(ctx, dir_.sub("Outer/Sites"), true); }, "this folder is already parked"},
      {[&] { return manager_.add(ctx, dir_.sub("Outer/Sites/inner"), true); }, "parked folders must not overlap"},
      {[&] { return manager_.add(ctx, dir_.sub("Outer"), true); }, "parked folders must not overlap"},
      {[&] { return manager_.sync(ctx, dir_.sub("Other")); }, "this folder is not parked"},
      {[&] { return manager_.remove(ctx, dir_.sub("Other")); }, "this folder is not parked"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(testing::readFile(config()), before);
  }
}

// The monitor with a script standing in for the executable; its arguments
// and a counter go to files beside it.
class ParkingMonitor : public Parking {
 protected:
  // Logs its arguments before the body runs, so a run is counted even when the body hangs or
  // fails. The counter in the name gives each script its own file, while the log is shared by all
  // scripts of a test.
  std::string script(const std::string& body) {
    auto path = dir_.sub("fake-vqx-" + std::to_string(scripts_++));
    writeFile(path, "#!/bin/sh\necho \"$@\" >>" + dir_.sub("calls") + "\n" + body + "\n", 0755);
    return path;
  }
  // An empty folder list is enough, because the monitor starts the child on finding a private file
  // and leaves the folders to the child.
  void parkSomething() { writeFile(config(), R"({"schema":1,"folders":[]})", 0600); }
  // A log that does not exist yet fails to open and counts as 0, so this can be polled before the
  // first run.
  int calls() const {
    std::ifstream in(dir_.sub("calls"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n++;
    return n;
  }
  // Broken JSON gives a discarded value instead of an exception, so the comparison that follows
  // fails and the test goes on.
  nlohmann::json lastSync() const {
    return nlohmann::json::parse(testing::readFile(root_ + "/parking/last-sync.json"), nullptr, false);
  }
  // Runs the monitor until the condition holds, then stops it.
  void monitorUntil(const std::string& executable, const std::function<bool()>& condition,
                    const MonitorOptions& options) {
    auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
    // The thread holds its own copy of the context and refers to the caller's other variables,
    // which stay alive because of the join below.
    std::thread t([&, ctx = ctx] { monitor(ctx, root_, executable, {"PATH=/usr/bin:/bin", "MARK=1"}, options); });
    // This must not be an ASSERT: returning early would destroy a thread that is still joinable,
    // which ends the whole test program.
    EXPECT_TRUE(testing::waitUntil(condition, 60s));
    // The monitor returns when its context ends, so cancelling has to come before the join or the
    // join would wait forever.
    cancel();
    t.join();
  }
  int scripts_ = 0;
  // The short interval makes a repeated run quick to see, while the other limits stay long enough
  // not to cut off a normal script on a slow machine.
  MonitorOptions quick{.interval = 50ms, .limit = 30s, .grace = 10s, .outputAfterExit = 10s};
};

TEST_F(ParkingMonitor, RunsOnlyForAPrivateFileAndRecordsEachOutcome) {
  auto ctx = core::Context::background();
  // The script's exit status is that of this test, so a recorded success proves that MARK arrived
  // and that HOME did not leak in from the test's own environment.
  auto ok = script("[ \"$MARK\" = 1 ] && [ -z \"$HOME\" ]");
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "MARK=1"};
  // No folders.json, then one readable by the group: nothing runs and
  // nothing is recorded.
  EXPECT_FALSE(syncOnce(ctx, root_, ok, env, quick));
  writeFile(config(), R"({"schema":1,"folders":[]})", 0640);
  EXPECT_FALSE(syncOnce(ctx, root_, ok, env, quick));
  EXPECT_EQ(calls(), 0);
  EXPECT_FALSE(fs::exists(root_ + "/parking/last-sync.json"));

  // A private file: the child runs with exactly the given environment.
  parkSomething();
  EXPECT_TRUE(syncOnce(ctx, root_, ok, env, quick));
  EXPECT_EQ(testing::readFile(dir_.sub("calls")), "park sync --json\n");
  auto good = lastSync();
  EXPECT_EQ(good["success"], true);
  EXPECT_EQ(good["message"], "Parked folders are in sync.");
  auto at = core::parseRFC3339(good["checkedAt"].get<std::string>());
  ASSERT_TRUE(at);
  EXPECT_LT(std::chrono::system_clock::now() - *at, 60s);
  EXPECT_FALSE(good["checkedAt"].get<std::string>().ends_with("0Z"));

  // The return value says that a run took place, not that it succeeded. A child ending with 3
  // therefore gives true here and a recorded failure.
  EXPECT_TRUE(syncOnce(ctx, root_, script("exit 3"), env, quick));
  EXPECT_EQ(lastSync()["success"], false);
  EXPECT_EQ(lastSync()["message"], "Folder sync needs attention. Run vqx park sync to inspect and retry.");
  // A later success replaces the recorded failure, so the file holds the latest outcome.
  EXPECT_TRUE(syncOnce(ctx, root_, ok, env, quick));
  EXPECT_EQ(lastSync()["success"], true);

  // The loop runs at once and again on its interval.
  fs::remove(dir_.sub("calls"));
  // The log was removed, so a count of 2 needs the first run of the loop and one repeat.
  monitorUntil(ok, [&] { return calls() >= 2; }, quick);
}

// Covers the ways a run can end other than by a prompt exit: the limit, a child deaf to SIGTERM,
// output held open, and cancellation.
TEST_F(ParkingMonitor, AHangingChildIsStoppedAsAGroupAndAShutdownRunIsNotRecorded) {
  auto ctx = core::Context::background();
  parkSomething();
  // A child and its descendant hang; the group gets SIGTERM at the limit.
  auto hanging = script("sleep 600 & echo $! >" + dir_.sub("descendant") + "; wait");
  MonitorOptions shortLimit = quick;
  // The script has to write its descendant's process id within this time, because the test reads
  // that file after the run.
  shortLimit.limit = 500ms;
  EXPECT_TRUE(syncOnce(ctx, root_, hanging, {}, shortLimit));
  EXPECT_EQ(lastSync()["success"], false);
  auto descendant = std::stoi(testing::readFile(dir_.sub("descendant")));
  // Signal 0 sends nothing and just asks whether the process exists. An ended process still exists
  // until it is reaped, hence the waiting.
  EXPECT_TRUE(testing::waitUntil([&] { return ::kill(descendant, 0) != 0; }, 30s));

  // A child that ignores SIGTERM is killed after the grace period.
  fs::remove(root_ + "/parking/last-sync.json");
  // The limit is still 500 ms, so SIGKILL is due about 700 ms after the start. The ignored signal
  // is inherited by sleep as well.
  shortLimit.grace = 200ms;
  EXPECT_TRUE(syncOnce(ctx, root_, script("trap '' TERM; while :; do sleep 1; done"), {}, shortLimit));
  EXPECT_EQ(lastSync()["success"], false);

  // A descendant holding the output does not keep the run open.
  MonitorOptions abandon = quick;
  abandon.outputAfterExit = 200ms;
  // The shell exits with 0 at once while sleep keeps the inherited output open. The recorded
  // outcome follows the child's status and not the abandoned output.
  EXPECT_TRUE(syncOnce(ctx, root_, script("sleep 600 & echo $! >" + dir_.sub("abandoned") + "; exit 0"), {}, abandon));
  EXPECT_EQ(lastSync()["success"], true);
  // The monitor left it as it should; the test ends it.
  auto abandoned = std::stoi(testing::readFile(dir_.sub("abandoned")));
  // Guards the kill below: process id 0 would signal the test's own group and -1 nearly every
  // process of the account.
  ASSERT_GT(abandoned, 1);
  // A result of 0 also proves that the descendant was still running, so the monitor had not
  // stopped it.
  EXPECT_EQ(::kill(abandoned, SIGKILL), 0);
  EXPECT_TRUE(testing::waitUntil([&] { return ::kill(abandoned, 0) != 0; }, 30s));

  // Cancelled while the child runs: nothing recorded.
  fs::remove(root_ + "/parking/last-sync.json");
  fs::remove(dir_.sub("calls"));
  auto slow = script("sleep 600");
  auto [cancellable, cancel] = core::Context::withCancel(core::Context::background());
  std::thread stopper([&] {
    // Waits for the script's log line, so the cancellation hits a child that is running and not
    // one that has yet to start.
    testing::waitUntil([&] { return calls() == 1; }, 30s);
    cancel();
  });
  // True although nothing is recorded, because a child did run. A shutdown says nothing about the
  // folders, so it must not appear as a failed sync.
  EXPECT_TRUE(syncOnce(cancellable, root_, slow, {}, quick));
  stopper.join();
  EXPECT_FALSE(fs::exists(root_ + "/parking/last-sync.json"));
}

}  // namespace
}  // namespace vqx::parking
