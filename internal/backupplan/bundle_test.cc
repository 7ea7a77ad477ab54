/*
 * Checks the bundle format from both sides: what encrypt writes, what decrypt accepts, and which
 * message and how much plaintext come with a refusal. Most tests pass whole strings through the
 * testing helpers, while the limit and cancellation tests call backupplan's functions directly to
 * choose the frame limit or context. The oracle writes and reads the same format, so results are
 * also compared with a second producer. frameOffsets walks a bundle without decrypting it, which
 * shows where to cut, flip and splice.
 */
#include "internal/backupplan/bundle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "internal/backupplan/test_support.h"
#include "internal/core/text.h"
#include "tests/support/tempdir.h"

namespace vqx::backupplan {
namespace {

using testing::decrypt;
using testing::encrypt;
using testing::keyFromHex;
using testing::oracle;
using testing::pattern;

const std::string kKeyHex = "3b1f0c9d2e7a4b5c6d8e9fa0b1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3e4";
// A wrong key and altered data share this message, because a GCM tag that fails to verify does not
// tell which of the two caused it.
const char kAuth[] = "encrypted backup authentication failed; check the recovery key and object integrity";

// Reads big-endian, so 00 10 00 01 gives 1048577. Without the unsigned cast, bytes from 0x80 up
// would turn negative and spoil the sum. The caller must ensure off + 4 <= b.size().
std::uint32_t lengthAt(const std::string& b, std::size_t off) {
  auto p = reinterpret_cast<const unsigned char*>(b.data() + off);
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Offsets of each frame's length field.
std::vector<std::size_t> frameOffsets(const std::string& b) {
  std::vector<std::size_t> out;
  for (std::size_t off = kHeaderSize; off + 4 <= b.size();) {
    out.push_back(off);
    std::uint32_t len = lengthAt(b, off);
    // A 1,000-byte frame at 48 puts the next length field at 48 + 4 + 1000 + 16 = 1068. The length
    // is taken unverified; one that runs past the end just ends the loop.
    off += 4 + len + kTagSize;
    if (len == 0) break;
  }
  return out;
}

TEST(BundleFormat, LayoutAndSizes) {
  auto key = keyFromHex(kKeyHex);
  struct Case {
    std::size_t plain;
    std::vector<std::uint32_t> frames;
  };
  // No data, exactly one full frame, and one byte more: a full last frame still needs a separate
  // terminal frame, and empty input has the terminal frame alone.
  for (const Case& c : {Case{0, {0}}, Case{1048576, {1048576, 0}}, Case{1048577, {1048576, 1, 0}}}) {
    std::string plain = pattern(c.plain);
    std::string b = encrypt(plain, key);
    // Rounds up: 1048577 bytes need 2 data frames, so the bundle has 48 + 1048577 + 2 * 20 + 20 =
    // 1048685 bytes, 20 being a length field plus a tag.
    std::size_t frames = (c.plain + kFrameSize - 1) / kFrameSize;
    EXPECT_EQ(b.size(), 48 + c.plain + 20 * frames + 20) << c.plain;
    EXPECT_EQ(b.substr(0, 8), "VQXBKP1\n");
    std::vector<std::uint32_t> lens;
    for (auto off : frameOffsets(b)) lens.push_back(lengthAt(b, off));
    EXPECT_EQ(lens, c.frames) << c.plain;
    auto d = decrypt(b, key);
    ASSERT_TRUE(d.status.has_value()) << d.status.error().message;
    EXPECT_TRUE(d.out == plain);
  }
  EXPECT_EQ(encrypt("", key).size(), 68u);
}

TEST(BundleFormat, TwoBundlesShareOnlyMagicAndLengths) {
  auto key = keyFromHex(kKeyHex);
  std::string plain = pattern(1048576 + 5000);
  std::string a = encrypt(plain, key), b = encrypt(plain, key);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.substr(0, 8), b.substr(0, 8));
  EXPECT_NE(a.substr(8, 32), b.substr(8, 32));
  EXPECT_NE(a.substr(40, 8), b.substr(40, 8));
  auto offsets = frameOffsets(a);
  ASSERT_EQ(offsets, frameOffsets(b));
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::size_t off = offsets[i];
    EXPECT_EQ(a.substr(off, 4), b.substr(off, 4));
    // Sealed bytes of equal plaintext agree no more than chance allows.
    std::size_t len = lengthAt(a, off) + kTagSize, same = 0;
    for (std::size_t k = off + 4; k < off + 4 + len; ++k) same += a[k] == b[k];
    // Unrelated bytes match about once in 256, so 5,016 sealed bytes should agree in about 20
    // places, against a bound of 159. The + 3 leaves the 16-byte terminal tag room for two chance
    // matches.
    EXPECT_LT(same, len / 32 + 3) << "frame " << i;
  }
}

TEST(BundleFormat, WrongKeyFailsAtFirstFrameWritingNothing) {
  auto key = keyFromHex(kKeyHex);
  auto other = key;
  other[31] ^= 1;
  auto d = decrypt(encrypt(pattern(3000), key), other);
  ASSERT_FALSE(d.status.has_value());
  EXPECT_EQ(d.status.error().message, kAuth);
  EXPECT_TRUE(d.out.empty());
}

// Every row of the refusal table, on a bundle of 1,000-byte frames written by
// the oracle, with a second bundle of the same key for foreign frames.
TEST(BundleFormat, TamperedBundlesAreRefusedWithTheirMessage) {
  auto key = keyFromHex(kKeyHex);
  std::string plain = pattern(4500);
  std::string b = oracle({"encrypt", kKeyHex, "1000"}, plain);
  std::string other = oracle({"encrypt", kKeyHex, "1000"}, plain);
  auto off = frameOffsets(b);
  ASSERT_EQ(off.size(), 6u);  // five data frames and the terminal frame
  // Uses the offsets of b for either bundle, as both have the same frame lengths. It reads off[i +
  // 1], so i stops at 4 and the terminal frame is cut with substr instead.
  auto frame = [&](const std::string& s, std::size_t i) { return s.substr(off[i], off[i + 1] - off[i]); };
  // Rewrites the length field of frame 1 only; frame 0 still opens, so the rows built with it
  // expect one frame of output.
  auto withLength = [&](std::uint32_t len) {
    std::string t = b;
    unsigned char l[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                          static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    std::memcpy(t.data() + off[1], l, 4);
    return t;
  };
  auto flip = [&](std::size_t at) {
    std::string t = b;
    t[at] ^= 0x20;
    return t;
  };
  std::string head = b.substr(0, off[0]);
  std::string tail = b.substr(off[2]);
  // A swapped, dropped or repeated frame keeps its own bytes and length, and fails because its
  // number, part of the nonce and the additional data, no longer matches its place. A cut inside a
  // length field is reported as a missing terminal frame, a cut inside ciphertext or tag as a
  // truncated frame.
  struct Case {
    const char* what;
    std::string bundle;
    std::string message;
    std::size_t frames;  // authenticated frames that may have been written
  } cases[] = {
      {"empty input", "", "encrypted backup header is incomplete", 0},
      {"header cut", b.substr(0, 47), "encrypted backup header is incomplete", 0},
      {"magic changed", flip(6), "unsupported encrypted backup format", 0},
      {"frame length over 1 MiB", withLength(1048577), "invalid encrypted backup frame size", 1},
      {"frame cut", b.substr(0, off[2] - 1), "encrypted backup frame is truncated", 1},
      {"length field cut", b.substr(0, off[2] + 2), "encrypted backup is truncated; authenticated final frame missing", 2},
      {"cut at a frame boundary", b.substr(0, off[3]), "encrypted backup is truncated; authenticated final frame missing", 3},
      {"terminal frame missing", b.substr(0, off[5]), "encrypted backup is truncated; authenticated final frame missing", 5},
      {"salt changed", flip(9), kAuth, 0},
      {"nonce prefix changed", flip(44), kAuth, 0},
      {"length changed", withLength(999), kAuth, 1},
      {"ciphertext changed", flip(off[2] + 100), kAuth, 2},
      {"tag changed", flip(off[3] - 1), kAuth, 2},
      {"terminal tag changed", flip(b.size() - 3), kAuth, 5},
      {"frames swapped", head + frame(b, 1) + frame(b, 0) + tail, kAuth, 0},
      {"frame dropped", head + frame(b, 0) + tail, kAuth, 1},
      {"frame duplicated", head + frame(b, 0) + frame(b, 0) + frame(b, 1) + tail, kAuth, 1},
      {"frame of another bundle", head + frame(b, 0) + frame(other, 1) + tail, kAuth, 1},
      {"terminal frame of another bundle", b.substr(0, off[5]) + other.substr(off[5]), kAuth, 5},
      {"byte after the terminal frame", b + std::string(1, '\0'), "encrypted backup has trailing or incomplete data", 5},
      {"bundle after the terminal frame", b + b, "encrypted backup has trailing or incomplete data", 5},
  };
  for (const auto& c : cases) {
    auto d = decrypt(c.bundle, key);
    ASSERT_FALSE(d.status.has_value()) << c.what;
    EXPECT_EQ(d.status.error().message, c.message) << c.what;
    // For five frames substr clamps 5,000 to the 4,500 bytes there are. The rows with trailing
    // data write the whole plaintext and still fail, so output counts only once the status is a
    // success.
    EXPECT_TRUE(d.out == plain.substr(0, 1000 * c.frames)) << c.what << ": " << d.out.size() << " bytes written";
  }
  auto ok = decrypt(b, key);
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().message;
  EXPECT_TRUE(ok.out == plain);
}

TEST(BundleFormat, FrameNumberLimitOnBothSides) {
  auto key = keyFromHex(kKeyHex);
  auto ctx = core::Context::background();
  // One byte over two full frames gives data frames 0 to 2 and terminal frame 3. A limit of 3 bars
  // that last number, while 4 admits it.
  std::string plain = pattern(2 * kFrameSize + 1);
  {
    testing::StringReader in(plain);
    testing::StringWriter out;
    auto s = backupplan::encrypt(ctx, out, in, key, 3);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "encrypted backup exceeds the frame limit");
  }
  // Frames 0 to 2 carry data: the terminal frame would be number 3.
  std::string b = encrypt(plain, key);
  testing::StringReader in(b);
  testing::StringWriter out;
  auto s = backupplan::decrypt(ctx, out, in, key, 3);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "encrypted backup exceeds the frame limit");
  testing::StringReader again(b);
  testing::StringWriter all;
  EXPECT_TRUE(backupplan::decrypt(ctx, all, again, key, 4).has_value());
}

TEST(BundleFormat, CancelledContextStopsBothSides) {
  auto key = keyFromHex(kKeyHex);
  auto c = core::Context::withCancel(core::Context::background());
  c.cancel();
  std::string plain = pattern(100), bundle = encrypt(plain, key);
  testing::StringReader in(plain);
  testing::StringWriter out;
  auto s = backupplan::encrypt(c.context, out, in, key);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, c.context.err().message);
  testing::StringReader bin(bundle);
  auto d = backupplan::decrypt(c.context, out, bin, key);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, c.context.err().message);
}

// The label is part of the format: a bundle written once by the oracle and
// committed must open to the same bytes in every build.
TEST(BundleFormat, GoldenBundleOpens) {
  std::string keyText = vqx::testing::readFile(testing::fixture("golden.key"));
  auto d = decrypt(vqx::testing::readFile(testing::fixture("golden.vqxbak")), keyFromHex(core::trimSpace(keyText)));
  ASSERT_TRUE(d.status.has_value()) << d.status.error().message;
  std::string expected(2500, '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>((i * 31 + 7) % 256);
  EXPECT_TRUE(d.out == expected);
}

TEST(BundleFormat, CipherMatchesTheOracleOnAFixedFrame) {
  std::string header = "VQXBKP1\n";
  // These 40 bytes stand for salt and nonce prefix and complete the 48-byte header. Fixing them
  // makes the sealed bytes repeatable, where encrypt draws new ones for each bundle.
  for (int i = 0; i < 40; ++i) header += static_cast<char>(0xa0 + i);
  auto key = keyFromHex(kKeyHex);
  auto cipher = bundleCipher(header, key);
  ASSERT_TRUE(cipher.has_value()) << cipher.error().message;
  std::string plain = "portable backup frame zero: bundle.json and files";
  std::string sealed(plain.size() + kTagSize, '\0');
  ASSERT_TRUE((*cipher)->seal(0, plain.data(), static_cast<std::uint32_t>(plain.size()), sealed.data()).has_value());
  // The plaintext has 49 bytes, so three zero bytes and one char form the length field; this works
  // only below 256. The explicit 3 keeps the zeros, which would otherwise end the literal.
  std::string frame = std::string("\0\0\0", 3) + static_cast<char>(plain.size()) + sealed;
  std::string expected = core::trimSpace(oracle({"frame", kKeyHex, core::toHex(header), "0", core::toHex(plain)}));
  EXPECT_EQ(core::toHex(frame), expected);
  // And the terminal frame at number 7.
  std::string tag(kTagSize, '\0');
  // With no plaintext the output is the 16-byte tag alone, so the buffer needs no more room.
  ASSERT_TRUE((*cipher)->seal(7, "", 0, tag.data()).has_value());
  EXPECT_EQ("00000000" + core::toHex(tag), core::trimSpace(oracle({"frame", kKeyHex, core::toHex(header), "7", ""})));
}

TEST(BundleFormat, OracleRoundTripsBothWays) {
  auto key = keyFromHex(kKeyHex);
  std::string plain = pattern(kFrameSize + 12345, 3);
  EXPECT_TRUE(oracle({"decrypt", kKeyHex}, encrypt(plain, key)) == plain);
  // 1,060,921 bytes make 1,061 data frames here, so decrypt must take frames shorter than
  // kFrameSize anywhere in the stream.
  auto d = decrypt(oracle({"encrypt", kKeyHex, "1000"}, plain), key);
  ASSERT_TRUE(d.status.has_value()) << d.status.error().message;
  EXPECT_TRUE(d.out == plain);
}

}  // namespace
}  // namespace vqx::backupplan
