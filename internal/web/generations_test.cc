/*
 * Exercises the generation pointers, process and boot identity, the router log reader, directory
 * setup and site checks against real files and real child processes. The fixture lays out a data
 * root with an empty web/generations; tests then plant generation directories and either commit a
 * pointer to them or write the link by hand, and read it back through readPointer or stateFor.
 * Failures are mostly checked by exact message, so rewording an error breaks tests here. Within a
 * test the steps build on each other: links and files left by one block are the starting point of
 * the next.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::web {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// root_ is what the tested functions receive, while w_, the web directory below it, is where the
// tests look at or damage the disk directly. Only web/generations exists after SetUp, so neither
// pointer is there until a test makes it.
class Generations : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub("data");
    w_ = root_ + "/web";
    ASSERT_TRUE(workspace::ensure(w_ + "/generations"));
  }

  // A generation directory holding a state whose revision is stateRevision.
  std::string generation(const std::string& name, const std::string& stateRevision, const State& base = {}) {
    State state = base;
    state.revision = stateRevision;
    // Tests that do not care about the package get a fixed one; a base that names its own keeps
    // it.
    if (state.caddyPackageID.empty()) state.caddyPackageID = "caddy-2.6.2-linux-amd64";
    std::string dir = w_ + "/generations/" + name;
    EXPECT_TRUE(workspace::ensure(dir));
    // The name of the directory and the revision inside the file are set separately, so a test can
    // make them disagree.
    EXPECT_TRUE(workspace::atomic(dir + "/state.json", toJson(state)));
    return dir;
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(w_)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared
    // with a list. A temporary link left behind would show up as an extra name.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  std::string root_, w_;
};

// Revisions here are 32 lowercase characters; the same length in capitals is used below as a
// refused one.
const std::string kA = std::string(32, 'a');
const std::string kB = std::string(32, 'b');
const std::string kC = std::string(32, 'c');

TEST_F(Generations, CommitPointsAtTheGenerationAndLeavesNoTemporaryLink) {
  generation(kA, kA);
  // Each pair has one bad part: a revision in capitals, an unknown pointer name, a revision that
  // climbs out of the directory, and an empty pointer name.
  for (auto [revision, pointer] : {std::pair{std::string(32, 'A'), "current"}, std::pair{kA, "next"},
                                   std::pair{std::string("../") + kA, "current"}, std::pair{kA, ""}}) {
    EXPECT_EQ(testing::outcome(commitPointer(root_, revision, pointer)), "invalid web generation commit") << revision << pointer;
  }
  // A refused commit must not have created a link, temporary or final.
  EXPECT_EQ(entries(), std::vector<std::string>{"generations"});

  ASSERT_EQ(testing::outcome(commitPointer(root_, kA, "current")), "ok");
  // The link text is relative to the web directory, and readPointer accepts just this form.
  EXPECT_EQ(fs::read_symlink(w_ + "/current").string(), "generations/" + kA);
  EXPECT_EQ(entries(), (std::vector<std::string>{"current", "generations"}));
  auto read = stateFor(root_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->revision, kA);

  // Moving the pointer replaces the link in place.
  generation(kB, kB);
  ASSERT_EQ(testing::outcome(commitPointer(root_, kB, "current")), "ok");
  EXPECT_EQ(fs::read_symlink(w_ + "/current").string(), "generations/" + kB);

  // A rename that fails leaves the pointer's place as it was and removes
  // the temporary link.
  fs::create_directories(w_ + "/active/keep");
  // A directory stands where the link should go, and rename cannot put a link over a directory, so
  // the commit fails at its last step, when the temporary link already exists.
  EXPECT_NE(testing::outcome(commitPointer(root_, kA, "active")), "ok");
  EXPECT_TRUE(fs::is_directory(w_ + "/active/keep"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"active", "current", "generations"}));
}

TEST_F(Generations, ReadPointerRefusesWhatItCannotTrust) {
  generation(kA, kA);
  generation(kB, kC);  // state of another revision
  std::string open = generation(kC, kC);
  // The content of this generation is right; only the group bits on its directory make it
  // unacceptable.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::string unreadable = std::string(32, 'd');
  generation(unreadable, unreadable);
  ::chmod((w_ + "/generations/" + unreadable + "/state.json").c_str(), 0644);

  // Plants the link by hand, since commitPointer would refuse several of these targets. fs::remove
  // deletes the link itself, not the generation behind it, and the last link planted stays in
  // place for the code that follows.
  auto pointAt = [&](const std::string& target) {
    fs::remove(w_ + "/current");
    fs::create_symlink(target, w_ + "/current");
    auto r = readPointer(root_, "current");
    return r ? "ok " + r->revision : r.error().message;
  };
  EXPECT_EQ(pointAt("generations/" + kA), "ok " + kA);
  // This target resolves to the same good generation as the one before it, so the refusal rests on
  // the text of the link, not on where it leads.
  EXPECT_EQ(pointAt(w_ + "/generations/" + kA), "invalid web generation pointer");
  EXPECT_EQ(pointAt("generations/" + std::string(32, 'A')), "invalid web generation pointer");
  EXPECT_EQ(pointAt("generations/" + kA + "/"), "invalid web generation pointer");
  EXPECT_EQ(pointAt("generations/" + kB), "web generation identity differs");
  EXPECT_TRUE(core::hasPrefix(pointAt("generations/" + kC),
                              "web configuration generation is unavailable; restore its saved files before changing "
                              "sites: "));
  EXPECT_EQ(pointAt("generations/" + unreadable),
            "web configuration generation cannot be read: state file is not private to this user");
  EXPECT_TRUE(core::hasPrefix(pointAt("generations/" + std::string(32, 'e')),
                              "web configuration generation is unavailable"));

  // A pointer whose generation (or its state file) was deleted is not a
  // data root that never enabled routing: the status names what is missing
  // instead of offering web enable.
  std::string emptied = std::string(32, '9');
  // The directory exists but has no state.json, whereas the generation named by 'e' has no
  // directory at all.
  ASSERT_TRUE(workspace::ensure(w_ + "/generations/" + emptied));
  Manager manager;
  manager.root = root_;
  for (const std::string& lost : {std::string(32, 'e'), emptied}) {
    pointAt("generations/" + lost);
    auto read = stateFor(root_);
    ASSERT_FALSE(read) << lost;
    // ENOENT is kept for a missing link. The cause here is also a missing file, but passing its
    // code on would make a damaged data root look like one that never enabled routing.
    EXPECT_NE(read.error().code, ENOENT) << lost << ": " << read.error().message;
    auto status = manager.statusDocument(core::Context::background());
    EXPECT_FALSE(status) << lost << ": " << (status ? status->dump() : "");
  }

  EXPECT_EQ(readPointer(root_, "next").error().message, "invalid web state pointer");
  testing::TempDir never;
  // Before anything was committed either pointer says what to run; once
  // "current" exists, a missing "active" is the link's own error.
  for (std::string pointer : {"current", "active"}) {
    auto missing = readPointer(never.path(), pointer);
    ASSERT_FALSE(missing) << pointer;
    EXPECT_EQ(missing.error().code, ENOENT) << pointer;
    EXPECT_EQ(missing.error().message, "enable web routing first with vqx web enable --email <address>") << pointer;
  }
  // The loop above left "current" at a lost generation; this points it at a good one, so the only
  // thing missing is "active".
  pointAt("generations/" + kA);
  auto unconfirmed = readPointer(root_, "active");
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().code, ENOENT);
  EXPECT_EQ(unconfirmed.error().message, "readlink " + w_ + "/active: no such file or directory");

  // A state that fails validation is that validation's error, through
  // either pointer.
  State broken;
  // With a single site there can be no duplicate, so the shared message can only come from the
  // malformed ID.
  broken.sites.push_back(Site{.id = "not-an-id", .domain = "a.test", .kind = "static", .root = "/srv/a",
                              .tls = "off", .enabled = true});
  std::string bad = std::string(32, 'f');
  generation(bad, bad, broken);
  // Committing succeeds with an invalid state behind the pointer; the state is judged when it is
  // read.
  ASSERT_EQ(testing::outcome(commitPointer(root_, bad, "current")), "ok");
  ASSERT_EQ(testing::outcome(commitPointer(root_, bad, "active")), "ok");
  for (std::string pointer : {"current", "active"}) {
    auto read = readPointer(root_, pointer);
    ASSERT_FALSE(read) << pointer;
    EXPECT_EQ(read.error().message, "invalid or duplicate site ID") << pointer;
  }
}

TEST_F(Generations, ProcessIdentityIsTheStartTimeOfALiveProcess) {
  // A name holding ")" and spaces must not shift the fields.
  std::string sleeper = dir_.sub("a) b (c");
  // The kernel takes the process name in /proc/<pid>/stat from the executable's file name, so a
  // copy of sleep under this name puts the brackets and spaces into that line.
  fs::copy_file("/bin/sleep", sleeper);
  fs::permissions(sleeper, fs::perms::owner_all);
  auto pid = core::spawn({.argv = {sleeper, "30"}});
  ASSERT_TRUE(pid) << pid.error().message;
  // Read while the child runs but asserted only after it is killed and reaped, so a failed
  // assertion does not leave the sleeper behind.
  auto start = processIdentity(*pid);
  ::kill(*pid, SIGKILL);
  (void)core::waitChild(*pid);
  ASSERT_TRUE(start) << start.error().message;
  // The start time in clock ticks since boot, so close to the uptime now.
  double uptime = std::stod(readFile("/proc/uptime"));
  // With 100 ticks per second, a start time of 12345 is 123.45 seconds after boot. A neighbouring
  // field taken by mistake would hardly land within five seconds of the uptime.
  double started = std::stod(*start) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_NEAR(started, uptime, 5.0) << *start;
  // The two fallbacks differ, so two failed calls do not compare as equal.
  EXPECT_EQ(processIdentity(::getpid()).value_or("a"), processIdentity(::getpid()).value_or("b"));

  // Left unreaped on purpose: until waitChild is called, the exited child stays a zombie with its
  // /proc entry.
  auto zombie = core::spawn({.argv = {"/bin/true"}});
  ASSERT_TRUE(zombie);
  std::string state;
  for (auto until = std::chrono::steady_clock::now() + vqx::testing::allowFor(std::chrono::seconds(30));
       std::chrono::steady_clock::now() < until;) {
    auto stat = readFile("/proc/" + std::to_string(*zombie) + "/stat");
    // In "123 (true) Z 1" the last bracket is at index 9, so the state letter is at 11, past the
    // bracket and one space.
    state = stat.substr(stat.rfind(')') + 2, 1);
    if (state == "Z") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(state, "Z");
  EXPECT_EQ(processIdentity(*zombie).error().message, "controller is not alive");
  (void)core::waitChild(*zombie);
  // Once reaped, the process has no /proc entry, which is the other way of not being alive.
  EXPECT_EQ(processIdentity(*zombie).error().code, ENOENT);

  std::string boot = readFile("/proc/sys/kernel/random/boot_id");
  EXPECT_EQ(bootIdentity().value_or(""), core::trimSpace(boot));
}

TEST_F(Generations, DiagnosticIsTheLastNewRouterErrorLine) {
  std::string log = dir_.sub("router.json");
  auto line = [](const std::string& members) { return "{" + members + "}\n"; };
  writeFile(log, line(R"("level":"error","msg":"old failure")"));
  struct stat before {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  EXPECT_EQ(validationDiagnostic(log, std::nullopt), "old failure");
  // The status was taken after the line was written, so its size already covers the whole file and
  // nothing counts as new.
  EXPECT_EQ(validationDiagnostic(log, before), "");

  // Only the first appended line qualifies. Those after it have a logger, a request, a lower
  // level, no JSON, an overlong message or a message that is not a string, and each must be passed
  // over without hiding the earlier one.
  std::ofstream(log, std::ios::app) << line(R"("level":"error","msg":"new failure")")
                                    << line(R"("level":"error","logger":"tls","msg":"from a logger")")
                                    << line(R"("level":"error","request":{},"msg":"from a request")")
                                    << line(R"("level":"warn","msg":"a warning")") << "not json\n"
                                    << line(R"("level":"error","msg":")" + std::string(4097, 'x') + "\"")
                                    << line(R"("level":"error","msg":7)");
  EXPECT_EQ(validationDiagnostic(log, before), "new failure");

  // A log replaced by a new file, or cut shorter, is read from its start.
  fs::remove(log);
  // The new file has 34 bytes and the old status says 38, so the old size cannot serve as a
  // starting offset even if the inode number is reused.
  writeFile(log, line(R"("level":"error","msg":"rotated")"));
  EXPECT_EQ(validationDiagnostic(log, before), "rotated");
  EXPECT_EQ(validationDiagnostic(dir_.sub("missing.json"), std::nullopt), "");

  // Only the last 64 KiB are read: an error line before them is not seen.
  std::string big = line(R"("level":"error","msg":"too early")") + std::string(70000, '\n');
  // 70000 newlines are more than the 65536 bytes read, so the window holds blank lines only.
  writeFile(log, big);
  EXPECT_EQ(validationDiagnostic(log, std::nullopt), "");
}

TEST_F(Generations, SetupMakesPrivateDirectoriesAndRefusesALongRoot) {
  testing::TempDir fresh;
  auto m = newManager(fresh.sub("data"));
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(testing::outcome(m->setup()), "ok");
  for (std::string sub : {"", "/generations", "/run", "/logs", "/storage"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((fresh.sub("data/web") + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask also covers the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
  // Running setup again over its own directories must succeed.
  EXPECT_EQ(testing::outcome(m->setup()), "ok");

  // Not private: refused and left as it is.
  ::chmod(fresh.sub("data/web/logs").c_str(), 0750);
  EXPECT_NE(testing::outcome(m->setup()), "ok");
  struct stat st {};
  ::lstat(fresh.sub("data/web/logs").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // Pads the root to about 100 characters whatever the length of the temporary path, which must
  // itself be shorter than 100 for the subtraction to hold.
  std::string longRoot = fresh.sub(std::string(100 - fresh.path().size(), 'x'));
  auto l = newManager(longRoot);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(testing::outcome(l->setup()), "VQX_HOME is too long for the private web control socket");
  // The length is refused only after the directories were made, so they remain.
  EXPECT_TRUE(fs::is_directory(longRoot + "/web/storage"));
}

TEST_F(Generations, ValidateSiteChecksRootsAndEntriesOnDisk) {
  auto m = newManager(root_);
  ASSERT_TRUE(m) << m.error().message;
  std::string app = dir_.sub("app");
  fs::create_directory(app);
  writeFile(app + "/server.js", "");
  fs::create_symlink(app + "/server.js", app + "/linked.js");
  Site node{.id = kA, .domain = "app.test", .kind = "node", .root = app, .entry = "server.js"};
  // Passes only while the fixture's own directory lies outside the temporary directories refused
  // below.
  EXPECT_EQ(testing::outcome(m->validateSite(node)), "ok");
  // The link leads to the very file just accepted, so it is refused for being a link.
  node.entry = "linked.js";
  EXPECT_TRUE(core::hasPrefix(testing::outcome(m->validateSite(node)), "Node entry: ")) << testing::outcome(m->validateSite(node));
  // The good entry is restored so that the root is the only thing wrong in the loop.
  node.entry = "server.js";
  for (std::string temporary : {"/tmp/app", "/dev/shm/app"}) {
    node.root = temporary;
    EXPECT_EQ(testing::outcome(m->validateSite(node)), "web startup requires persistent storage outside temporary directories");
  }
  Site proxy{.id = kB, .domain = "p.test", .kind = "proxy", .upstream = "http://127.0.0.1:9"};
  EXPECT_EQ(testing::outcome(m->validateSite(proxy)), "ok");
  // A proxy site has no root, yet the same storage rule applies to its environment file.
  proxy.environmentFile = "/tmp/env";
  EXPECT_EQ(testing::outcome(m->validateSite(proxy)), "web startup requires persistent storage outside temporary directories");
}

}  // namespace
}  // namespace vqx::web
