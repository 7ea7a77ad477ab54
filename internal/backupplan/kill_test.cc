// A process killed with SIGKILL in the middle of Seal or Open leaves nothing
// half-published: no destination that is not complete, and a bundle prefix
// that Open refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "internal/backupplan/portable.h"
#include "internal/backupplan/test_support.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/tempdir.h"

namespace vqx::backupplan {
namespace {

using testing::keyFromHex;
using testing::pattern;
using vqx::testing::readFile;
using vqx::testing::writeFile;

// Seal and Open use the same key throughout, so an authentication failure in these tests comes
// from the bundle's bytes and not from a wrong key.
const std::string kKillKeyHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Regular files and their contents below root, for comparing two trees.
std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> out;
  auto names = core::listDirectory(root);
  // A root that cannot be listed gives an empty map, which never equals the fixture's expected
  // tree of five files.
  if (!names) return out;
  for (const auto& n : *names) out[n] = readFile(root + "/" + n);
  return out;
}

// Names the working directories of Open found directly in dir; a dir that cannot be listed counts
// as having none.
std::vector<std::string> decryptDirectories(const std::string& dir) {
  std::vector<std::string> out;
  auto names = core::listDirectory(dir);
  if (names)
    for (const auto& n : *names)
      if (core::hasPrefix(n, ".vqx-decrypt-")) out.push_back(n);
  return out;
}

// Runs fn in a child process and kills it after delay; true when it was
// still running then.
bool runAndKill(const std::function<void()>& fn, std::chrono::microseconds delay) {
  // The child works on a copy of the test's memory but on the same files, so the parent learns of
  // its work only from the disk. It ends with _exit, so it neither returns into the test framework
  // nor runs exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that finished before the signal stays unreaped until waitpid, so its pid cannot belong
  // to another process when kill runs; it then reports a normal exit and the result is false.
  return WIFSIGNALED(status);
}

class Kill : public ::testing::Test {
 protected:
  void SetUp() override {
    src = t.sub("src");
    ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
    writeFile(src + "/bundle.json", "{\"schemaVersion\":1}\n", 0600);
    // Four parts of 1 MiB each, 4,194,304 bytes together, with the index passed to pattern as its
    // second argument.
    for (int i = 0; i < 4; ++i) writeFile(src + "/part" + std::to_string(i), pattern(1 << 20, i), 0600);
    expected = contents(src);
  }

  // Runs fn in this process; the tests scale their kill delays by the result.
  std::chrono::microseconds measure(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }

  vqx::testing::TempDir t;
  std::string src;
  std::map<std::string, std::string> expected;
  RecoveryKey key = keyFromHex(kKillKeyHex);
  core::Context bg = core::Context::background();
  // The seed is fixed, but the delays still vary between runs because they are reduced modulo a
  // measured time.
  std::mt19937_64 rng{42};
};

TEST_F(Kill, KilledSealLeavesNoBundleOrOneThatOpenJudges) {
  auto took = measure([&] { ASSERT_TRUE(seal(bg, src, t.sub("timing"), key).has_value()); });
  std::map<std::string, int> outcome;
  for (int i = 0; i < 20; ++i) {
    std::string bundle = t.sub("b" + std::to_string(i)), dest = t.sub("d" + std::to_string(i));
    // Delays range from zero to one and a half times the measured run. With 10,000 µs measured,
    // the modulus is 15,001 and the delay 0 to 15,000 µs, so some kills can come after the work
    // has ended.
    auto delay = std::chrono::microseconds(rng() % (took.count() * 3 / 2 + 1));
    // The status is dropped because it exists only in the child.
    runAndKill([&] { (void)seal(bg, src, bundle, key); }, delay);
    if (!core::pathExists(bundle)) {
      ++outcome["no bundle"];
      continue;
    }
    auto s = open(bg, bundle, dest, key);
    if (s) {
      EXPECT_EQ(contents(dest), expected);
      ++outcome["complete bundle"];
      continue;
    }
    const std::string& m = s.error().message;
    // The cut may fall in the header, inside a frame or between frames, and each has its own
    // message. Any other error, such as one from reading the file, fails the test.
    bool judged = m == "encrypted backup header is incomplete" || m == "encrypted backup frame is truncated" ||
                  m == "encrypted backup is truncated; authenticated final frame missing" ||
                  m == "encrypted backup authentication failed; check the recovery key and object integrity";
    EXPECT_TRUE(judged) << m;
    EXPECT_FALSE(core::pathExists(dest));
    ++outcome["prefix refused"];
  }
  for (const auto& [k, v] : outcome) std::cout << "killed Seal, " << k << ": " << v << "\n";
  // The opens above ran to their end in this process, so even the refused ones must have cleared
  // their working directories beside dest.
  EXPECT_TRUE(decryptDirectories(t.path()).empty());
}

TEST_F(Kill, KilledOpenPublishesNothingHalfAndTheNextOpenCleansUp) {
  ASSERT_TRUE(seal(bg, src, t.sub("b"), key).has_value());
  std::string parent = t.sub("restore");
  ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
  auto took = measure([&] { ASSERT_TRUE(open(bg, t.sub("b"), parent + "/timing", key).has_value()); });
  std::map<std::string, int> outcome;
  for (int i = 0; i < 20; ++i) {
    std::string dest = parent + "/d" + std::to_string(i);
    auto delay = std::chrono::microseconds(rng() % (took.count() * 3 / 2 + 1));
    runAndKill([&] { (void)open(bg, t.sub("b"), dest, key); }, delay);
    if (core::pathExists(dest)) {
      EXPECT_EQ(contents(dest), expected);
      ++outcome["complete destination"];
    } else {
      ++outcome["no destination"];
    }
    // A leftover is only counted, since a killed process cannot clean up after itself.
    if (!decryptDirectories(parent).empty()) ++outcome["decrypt directory left"];
    std::string next = parent + "/next" + std::to_string(i);
    // The next Open in the same parent has to succeed and also remove what the killed one left. It
    // takes a new name because dest may already exist.
    auto s = open(bg, t.sub("b"), next, key);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(contents(next), expected);
    EXPECT_TRUE(decryptDirectories(parent).empty());
  }
  for (const auto& [k, v] : outcome) std::cout << "killed Open, " << k << ": " << v << "\n";
}

}  // namespace
}  // namespace vqx::backupplan
