// Every way of damaging a bundle that a storage fault or an attacker could
// produce must be refused, and no byte of a frame that did not authenticate
// may reach the output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <random>

#include "internal/backupplan/bundle.h"
#include "internal/backupplan/portable.h"
#include "internal/backupplan/test_support.h"
#include "internal/core/files.h"
#include "tests/support/tempdir.h"

namespace vqx::backupplan {
namespace {

using testing::decrypt;
using testing::keyFromHex;
using testing::pattern;

const std::string kMutationKeyHex = "5e4d3c2b1a09f8e7d6c5b4a3928170615e4d3c2b1a09f8e7d6c5b4a392817061";

struct Frames {
  std::vector<std::size_t> start;  // offset of each frame's length field; the last is the terminal frame
  std::vector<std::size_t> plainEnd;  // plaintext bytes authenticated once frame i is done
};

// Walks the bundle by its length fields: 4 bytes big-endian, then that many bytes, then the tag,
// until a length of zero. Plaintext lengths of 1000, 1000 and 0 give a plainEnd of 1000, 2000 and
// 2000. The lengths are taken as they stand, so call this on an undamaged bundle.
Frames frames(const std::string& b) {
  Frames f;
  std::size_t plain = 0;
  for (std::size_t off = kHeaderSize; off + 4 <= b.size();) {
    auto p = reinterpret_cast<const unsigned char*>(b.data() + off);
    std::uint32_t len = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    f.start.push_back(off);
    plain += len;
    f.plainEnd.push_back(plain);
    off += 4 + len + kTagSize;
    if (len == 0) break;
  }
  return f;
}

struct Tally {
  std::size_t generated = 0, refused = 0;
  std::map<std::string, std::size_t> kinds;
};

// Decrypts a mutated bundle: it must fail, and what was written must be the
// plaintext of whole frames that precede the first changed byte.
void expectRefused(Tally& tally, const std::string& kind, const std::string& bundle, const std::string& plain,
                   const RecoveryKey& key, const Frames& f, std::size_t firstChange) {
  ++tally.generated;
  ++tally.kinds[kind];
  auto d = decrypt(bundle, key);
  if (!d.status.has_value()) ++tally.refused;
  EXPECT_FALSE(d.status.has_value()) << kind << " at " << firstChange;
  std::size_t allowed = 0;
  // A frame counts only if its tag too ends at or before the first change; its length is the
  // difference between neighbouring plainEnd values. With a first frame of 1000 bytes, a change at
  // kHeaderSize + 1004 + kTagSize allows 1000 bytes of output, and a change one byte earlier
  // allows none.
  for (std::size_t i = 0; i < f.start.size(); ++i)
    if (f.start[i] + 4 + (f.plainEnd[i] - (i ? f.plainEnd[i - 1] : 0)) + kTagSize <= firstChange) allowed = f.plainEnd[i];
  // Less output than allowed is fine, as long as what there is matches the start of the plaintext.
  ASSERT_LE(d.out.size(), allowed) << kind << " at " << firstChange;
  ASSERT_TRUE(d.out == plain.substr(0, d.out.size())) << kind << " at " << firstChange;
}

class Mutation : public ::testing::Test {
 protected:
  void SetUp() override {
    // A real portable tree as plaintext, so the cases also go through Open.
    std::string src = t.sub("src");
    ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
    vqx::testing::writeFile(src + "/bundle.json", "{\"schemaVersion\":1}\n", 0600);
    vqx::testing::writeFile(src + "/data", pattern(18000), 0600);
    testing::StringWriter tar;
    ASSERT_TRUE(pack(core::Context::background(), tar, src).has_value());
    plain = tar.out;
    // Both bundles hold the same plaintext under the same key and frame size. A frame of one
    // therefore fits into the other by position, length and content, and only authentication can
    // tell that it does not belong.
    small = testing::oracle({"encrypt", kMutationKeyHex, "1000"}, plain);
    second = testing::oracle({"encrypt", kMutationKeyHex, "1000"}, plain);
    ASSERT_FALSE(small.empty());
  }

  // One case of a kind through Open: no destination, no temporary directory.
  void throughOpen(const std::string& kind, const std::string& bundle) {
    // The counter gives each call its own directory, so the listing below shows what this one Open
    // left.
    std::string dir = t.sub("open-" + std::to_string(opened++));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    vqx::testing::writeFile(dir + "/b", bundle, 0600);
    auto s = open(core::Context::background(), dir + "/b", dir + "/dest", key);
    EXPECT_FALSE(s.has_value()) << kind;
    auto names = core::listDirectory(dir);
    ASSERT_TRUE(names.has_value());
    // Finding only the bundle rules out both a destination and a temporary directory.
    EXPECT_EQ(*names, std::vector<std::string>{"b"}) << kind;
  }

  vqx::testing::TempDir t;
  RecoveryKey key = keyFromHex(kMutationKeyHex);
  std::string plain, small, second;
  int opened = 0;
};

TEST_F(Mutation, EveryDamagedSmallFrameBundleIsRefused) {
  Tally tally;
  Frames f = frames(small);
  // The division rounds up, and the terminal frame adds one: 20,480 bytes of plaintext would make
  // 21 data frames and 22 in all.
  ASSERT_EQ(f.start.size(), (plain.size() + 999) / 1000 + 1);
  // Equal offsets let the frame lambda cut second with the positions found in small.
  ASSERT_EQ(frames(second).start, f.start);
  auto frame = [&](const std::string& b, std::size_t i) {
    std::size_t end = i + 1 < f.start.size() ? f.start[i + 1] : b.size();
    return b.substr(f.start[i], end - f.start[i]);
  };
  auto build = [&](const std::vector<std::string>& parts) {
    std::string out = small.substr(0, kHeaderSize);
    for (const auto& p : parts) out += p;
    return out;
  };
  std::size_t n = f.start.size();

  for (std::size_t off = 0; off < small.size(); ++off) {
    std::string b = small;
    // The mask runs from 1 to 255 and is never 0, so the byte really changes: offset 254 gives
    // 255, and offset 255 gives 1 again.
    b[off] = static_cast<char>(b[off] ^ (1 + off % 255));
    expectRefused(tally, "byte changed", b, plain, key, f, off);
    if (off == small.size() / 2) throughOpen("byte changed", b);
  }
  for (std::size_t len = 0; len < small.size(); ++len) {
    expectRefused(tally, "truncated", small.substr(0, len), plain, key, f, len);
    // This cut falls exactly between two frames, so all that remains is intact and only the absent
    // terminal frame gives it away.
    if (len == f.start[3]) throughOpen("truncated", small.substr(0, len));
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    std::vector<std::string> swapped, dropped, duplicated, spliced;
    for (std::size_t k = 0; k < n; ++k) {
      // Position i takes both frames in reverse order, and position i + 1 then adds nothing to
      // swapped.
      if (k == i) {
        swapped.push_back(frame(small, i + 1));
        swapped.push_back(frame(small, i));
      } else if (k != i + 1) {
        swapped.push_back(frame(small, k));
      }
      if (k != i) dropped.push_back(frame(small, k));
      duplicated.push_back(frame(small, k));
      if (k == i) duplicated.push_back(frame(small, k));
      spliced.push_back(k == i ? frame(second, k) : frame(small, k));
    }
    expectRefused(tally, "frames swapped", build(swapped), plain, key, f, f.start[i]);
    expectRefused(tally, "frame dropped", build(dropped), plain, key, f, f.start[i]);
    // Frame i is still in its place here and may be written out; the first wrong frame is its
    // copy, which begins where frame i + 1 did.
    expectRefused(tally, "frame duplicated", build(duplicated), plain, key, f, f.start[i + 1]);
    if (i == 1) {
      throughOpen("frames swapped", build(swapped));
      throughOpen("frame dropped", build(dropped));
      throughOpen("frame duplicated", build(duplicated));
    }
  }
  // The terminal frame is swapped, dropped and duplicated above through its
  // neighbours; every frame, the terminal one included, is spliced here.
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::string> spliced;
    for (std::size_t k = 0; k < n; ++k) spliced.push_back(k == i ? frame(second, k) : frame(small, k));
    expectRefused(tally, "frame from another bundle", build(spliced), plain, key, f, f.start[i]);
    if (i == 2) throughOpen("frame from another bundle", build(spliced));
  }
  // No original byte has changed, so the whole plaintext may be written, yet the status must still
  // be a failure because data follows the terminal frame.
  expectRefused(tally, "appended", small + "x", plain, key, f, small.size());
  throughOpen("appended", small + "x");

  for (const auto& [kind, count] : tally.kinds) std::cout << kind << ": " << count << "\n";
  std::cout << "generated " << tally.generated << ", refused " << tally.refused << "\n";
  EXPECT_EQ(tally.refused, tally.generated);
  // Changed bytes and truncations each give small.size() cases, so the frame cases must lift the
  // total above twice that.
  EXPECT_GT(tally.generated, 2 * small.size());
}

TEST_F(Mutation, FullFrameBundleBoundariesAndRandomOffsets) {
  Tally tally;
  // One full frame, one of 4,321 bytes and the terminal frame make the three asserted below.
  std::string big = pattern(kFrameSize + 4321, 11);
  std::string b = testing::encrypt(big, key);
  Frames f = frames(b);
  ASSERT_EQ(f.start.size(), 3u);
  std::vector<std::size_t> offsets;
  // Takes the offsets from s - 2 to s + 2 around each frame start: the last two bytes before it
  // and the first three of its length field. The 2 is subtracted last, after the check, because
  // the offsets are unsigned and would wrap below zero.
  for (std::size_t s : f.start)
    for (std::size_t d = 0; d <= 4; ++d)
      if (s + d >= 2) offsets.push_back(s + d - 2);
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 2000; ++i) offsets.push_back(rng() % b.size());
  for (std::size_t off : offsets) {
    if (off >= b.size()) continue;
    std::string m = b;
    // Flipping the top bit always changes the byte; in the first byte of a length field it moves
    // the length by 2,147,483,648.
    m[off] = static_cast<char>(m[off] ^ 0x80);
    expectRefused(tally, "full-frame byte changed", m, big, key, f, off);
  }
  std::cout << "generated " << tally.generated << ", refused " << tally.refused << "\n";
  EXPECT_EQ(tally.refused, tally.generated);
}

}  // namespace
}  // namespace vqx::backupplan
