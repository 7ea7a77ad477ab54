#include "internal/catalog/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace vqx::catalog {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 pieces;
  for (std::size_t i = 0; i < text.size(); i += 5) pieces.update(std::string_view(text).substr(i, 5));
  EXPECT_EQ(pieces.hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Pieces of every length up to a whole chunk, more pieces than chunks so
// that the producer waits for the hash to release one.
TEST(Sha256, BehindGivesTheDigestOfTheBytesInTheOrderHanded) {
  struct Case {
    std::size_t chunk, chunks, total, piece;
  };
  const Case cases[] = {{16, 2, 0, 16}, {16, 2, 1, 16}, {16, 1, 16, 16}, {16, 3, 1000, 7}, {64, 4, 100000, 64},
                        {64, 4, 100000, 13}};
  for (const auto& c : cases) {
    std::string text(c.total, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 131) % 251);
    Sha256Behind behind(c.chunk, c.chunks);
    for (std::size_t at = 0; at < text.size();) {
      ASSERT_EQ(behind.chunkBytes(), c.chunk);
      char* lent = behind.chunk();
      // A chunk lent but not handed is lent again, and what was written to
      // it counts only once handed.
      std::memset(lent, 'x', c.chunk);
      char* chunk = behind.chunk();
      ASSERT_EQ(chunk, lent);
      std::size_t n = std::min(c.piece, text.size() - at);
      std::memcpy(chunk, text.data() + at, n);
      behind.hand(n);
      at += n;
    }
    EXPECT_EQ(behind.hex(), sha256Hex(text)) << c.total << " in pieces of " << c.piece;
  }
}

}  // namespace
}  // namespace vqx::catalog
