/*
 * Runs the workspace primitives against real temporary directories and compares modes, contents,
 * error texts and errno values with literal expectations. A typical test builds a file or
 * directory that breaks one rule, calls the primitive, then looks at the disk again to show that
 * the refusal changed nothing. Environment variables, the umask, the working directory, resource
 * limits and signal dispositions belong to the whole process, so tests that change them affect any
 * code running beside them. Small guard objects restore the environment and the umask even when a
 * failed assertion leaves a test early. The locking tests add competing holders, first as forked
 * processes and then as a second open of the lock file.
 */
#include "internal/workspace/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/core/file_lock.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/tempdir.h"

namespace vqx::workspace {
namespace {

using testing::TempDir;
using testing::readFile;
using testing::writeFile;

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask 07777
// keeps the setuid, setgid and sticky bits, so a comparison with 0600 also requires those to be
// clear. If lstat fails, the zeroed struct yields 0 and the failure is already recorded.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names come in readdir order, which is unspecified, so callers search the list or test it for
// emptiness. A directory that cannot be opened also gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

bool hasWriteLeftover(const std::string& dir) {
  for (const auto& n : entries(dir)) {
    if (n.starts_with(kWritePrefix)) return true;
  }
  return false;
}

// Sets or clears environment variables for one test and restores them.
class Env {
 public:
  // A null value unsets the variable while an empty string sets it to empty, a difference the root
  // cases depend on. The old value is copied before the change because setenv may invalidate the
  // pointer from getenv. The name is kept as a pointer and must outlive this object, as string
  // literals do.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    // Undone newest first, so a variable set twice gets its first value back: going from A to B to
    // C saves A, then B, and restoring B, then A, ends at A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Sets the process umask for one scope. umask returns the previous mask, which is the only way it
// is read here, and the destructor puts it back.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The rows fix the precedence and the cleaning: "/srv//vqx/" becomes "/srv/vqx" and "/a/./b/../c"
// becomes "/a/c". An empty variable counts as unset and falls through to the next one, but a
// relative value is an error even when a later variable would be usable.
TEST(Root, FollowsTheEnvironment) {
  using O = std::optional<std::string>;
  struct Case {
    O vqxHome, xdgData, home;
    std::string want;  // path, or error text
    bool error;
  } cases[] = {
      {"/srv//vqx/", "/data", "/home/u", "/srv/vqx", false},
      {"/a/./b/../c", O{}, "/home/u", "/a/c", false},
      {"relative/root", "/data", "/home/u", "VQX_HOME must be an absolute path", true},
      {"", "/data/", "/home/u", "/data/vqx-server", false},
      {O{}, "data", "/home/u", "XDG_DATA_HOME must be absolute", true},
      {O{}, "", "/home/u/", "/home/u/.local/share/vqx-server", false},
      {O{}, O{}, O{}, "$HOME is not defined", true},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so each row starts from the original environment.
    Env env;
    env.set("VQX_HOME", c.vqxHome);
    env.set("XDG_DATA_HOME", c.xdgData);
    env.set("HOME", c.home);
    auto root = workspace::root();
    if (c.error) {
      ASSERT_FALSE(root) << c.want;
      EXPECT_EQ(root.error().message, c.want);
    } else {
      ASSERT_TRUE(root) << root.error().message;
      EXPECT_EQ(*root, c.want);
    }
  }
}

TEST(Ensure, RefusesRootAndRelativePathsWithoutTouchingTheDisk) {
  TempDir dir;
  // Moves into the empty temporary directory so that a relative path, if it were created by
  // mistake, would appear there and be caught by the final check.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (std::string path : {"", "/", "//", "relative/data", "./x"}) {
    auto ok = ensure(path);
    ASSERT_FALSE(ok) << path;
    EXPECT_EQ(ok.error().message, "VQX requires a dedicated absolute data directory") << path;
  }
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(Ensure, CreatesMissingLevelsPrivateUnderAnyUmask) {
  for (mode_t mask : {0000, 0022, 0077}) {
    Umask um(mask);
    TempDir dir;
    auto target = dir.sub("one/two/");
    ASSERT_TRUE(ensure(target)) << mask;
    EXPECT_EQ(modeOf(dir.sub("one")), 0700u);
    EXPECT_EQ(modeOf(dir.sub("one/two")), 0700u);
    // An existing private directory is accepted as it is.
    EXPECT_TRUE(ensure(dir.sub("one/two")));
  }
}

TEST(Ensure, RefusesWithoutRepairing) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.sub("shared").c_str(), 0700), 0);
  // The mode is set with chmod because mkdir is subject to the umask: under 0077 a requested 0750
  // would become 0700 and the directory would be accepted.
  ASSERT_EQ(::chmod(dir.sub("shared").c_str(), 0750), 0);
  auto ok = ensure(dir.sub("shared"));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "VQX data directory must be private: chmod 700 the directory");
  EXPECT_EQ(modeOf(dir.sub("shared")), 0750u);

  // The link points at a directory that would pass by itself, so the link alone can cause the
  // refusal.
  ASSERT_EQ(::mkdir(dir.sub("private").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.sub("private").c_str(), dir.sub("link").c_str()), 0);
  ok = ensure(dir.sub("link"));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "VQX data directory must not be a symbolic link");

  // A link that points nowhere is named as such, as the root and as a parent.
  ASSERT_EQ(::symlink("gone", dir.sub("dangling").c_str()), 0);
  ok = ensure(dir.sub("dangling"));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "VQX data directory must not be a symbolic link: " + dir.sub("dangling") +
                                    " is a symbolic link to gone, which does not exist");
  ok = ensure(dir.sub("dangling/data"));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "cannot create " + dir.sub("dangling/data") + ": " + dir.sub("dangling") +
                                    " is a symbolic link to gone, which does not exist");
  // Creating a directory through the dangling link would have made "gone" beside it.
  auto names = entries(dir.path());
  EXPECT_EQ(std::find(names.begin(), names.end(), "gone"), names.end());

  // A regular file gives ENOTDIR both as the final component and as a parent of the requested
  // path.
  writeFile(dir.sub("file"), "x");
  ok = ensure(dir.sub("file"));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().code, ENOTDIR);
  ok = ensure(dir.sub("file/below"));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().code, ENOTDIR);

  // Root owns /usr, so the ownership refusal can be seen only from another account. The expected
  // text also shows that ownership is reported ahead of the group and other bits /usr normally
  // has.
  if (::geteuid() != 0) {
    ok = ensure("/usr");
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message, "VQX data directory must belong to the current user");
  }
}

TEST(ID, IsFreshLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    auto id = workspace::id();
    ASSERT_TRUE(core::isLowerHex(id, 32)) << id;
    // insert returns false in second for a value already present, so a repeated identifier fails
    // here.
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(AtomicBytes, ModeIsExactUnderAnyUmask) {
  // Mask 0777 strips every permission bit from a newly created file, so the expected mode can
  // result only if it is set explicitly after creation.
  for (mode_t mask : {0000, 0077, 0777}) {
    for (mode_t mode : {0600, 0644, 0640}) {
      Umask um(mask);
      TempDir dir;
      auto path = dir.sub("state.json");
      // The old text has 26 bytes and the new one 3, so overwriting in place without truncation
      // would leave a visible tail.
      writeFile(path, "old content that is longer", 0600);
      ASSERT_TRUE(atomicBytes(path, "new", mode));
      EXPECT_EQ(modeOf(path), mode) << "umask " << mask;
      EXPECT_EQ(readFile(path), "new");
      EXPECT_FALSE(hasWriteLeftover(dir.path()));
    }
  }
}

TEST(AtomicBytes, RefusesNonRegularTargets) {
  TempDir dir;
  writeFile(dir.sub("target"), "kept");
  ASSERT_EQ(::symlink("target", dir.sub("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.sub("directory").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);
  for (std::string name : {"link", "directory", "fifo"}) {
    auto ok = atomicBytes(dir.sub(name), "new", 0600);
    ASSERT_FALSE(ok) << name;
    EXPECT_EQ(ok.error().message, "refusing to replace a nonregular state file");
  }
  char buf[64] = {};
  // readlink adds no terminator. The zeroed buffer and the byte held back supply it, and 6 is the
  // length of "target".
  ASSERT_EQ(::readlink(dir.sub("link").c_str(), buf, sizeof buf - 1), 6);
  EXPECT_STREQ(buf, "target");
  EXPECT_EQ(readFile(dir.sub("target")), "kept");
  EXPECT_FALSE(hasWriteLeftover(dir.path()));
}

// A file-size limit makes the write itself fail after the temporary file was
// created: the old content must survive and the temporary file must go.
TEST(AtomicBytes, FailedWriteLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  auto existing = dir.sub("existing.json");
  writeFile(existing, "old");
  auto fresh = dir.sub("fresh.json");

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises SIGXFSZ, which kills the process by default. With the signal
  // ignored, the write fails with EFBIG and the error path can run.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
  // Sixteen bytes is far below the 4096 to be written.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string big(4096, 'x');
  // Both results are stored and judged after the limit and the signal are restored, because an
  // assertion that returned here would leave the rest of the test process under the 16-byte limit.
  auto a = atomicBytes(existing, big, 0600);
  auto b = atomicBytes(fresh, big, 0600);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().code, EFBIG);
  EXPECT_EQ(readFile(existing), "old");
  EXPECT_FALSE(core::pathExists(fresh));
  EXPECT_FALSE(hasWriteLeftover(dir.path()));
}

// Unlike ensure, atomicBytes does not create missing parents; the caller must have made the
// directory.
TEST(AtomicBytes, MissingDirectoryCreatesNothing) {
  TempDir dir;
  auto ok = atomicBytes(dir.sub("absent/state.json"), "x", 0600);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().code, ENOENT);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(Atomic, WritesIndentedJsonPrivately) {
  // With no umask, the 0600 checked below has to come from atomic itself.
  Umask um(0);
  TempDir dir;
  auto path = dir.sub("doc.json");
  core::Json value = core::Json::object();
  // "b" is inserted before "a" and expected first in the output, so members keep insertion order
  // and are not sorted.
  value["b"] = 1;
  value["a"] = core::Json::array({true});
  ASSERT_TRUE(atomic(path, value));
  EXPECT_EQ(readFile(path), "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}\n");
  EXPECT_EQ(modeOf(path), 0600u);
}

// Whitespace after the value is accepted, anything else is trailing data; the NUL row passes
// length 5 explicitly because a C string would end after "{}". The size rows straddle the limit: 2
// bytes plus 4194302 spaces is exactly 4194304 and accepted, one more is refused. A FIFO without a
// writer would block an ordinary open, so that row also requires read to return at all.
TEST(Read, ChecksTheFileBeforeDecoding) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string error;  // empty: accepted
  } cases[] = {
      {"valid", [](auto& p) { writeFile(p, "{\"a\": 1}\n \t\n"); }, ""},
      {"second value", [](auto& p) { writeFile(p, "{} {}"); }, "trailing state data"},
      {"stray character", [](auto& p) { writeFile(p, "{}\nx"); }, "trailing state data"},
      {"a NUL byte and a second value", [](auto& p) { writeFile(p, std::string("{}\0{}", 5)); }, "trailing state data"},
      {"100,000 nested lists in a member never read",
       [](auto& p) { writeFile(p, R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"); },
       "JSON nesting is too deep"},
      {"group readable", [](auto& p) { writeFile(p, "{}", 0640); }, "state file is not private to this user"},
      {"other readable", [](auto& p) { writeFile(p, "{}", 0604); }, "state file is not private to this user"},
      {"two links",
       [&](auto& p) {
         writeFile(p, "{}");
         // The extra name raises the link count to 2 while the mode stays private. A failed ASSERT
         // leaves just this lambda, not the test.
         ASSERT_EQ(::link(p.c_str(), (p + ".other").c_str()), 0);
       },
       "state file is not private to this user"},
      {"fifo", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "invalid or oversized state file"},
      {"directory", [](auto& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "invalid or oversized state file"},
      {"exactly 4 MiB", [](auto& p) { writeFile(p, "{}" + std::string(kMaxStateFile - 2, ' ')); }, ""},
      {"4 MiB and one byte",
       [](auto& p) { writeFile(p, "{}" + std::string(kMaxStateFile - 1, ' ')); },
       "invalid or oversized state file"},
  };
  for (const auto& c : cases) {
    auto path = dir.sub(c.name);
    c.make(path);
    auto doc = read(path);
    if (c.error.empty()) {
      EXPECT_TRUE(doc) << c.name << ": " << doc.error().message;
    } else {
      ASSERT_FALSE(doc) << c.name;
      EXPECT_EQ(doc.error().message, c.error) << c.name;
    }
  }
}

TEST(Read, NeverFollowsASymbolicLink) {
  TempDir dir;
  writeFile(dir.sub("real.json"), "{}");
  // The target is a valid private document, so following the link would succeed; ELOOP is what
  // open reports for a link under O_NOFOLLOW.
  ASSERT_EQ(::symlink(dir.sub("real.json").c_str(), dir.sub("link.json").c_str()), 0);
  auto doc = read(dir.sub("link.json"));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().code, ELOOP);
}

TEST(Read, ReportsMalformedJson) {
  TempDir dir;
  writeFile(dir.sub("bad.json"), "{\"a\": }");
  auto doc = read(dir.sub("bad.json"));
  ASSERT_FALSE(doc);
  // Only the prefix is compared, since the rest is parser detail. An empty file is malformed too,
  // not an empty document.
  EXPECT_TRUE(doc.error().message.starts_with("invalid JSON: ")) << doc.error().message;
  writeFile(dir.sub("empty.json"), "");
  doc = read(dir.sub("empty.json"));
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().message.starts_with("invalid JSON: ")) << doc.error().message;
}

TEST(WithLock, RunsTheFunctionAndKeepsAPrivateLockFile) {
  Umask um(0);
  TempDir dir;
  // The directory does not exist yet: withLock has to create it, and the mode checks below cover
  // both it and the lock file.
  auto root = dir.sub("root");
  bool ran = false;
  auto ok = withLock(root, [&]() -> Status {
    ran = true;
    return core::fail("inner failure");
  });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "inner failure");
  EXPECT_TRUE(ran);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root + "/workspace.lock"), 0600u);
  // The lock was released although the function failed.
  EXPECT_TRUE(withLock(root, [] { return Status{}; }));
}

TEST(WithLock, RefusesALockFileThatIsNotPrivate) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"hard link",
       [&](const std::string& lock) {
         writeFile(lock, "");
         ASSERT_EQ(::link(lock.c_str(), (lock + "-second").c_str()), 0);
       }},
      {"readable by others", [](const std::string& lock) { writeFile(lock, "", 0644); }},
  };
  for (const auto& c : cases) {
    auto root = dir.sub(c.name);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    c.make(root + "/workspace.lock");
    bool ran = false;
    auto ok = withLock(root, [&] {
      ran = true;
      return Status{};
    });
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error().message, "workspace lock is not a private regular file") << c.name;
    EXPECT_FALSE(ran) << c.name;
  }
  // Kept apart from the table because a symbolic link fails with the code ELOOP instead of the
  // message about a private regular file.
  auto root = dir.sub("symlink");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  writeFile(dir.sub("elsewhere"), "");
  ASSERT_EQ(::symlink(dir.sub("elsewhere").c_str(), (root + "/workspace.lock").c_str()), 0);
  bool ran = false;
  auto ok = withLock(root, [&] {
    ran = true;
    return Status{};
  });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().code, ELOOP);
  EXPECT_FALSE(ran);
}

// Each child records when it enters and leaves its locked section; with the
// lock working the records of different children never interleave.
TEST(WithLock, ProcessesNeverOverlap) {
  TempDir dir;
  auto root = dir.sub("root");
  auto log = dir.sub("log");
  constexpr int kChildren = 4, kRounds = 25;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; c++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens the log itself, and O_APPEND puts every write at the current end, so the
      // file shows the order in which the sections ran.
      int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      for (int r = 0; r < kRounds; r++) {
        auto ok = withLock(root, [&] {
          char line[32];
          int n = std::snprintf(line, sizeof line, "+%d\n", c);
          if (::write(fd, line, n) != n) return Status(core::fail("write"));
          // Sleeping between the two records widens the window in which a broken lock would let
          // another child write.
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          n = std::snprintf(line, sizeof line, "-%d\n", c);
          if (::write(fd, line, n) != n) return Status(core::fail("write"));
          return Status{};
        });
        // _exit skips destructors; returning from the child would destroy its copy of TempDir and
        // go on running the test program. Status 2 reaches the parent through waitpid.
        if (!ok) ::_exit(2);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (auto pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = core::split(readFile(log), '\n');
  lines.pop_back();  // after the final line feed
  // 4 children with 25 rounds and 2 records each give 200 lines.
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kChildren * kRounds));
  // Records are checked in pairs: "+2" must be followed directly by "-2". A sequence "+2", "+0",
  // "-2" fails at the first pair.
  for (size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_EQ(lines[i][0], '+') << "line " << i;
    ASSERT_EQ(lines[i + 1], "-" + lines[i].substr(1)) << "line " << i;
  }
}

// The lock is waited for within the caller's context and limit; fn runs
// only while the lock is held and the context still lives.
TEST(WithLock, WaitEndsWithTheContextOrTheLimit) {
  TempDir dir;
  auto root = dir.sub("root");
  // The lock file is opened by hand below, which needs its directory to exist already.
  ASSERT_TRUE(ensure(root));
  auto lockPath = root + "/workspace.lock";
  auto other = core::openFile(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  ASSERT_TRUE(other) << other.error().message;
  // The competing holder lives in this same process, so the test relies on the lock excluding a
  // second open of the file and not merely another process.
  auto held = core::tryLock(std::move(*other), lockPath);
  ASSERT_TRUE(held) << held.error().message;
  bool ran = false;
  auto body = [&] {
    ran = true;
    return Status{};
  };

  // The 50 ms limit appears in the message as 0.05 seconds, so fractions are kept.
  auto limited = withLock(core::Context::background(), root, body, std::chrono::milliseconds(50));
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().is(ETIMEDOUT));
  EXPECT_EQ(limited.error().message, "lock " + root + ": held elsewhere for longer than 0.05 seconds");

  // No limit is passed here, so the wait is unbounded and the context deadline alone ends it.
  auto timed = core::Context::withTimeout(core::Context::background(), std::chrono::milliseconds(50));
  auto ended = withLock(timed.context, root, body);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "context deadline exceeded");

  // Frees the lock first, so the next refusal can come only from the cancelled context and not
  // from waiting.
  held->reset();
  auto done = core::Context::withCancel(core::Context::background());
  done.cancel();
  EXPECT_FALSE(withLock(done.context, root, body));
  // One check covers all three refused calls, since each shares this flag. The last call then
  // shows that the same body runs once the lock is free and the context is live.
  EXPECT_FALSE(ran);
  EXPECT_TRUE(withLock(core::Context::background(), root, body));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vqx::workspace
