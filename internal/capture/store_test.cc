/*
 * These tests run the capture store against a fresh temporary data root each time and compare
 * exact error messages, file contents and file order. They follow the store's own sequence:
 * configure writes the token, configuration and SDK, save adds events, and the listing, show and
 * clear calls work on what was saved. History order follows modification time, so tests that
 * depend on it pin the times of older events after saving them. Limits are mostly tested in pairs,
 * at the last accepted size and the first refused one.
 */
#include "internal/capture/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "internal/capture/sdk.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/tempdir.h"

namespace vqx::capture {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Success gives an empty string, so one comparison covers both the expected message and expected
// success. A failure with an empty message would pass as success.
std::string errorOf(const Status& s) { return s ? "" : s.error().message; }
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "" : r.error().message;
}

std::string configPath(const TempDir& dir) { return dir.path() + "/capture/config.json"; }

// Both values are pasted into the JSON text without escaping, so they must not contain quotes or
// backslashes.
void writeConfig(const TempDir& dir, const std::string& socket, const std::string& token) {
  writeFile(configPath(dir), "{\"enabled\": true, \"socket\": \"" + socket + "\", \"token\": \"" + token + "\"}\n");
}

// Project and file stay empty and line stays 0, which keeps the stored envelope small and of
// constant size. The byte-limit test counts on that.
Payload dump(std::string value) { return Payload{.kind = "dump", .value = std::move(value)}; }

// Gives the event file a modification time so that order does not hang on
// the clock's resolution.
void setMtime(const TempDir& dir, const std::string& id, long seconds) {
  // The first entry is the access time and the second the modification time. A failed assertion
  // here returns only from this helper, and the calling test runs on.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (eventsDir(dir.path()) + "/" + id + ".json").c_str(), times, 0), 0);
}

// One data root goes through its whole life here: unconfigured, enabled, disabled, then with a
// damaged configuration.
TEST(CaptureConfig, ReadConfigureAndRefusals) {
  TempDir dir;
  auto empty = read(dir.path());
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_FALSE(empty->enabled);
  EXPECT_EQ(empty->token, "");

  auto sdk = configure(dir.path(), true);
  ASSERT_TRUE(sdk) << sdk.error().message;
  EXPECT_EQ(*sdk, dir.path() + "/capture/sdk.php");
  auto first = read(dir.path());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->enabled);
  EXPECT_EQ(first->socket, dir.path() + "/capture/collector.sock");
  // The token is 64 lowercase hexadecimal digits, the text form of 32 bytes.
  EXPECT_TRUE(core::isLowerHex(first->token, 64));
  EXPECT_EQ(readFile(*sdk), embeddedSDK());

  ASSERT_TRUE(configure(dir.path(), false));
  auto second = read(dir.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->enabled);
  // Switching capture off must not replace the token; configure creates one on first use only.
  EXPECT_EQ(second->token, first->token);

  const auto socket = first->socket;
  // Each case breaks one rule: a socket path other than the data root's own, a token of 63 digits,
  // and a token of the right length with a bad digit. The third keeps 64 characters so that it
  // gets past the length check and reaches the digit check.
  struct Case {
    std::string socket, token, want;
  } cases[] = {
      {dir.path() + "/elsewhere.sock", first->token, "invalid capture configuration"},
      {socket, first->token.substr(1), "invalid capture configuration"},
      {socket, "g" + first->token.substr(1), "invalid capture token: invalid hexadecimal character \"g\" at offset 0"},
  };
  for (const auto& c : cases) {
    writeConfig(dir, c.socket, c.token);
    EXPECT_EQ(errorOf(read(dir.path())), c.want) << c.socket << " " << c.token;
    // configure refuses a damaged configuration with the same message as read and does not repair
    // it by making a new token.
    EXPECT_EQ(errorOf(configure(dir.path(), true)), c.want);
  }
}

TEST(CaptureConfig, LongDataRootWritesNothing) {
  TempDir dir;
  // The name alone is 100 bytes and "/capture/collector.sock" adds 23, so the socket path exceeds
  // kMaxSocketPath however short the temporary directory is.
  const auto root = dir.path() + "/" + std::string(100, 'r');
  EXPECT_EQ(errorOf(configure(root, true)), "choose a shorter VQX_HOME for the private capture socket");
  // The length must be checked before anything is created, or a refused call would leave a
  // directory behind.
  EXPECT_FALSE(core::pathExists(root));
}

TEST(CaptureSDK, PathOnlyForAnIntactCopy) {
  TempDir dir;
  EXPECT_EQ(errorOf(sdkPath(dir.path())), "enable capture before attaching it to a PHP site");
  auto sdk = configure(dir.path(), false);
  ASSERT_TRUE(sdk);
  // A configured but disabled capture still attaches.
  EXPECT_EQ(sdkPath(dir.path()).value_or(""), *sdk);

  std::string changed(embeddedSDK());
  // Flipping one bit keeps the size the same, so only a comparison of the contents can notice the
  // change.
  changed[changed.size() / 2] ^= 1;
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string want;
    // False where the test does not go on to restore the SDK with configure.
    bool repairable = true;
  } cases[] = {
      {"one byte", [&] { writeFile(*sdk, changed); }, "capture SDK changed; run vqx capture enable to restore it"},
      {"mode", [&] { ASSERT_EQ(::chmod(sdk->c_str(), 0644), 0); }, "capture SDK is not an intact private helper"},
      {"extra byte", [&] { writeFile(*sdk, std::string(embeddedSDK()) + "\n"); },
       "capture SDK is not an intact private helper"},
      {"second link",
       [&] { ASSERT_EQ(::link(sdk->c_str(), (dir.path() + "/capture/other.php").c_str()), 0); },
       "capture SDK is not an intact private helper"},
      {"symbolic link",
       [&] {
         // The link's target holds the exact SDK bytes, so the refusal is due to the link itself
         // and not to the contents.
         writeFile(dir.path() + "/copy.php", std::string(embeddedSDK()));
         ASSERT_EQ(::unlink(sdk->c_str()), 0);
         ASSERT_EQ(::symlink((dir.path() + "/copy.php").c_str(), sdk->c_str()), 0);
       },
       "open " + *sdk + ": too many levels of symbolic links", false},
  };
  // Each case damages an intact copy, and the configure call at the end of the round restores it
  // for the next one. The extra hard link is removed in every round, which does nothing when it
  // does not exist.
  for (const auto& c : cases) {
    c.damage();
    EXPECT_EQ(errorOf(sdkPath(dir.path())), c.want) << c.name;
    ::unlink((dir.path() + "/capture/other.php").c_str());
    // The symbolic link stays in place after this, so its case must remain last; a later case
    // would start from the link instead of an intact file.
    if (!c.repairable) continue;
    // Enabling or disabling again restores the embedded copy.
    ASSERT_TRUE(configure(dir.path(), true)) << c.name;
    EXPECT_EQ(sdkPath(dir.path()).value_or(""), *sdk) << c.name;
  }
}

TEST(CaptureValidate, Table) {
  // nested(2) gives "[[]]", so the argument is the exact depth of arrays.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string numbers = "[";
  // 8191 numbers and the two brackets make 8193 tokens, not counting commas, and are refused. The
  // shorter list below makes 8192 and is accepted.
  for (int i = 0; i < 8191; i++) numbers += i ? ",1" : "1";
  numbers += "]";
  std::string fewer = "[";
  for (int i = 0; i < 8190; i++) fewer += i ? ",1" : "1";
  fewer += "]";
  // The line number is accepted from 0 to 100000000 and refused one step outside either end. Depth
  // is accepted at 24 and refused at 25.
  struct Case {
    std::string kind;
    std::int64_t line;
    std::string value, want;
  } cases[] = {
      {"dump", 0, "{\"a\": 1.50}", ""},
      {"exception", 100000000, "null", ""},
      {"Dump", 0, "1", "unknown diagnostic kind"},
      {"", 0, "1", "unknown diagnostic kind"},
      {"log", -1, "1", "invalid diagnostic metadata"},
      {"log", 100000001, "1", "invalid diagnostic metadata"},
      {"log", 0, "", "invalid diagnostic metadata"},
      {"log", 0, "[1,", "invalid diagnostic metadata"},
      {"log", 0, nested(24), ""},
      {"log", 0, nested(25), "diagnostic value is too deep"},
      {"log", 0, fewer, ""},
      {"log", 0, numbers, "diagnostic value is too complex"},
  };
  // Only the first 40 bytes of a value are printed on failure, since the long lists run to about
  // 16 KB.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(validate(c.kind, "", "", c.line, c.value)), c.want) << c.kind << " " << c.value.substr(0, 40);
  }
  EXPECT_EQ(errorOf(validate("log", std::string(257, 'p'), "", 0, "1")), "invalid diagnostic metadata");
  // Project and file are both at their limits, 256 and 4096 bytes, in one accepted call; the calls
  // around it exceed one limit each by a single byte.
  EXPECT_EQ(errorOf(validate("log", std::string(256, 'p'), std::string(4096, 'f'), 0, "1")), "");
  EXPECT_EQ(errorOf(validate("log", "", std::string(4097, 'f'), 0, "1")), "invalid diagnostic metadata");
}

TEST(CaptureHistory, StoresPostedTextAndReadsItBack) {
  TempDir dir;
  ASSERT_TRUE(configure(dir.path(), true));
  const std::string id(32, 'a');
  // The value mixes white space inside and outside strings, a trailing zero, an escape and HTML
  // characters, each of which a parse and re-encode could change.
  Payload p{.kind = "dump", .project = "shop", .file = "/srv/a<b>.php", .line = 7,
            .value = "{ \"n\" : 1.50,\n \"s\" : \"a b\\u00e9<&>\" }"};
  ASSERT_TRUE(save(dir.path(), id, "2026-01-02T03:04:05.5Z", p));
  const auto path = eventsDir(dir.path()) + "/" + id + ".json";
  EXPECT_EQ(readFile(path),
            "{\"id\":\"" + id +
                "\",\"receivedAt\":\"2026-01-02T03:04:05.5Z\",\"payload\":{\"kind\":\"dump\",\"project\":\"shop\","
                "\"file\":\"/srv/a<b>.php\",\"line\":7,\"value\":{\"n\":1.50,\"s\":\"a b\\u00e9<&>\"}}}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask includes the set-ID and sticky bits, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto shown = show(dir.path(), id);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->payload.file, "/srv/a<b>.php");
  EXPECT_EQ(shown->payload.line, 7);
  EXPECT_EQ(shown->payload.value, "{\"n\":1.50,\"s\":\"a b\\u00e9<&>\"}");
  // Event IDs are lowercase, so this one is refused for its form, while the well-formed unknown ID
  // below reports ENOENT.
  EXPECT_EQ(errorOf(show(dir.path(), std::string(32, 'A'))), "invalid capture event ID");
  const auto missing = show(dir.path(), std::string(32, 'b'));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ENOENT));

  // A stored event whose id does not match its name fails the listing.
  writeFile(eventsDir(dir.path()) + "/" + std::string(32, 'c') + ".json", readFile(path));
  // One bad file fails the whole listing; it is not skipped.
  EXPECT_EQ(errorOf(events(dir.path())), "invalid stored event");
  EXPECT_EQ(errorOf(show(dir.path(), std::string(32, 'c'))), "invalid stored event");
}

TEST(CaptureHistory, PrunesOldestByCountAndBytes) {
  TempDir dir;
  ASSERT_TRUE(configure(dir.path(), true));
  auto idOf = [](int i) {
    char buf[33];
    // Gives 32 lowercase hexadecimal digits and the terminating null, which fill the 33 bytes
    // exactly; 200 ends in "c8".
    std::snprintf(buf, sizeof buf, "%032x", i);
    return std::string(buf);
  };
  // Older files get older times; the newest save keeps the present clock.
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(save(dir.path(), idOf(i), "t", dump("1")));
    setMtime(dir, idOf(i), 1000000 + i);
  }
  // The 201st event goes over kMaxEvents, so the oldest, number 0, is removed. Listings put the
  // newest first.
  ASSERT_TRUE(save(dir.path(), idOf(200), "t", dump("1")));
  auto files = historyFiles(dir.path());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 200u);
  EXPECT_EQ(files->front().name, idOf(200) + ".json");
  EXPECT_EQ(files->back().name, idOf(1) + ".json");

  ASSERT_TRUE(clear(dir.path()));
  // With its quotes the value is 261882 bytes, and the envelope adds about a hundred. Each file
  // thus stays below 262144 bytes, a 32nd of kMaxHistoryBytes: 32 files fit and a 33rd does not.
  const std::string big = "\"" + std::string(262000 - 120, 'x') + "\"";
  for (int i = 0; i < 40; i++) {
    ASSERT_TRUE(save(dir.path(), idOf(i), "t", dump(big)));
    setMtime(dir, idOf(i), 2000000 + i);
  }
  files = historyFiles(dir.path());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 32u);
  EXPECT_EQ(files->front().name, idOf(39) + ".json");
  // Of events 0 to 39 the newest 32 remain, which are 8 to 39.
  EXPECT_EQ(files->back().name, idOf(8) + ".json");

  // The value alone is 270338 bytes, already over kMaxEventFile before the envelope is added.
  EXPECT_EQ(errorOf(save(dir.path(), idOf(99), "t", dump("\"" + std::string(270336, 'x') + "\""))),
            "encoded diagnostic is too large");
}

TEST(CaptureHistory, PreviewsCutAtCharacterBoundary) {
  TempDir dir;
  ASSERT_TRUE(configure(dir.path(), true));
  // A three-byte character at bytes 239 to 241 of the compact text.
  const std::string across = "\"" + std::string(237, 'a') + "\u20ac" + std::string(60, 'b') + "\"";
  // Exactly 240 bytes with its quotes, the longest text shown whole and without an ellipsis.
  const std::string exact = "\"" + std::string(238, 'c') + "\"";
  ASSERT_TRUE(save(dir.path(), std::string(32, '1'), "t", dump(across)));
  // The old time puts this event second in the summaries checked below.
  setMtime(dir, std::string(32, '1'), 1000);
  ASSERT_TRUE(save(dir.path(), std::string(32, '2'), "t", dump(exact)));
  auto sums = summaries(dir.path());
  ASSERT_TRUE(sums) << sums.error().message;
  ASSERT_EQ(sums->size(), 2u);
  EXPECT_EQ((*sums)[0].preview, exact);
  // The quote and 237 letters fill 238 bytes. A cut at 240 would split the three-byte character,
  // so the preview stops before it.
  EXPECT_EQ((*sums)[1].preview, across.substr(0, 238) + "\u2026");
}

TEST(CaptureHistory, ForeignAndUnsafeFiles) {
  TempDir dir;
  ASSERT_TRUE(configure(dir.path(), true));
  // This local name hides the events function, hence the qualified call below.
  const auto events = eventsDir(dir.path());
  writeFile(events + "/notes.txt", "mine", 0644);
  // An uppercase name is not an event ID, so listing and clearing pass over this file as foreign.
  writeFile(events + "/" + std::string(32, 'A') + ".json", "{}", 0644);
  ASSERT_TRUE(save(dir.path(), std::string(32, 'e'), "t", dump("[1, 2]")));
  auto all = capture::events(dir.path());
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().payload.value, "[1,2]");
  ASSERT_TRUE(clear(dir.path()));
  EXPECT_TRUE(core::pathExists(events + "/notes.txt"));
  EXPECT_TRUE(core::pathExists(events + "/" + std::string(32, 'A') + ".json"));
  // The fallback holds one element, so a failed listing gives size 1 and cannot pass for an empty
  // history.
  EXPECT_EQ(historyFiles(dir.path()).value_or(std::vector<HistoryFile>{{}}).size(), 0u);

  const auto unsafe = events + "/" + std::string(32, 'f') + ".json";
  // A file named like an event is not passed over as foreign: at mode 0644 it stops both listing
  // and clearing, and clear leaves it in place.
  writeFile(unsafe, "{}", 0644);
  EXPECT_EQ(errorOf(summaries(dir.path())), "unsafe capture history file");
  EXPECT_EQ(errorOf(clear(dir.path())), "unsafe capture history file");
  EXPECT_TRUE(core::pathExists(unsafe));
  ASSERT_EQ(::unlink(unsafe.c_str()), 0);

  // Both foreign files are removed so that the entry count below is exact.
  ASSERT_EQ(::unlink((events + "/notes.txt").c_str()), 0);
  ASSERT_EQ(::unlink((events + "/" + std::string(32, 'A') + ".json").c_str()), 0);
  for (int i = 0; i < 1023; i++) writeFile(events + "/x" + std::to_string(i), "");
  // 1023 foreign names and the lock file make 1024 entries: still listed.
  EXPECT_TRUE(historyFiles(dir.path()));
  // This is entry 1025, one more than kMaxHistoryEntries.
  writeFile(events + "/x-last", "");
  EXPECT_EQ(errorOf(historyFiles(dir.path())), "capture history contains too many unexpected files");
}

}  // namespace
}  // namespace vqx::capture
