/*
 * Checks the redacting filter against an in-memory destination that can be told to fail. The tests
 * cut the secret at different places, look at what is held back before a flush, pass on
 * destination errors and write from two threads. Expected lengths follow from a 64-byte secret, of
 * which the filter may hold back 63 bytes.
 */
#include "internal/control/credential_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vqx::control {
namespace {

// Collects what reaches the log; fails every write once told to.
struct Recorder final : ByteWriter {
  std::string got;
  // Read at each write, so a test can break the destination after the filter has been built on it.
  bool broken = false;
  Result<std::size_t> write(std::string_view bytes) override {
    if (broken) return core::fail("write service.log: no space left on device", 28);
    got.append(bytes);
    return bytes.size();
  }
};

const std::string kSecret = "Zq3vP9xL2mN8rT4wK7yB1cD6fG0hJ5sA" "eU7vK9uU9nK9sE1zX1hE1rQ7rR3jU1bW";

// Writes the pieces in order, then flushes; returns what the log received.
std::string through(const std::vector<std::string>& pieces) {
  // The filter keeps a reference to out, so out is declared first and destroyed last.
  Recorder out;
  CredentialLog log(out, kSecret);
  for (const auto& p : pieces) {
    auto n = log.write(p);
    EXPECT_TRUE(n.has_value());
    EXPECT_EQ(*n, p.size());
  }
  EXPECT_TRUE(log.flush().has_value());
  return out.got;
}

TEST(CredentialLog, TheSecretNeverReachesTheLogHoweverItIsCut) {
  // The byte counts in these tests, such as 63 held back and 36 left over, depend on this length.
  ASSERT_EQ(kSecret.size(), 64u);
  EXPECT_EQ(through({"password: " + kSecret + "\n"}), "password: [redacted]\n");
  // Cuts 1 to 63 leave both pieces non-empty, so neither write holds the whole secret.
  for (std::size_t cut = 1; cut < kSecret.size(); cut++) {
    EXPECT_EQ(through({"a " + kSecret.substr(0, cut), kSecret.substr(cut) + " b"}), "a [redacted] b") << cut;
  }
  std::vector<std::string> bytes;
  // One byte per write. The 64th write makes 64 held bytes without a match, so "<" goes out and 63
  // stay; the 65th completes the secret, and ">" waits for the flush.
  for (char c : "<" + kSecret + ">") bytes.emplace_back(1, c);
  EXPECT_EQ(through(bytes), "<[redacted]>");
  EXPECT_EQ(through({kSecret + kSecret}), "[redacted][redacted]");
  EXPECT_EQ(through({kSecret, kSecret, "\n"}), "[redacted][redacted]\n");
  // Left to right without overlap: a run of one repeated character.
  std::string as(64, 'a');
  Recorder out;
  CredentialLog runs(out, as);
  ASSERT_TRUE(runs.write(std::string(100, 'a')).has_value());
  ASSERT_TRUE(runs.flush().has_value());
  // The first 64 characters match and the remaining 100 - 64 = 36 are too few for a second match,
  // so the flush writes them as they are.
  EXPECT_EQ(out.got, "[redacted]" + std::string(36, 'a'));
}

TEST(CredentialLog, HoldsBackOnlyWhatMayBeginTheSecret) {
  Recorder out;
  CredentialLog log(out, kSecret);
  // Shorter than the secret: nothing goes out until the next write or flush.
  ASSERT_TRUE(log.write("ready\n").has_value());
  EXPECT_EQ(out.got, "");
  std::string body(100, '.');
  ASSERT_TRUE(log.write(body).has_value());
  // Of 6 + 100 = 106 bytes 43 go out: the line "ready" with its newline, and 37 dots.
  EXPECT_EQ(out.got, ("ready\n" + body).substr(0, 106 - 63)) << "the log runs at most 63 bytes behind";
  // A trailing 63-character prefix of the secret leaves unchanged at the flush.
  auto prefix = kSecret.substr(0, 63);
  ASSERT_TRUE(log.write(prefix).has_value());
  // The 63 held dots and the 63 new bytes make 126; the first 63 leave, which completes the body,
  // and the prefix stays behind.
  EXPECT_EQ(out.got, "ready\n" + body);
  ASSERT_TRUE(log.flush().has_value());
  EXPECT_EQ(out.got, "ready\n" + body + prefix);
  ASSERT_TRUE(log.flush().has_value());
  EXPECT_EQ(out.got, "ready\n" + body + prefix) << "a second flush writes nothing again";
}

TEST(CredentialLog, AFailingDestinationGivesItsError) {
  Recorder out;
  CredentialLog log(out, kSecret);
  out.broken = true;
  // Long enough that 200 - 63 = 137 bytes must go out at once, so the write itself meets the
  // error.
  auto n = log.write(std::string(200, 'x'));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message, "write service.log: no space left on device");

  CredentialLog other(out, kSecret);
  ASSERT_TRUE(other.write("short").has_value()) << "held back, so nothing is written yet";
  // The error that the short write could not show appears here, with its code intact.
  auto f = other.flush();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().code, 28);
}

TEST(CredentialLog, ConcurrentWritersNeverInterleaveInsideAWrite) {
  Recorder out;
  CredentialLog log(out, kSecret);
  auto writer = [&](char c) {
    // Every write ends with a complete secret, so nothing stays held for the other thread's next
    // write to follow.
    for (int i = 0; i < 2000; i++) ASSERT_TRUE(log.write(std::string(10, c) + kSecret).has_value());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  ASSERT_TRUE(log.flush().has_value());
  // Even the first 8 characters must be absent, which also catches a secret that leaked in part.
  EXPECT_EQ(out.got.find(kSecret.substr(0, 8)), std::string::npos);
  std::string as = std::string(10, 'a') + "[redacted]", bs = std::string(10, 'b') + "[redacted]";
  // Each of the 2 × 2000 writes becomes 10 letters and the 10-character marker, 80000 bytes in
  // all. The loop below then checks every 20-byte step as one unmixed piece.
  ASSERT_EQ(out.got.size(), 4000 * as.size());
  for (std::size_t i = 0; i < out.got.size(); i += as.size()) {
    auto piece = out.got.substr(i, as.size());
    EXPECT_TRUE(piece == as || piece == bs) << piece;
  }
}

}  // namespace
}  // namespace vqx::control
