/*
 * Runs hand-built archives and byte strings through the readers and compares entries, contents,
 * leftover bytes and error messages. The string sources serve limited pieces, so short reads are
 * part of the tests. Tar cases go through list(), which drains each entry and then reads on from
 * the same source to show where the parser stopped. The read-ahead tests add a source that fails
 * at its end and counts its calls, which shows how far the thread went.
 */
#include "internal/catalog/tar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/archive.h"

namespace vqx::catalog {
namespace {

using vqx::testing::TarBuilder;
using vqx::testing::TarMember;

// Serves a string, a few bytes at a time, so readers cannot rely on getting
// whole blocks from one read.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string s, std::size_t chunk = 7) : s_(std::move(s)), chunk_(chunk) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // At the end of the string the minimum is 0, which is the end signal. With the default chunk
    // of 7, a 512-byte header takes 74 reads.
    std::size_t k = std::min({n, chunk_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Content read before an error is dropped, so a caller gets either everything or the error.
Result<std::string> readAllFrom(ByteReader& r) {
  std::string out;
  char buf[333];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

struct Listed {
  std::vector<TarEntry> entries;
  std::vector<std::string> contents;
  std::string rest;  // what the stream holds after the end of the archive
};

// Entries and contents stay parallel: an entry is added only once its content was read in full.
// The first error ends the listing and discards what was gathered.
Result<Listed> list(const std::string& archive) {
  StringReader src(archive);
  TarReader tr(src);
  Listed out;
  for (;;) {
    auto e = tr.next();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    auto body = readAllFrom(tr);
    if (!body) return std::unexpected(body.error());
    out.entries.push_back(**e);
    out.contents.push_back(*body);
  }
  // Reads src directly, behind the parser. This shows the true leftovers only because TarReader
  // takes exact amounts and keeps no buffer of its own.
  auto rest = readAllFrom(src);
  if (!rest) return std::unexpected(rest.error());
  out.rest = *rest;
  return out;
}

TEST(TarReader, MergesExtendedAndLongNameHeadersIntoTheirEntry) {
  // Too long for the 100-byte name field, so it can only arrive through the long-name header.
  std::string longName(180, 'n');
  // The second entry claims 99 bytes in its header but has three. If the PAX size did not win, the
  // reader would swallow the headers behind it as content.
  TarBuilder b;
  b.file("plain", "hello", 0755)
      .pax({{"path", "from/pax"}, {"size", "3"}, {"comment", "x"}})
      .add({.name = "ignored", .data = "abc", .mode = 0644, .sizeField = 99})
      .gnuLong('L', longName)
      .gnuLong('K', "very/long/target")
      .symlink("short", "t")
      .add({.name = "name", .type = '0', .data = "z", .prefix = "pre/fix"})
      .add({.name = "big", .data = std::string(600, 'q'), .base256Size = true})
      .end()
      .append(std::string(1000, '\0'));
  auto l = list(b.bytes());
  ASSERT_TRUE(l) << l.error().message;
  ASSERT_EQ(l->entries.size(), 5u);
  EXPECT_EQ(l->entries[0].name, "plain");
  EXPECT_EQ(l->entries[0].mode, 0755);
  EXPECT_EQ(l->contents[0], "hello");
  EXPECT_TRUE(l->entries[0].pax.empty());

  EXPECT_EQ(l->entries[1].name, "from/pax");
  EXPECT_EQ(l->entries[1].size, 3);
  EXPECT_EQ(l->contents[1], "abc");
  // Records that were merged into the entry, such as path and size, also stay in the list, in
  // their original order.
  ASSERT_EQ(l->entries[1].pax.size(), 3u);
  EXPECT_EQ(l->entries[1].pax[2].first, "comment");

  // Both long headers precede the same entry, and each replaces its own field, "short" and "t".
  EXPECT_EQ(l->entries[2].name, longName);
  EXPECT_EQ(l->entries[2].linkName, "very/long/target");
  EXPECT_EQ(l->entries[2].type, '2');
  EXPECT_TRUE(l->entries[2].pax.empty());  // records do not leak to later entries

  EXPECT_EQ(l->entries[3].name, "pre/fix/name");
  EXPECT_EQ(l->entries[4].size, 600);
  // 600 bytes are followed by 424 of padding, so the end blocks are found only if the padding is
  // skipped correctly.
  EXPECT_EQ(l->contents[4], std::string(600, 'q'));
  // The reader stops right after the two end blocks.
  EXPECT_EQ(l->rest, std::string(1000, '\0'));
}

TEST(TarReader, KeepsRawFieldsTheStoreJudges) {
  TarBuilder b;
  b.pax({{"GNU.sparse.major", "1"}}, 'g')
      .add({.name = "f", .data = "x", .mode = 0100644})
      .add({.name = "h", .type = '1', .mode = 0644, .linkName = "f"})
      .add({.name = "l", .type = '2', .mode = 0777, .linkName = "f", .sizeField = 4})
      .add({.name = "s", .type = 'S', .data = "abc"})
      .add({.name = "n", .type = '\0', .data = "old"})
      .end();
  auto l = list(b.bytes());
  ASSERT_TRUE(l) << l.error().message;
  ASSERT_EQ(l->entries.size(), 6u);
  // The global header comes out as an entry of its own, which makes six entries from five files
  // and links.
  EXPECT_EQ(l->entries[0].type, 'g');
  EXPECT_EQ(l->entries[0].name, "pax_global_header");
  ASSERT_EQ(l->entries[0].pax.size(), 1u);
  // The 0100000 bit marks a regular file; masking the mode down to permissions would give 0644.
  EXPECT_EQ(l->entries[1].mode, 0100644);
  EXPECT_EQ(l->entries[2].type, '1');
  EXPECT_EQ(l->entries[2].linkName, "f");
  // A link's size field is reported but no data is taken for it.
  EXPECT_EQ(l->entries[3].size, 4);
  EXPECT_EQ(l->contents[3], "");
  // A type the reader does not handle specially still has its three bytes read as content, which
  // keeps the next header in place.
  EXPECT_EQ(l->entries[4].type, 'S');
  EXPECT_EQ(l->contents[4], "abc");
  // Old archives use a NUL type byte for regular files. It is not rewritten to '0'.
  EXPECT_EQ(l->entries[5].type, '\0');
  EXPECT_EQ(l->contents[5], "old");
}

TEST(TarReader, EndOfArchiveForms) {
  struct Case {
    const char* what;
    std::string archive;
    std::size_t entries;
    std::string rest;
  };
  // A header for an empty file is a complete entry of 512 bytes, so the archive may end right
  // after it.
  std::string one = vqx::testing::tarHeader({.name = "a", .data = ""});
  // In the record padding case, 20 zero blocks follow the entry: two end the archive and 18 remain
  // in the stream.
  std::vector<Case> cases = {
      {"empty stream", "", 0, ""},
      {"stream ends at an entry boundary", one, 1, ""},
      {"one zero block then the end", one + std::string(512, '\0'), 1, ""},
      {"two zero blocks and record padding", one + std::string(512 * 20, '\0'), 1, std::string(512 * 18, '\0')},
      {"data after the end blocks stays in the stream", one + std::string(1024, '\0') + "junk", 1, "junk"},
  };
  for (const auto& c : cases) {
    auto l = list(c.archive);
    ASSERT_TRUE(l) << c.what << ": " << l.error().message;
    EXPECT_EQ(l->entries.size(), c.entries) << c.what;
    EXPECT_EQ(l->rest, c.rest) << c.what;
  }
}

TEST(TarReader, RefusesMalformedHeaders) {
  std::string good = vqx::testing::tarHeader({.name = "a", .data = "abc"});
  std::string badOctal = good;
  badOctal[124] = '9';  // size field
  // Rewrite the checksum so only the octal field is wrong.
  {
    // The field counts as spaces in the sum, so it is blanked first. Six digits and a NUL are then
    // written, leaving one space as the eighth byte, and the parser trims both.
    std::memset(badOctal.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : badOctal) sum += c;
    std::snprintf(badOctal.data() + 148, 8, "%06o", sum);
  }
  std::string paxBadLength;
  {
    TarBuilder b;
    // The record is 10 bytes long but claims 99, which reaches past the header's data.
    std::string body = "99 path=x\n";
    b.add({.name = "p", .type = 'x', .data = body}).file("a", "").end();
    paxBadLength = b.bytes();
  }
  struct Case {
    const char* what;
    std::string archive;
    std::string message;
  };
  // An extended header without its entry gives two different errors: truncation when the stream
  // just ends, an invalid header when zero blocks follow. The oversized case is one byte above the
  // 1 MiB limit.
  std::vector<Case> cases = {
      {"checksum", TarBuilder().add({.name = "a", .data = "x", .corruptChecksum = true}).end().bytes(),
       "invalid tar header"},
      {"octal field", badOctal + std::string(512, '\0'), "invalid tar header"},
      {"zero block then header", std::string(512, '\0') + good, "invalid tar header"},
      {"truncated header", good.substr(0, 300), "unexpected end of tar archive"},
      {"truncated content", good + "ab", "unexpected end of tar archive"},
      {"pax record length", paxBadLength, "invalid tar header"},
      {"extended header without entry", TarBuilder().pax({{"path", "x"}}).bytes(), "unexpected end of tar archive"},
      {"extended header before end blocks", TarBuilder().pax({{"path", "x"}}).end().bytes(), "invalid tar header"},
      {"oversized extended header",
       TarBuilder().add({.name = "p", .type = 'L', .data = std::string((1 << 20) + 1, 'a')}).end().bytes(),
       "tar extended header is too large"},
  };
  for (const auto& c : cases) {
    auto l = list(c.archive);
    ASSERT_FALSE(l) << c.what;
    // Comparing the message keeps a case from passing because some other check refused the
    // archive.
    EXPECT_EQ(l.error().message, c.message) << c.what;
  }
}

TEST(GzipReader, ConcatenatedMembersAndBrokenTrailers) {
  std::string a = vqx::testing::gzip("first "), b = vqx::testing::gzip("second");
  std::string corruptCrc = a;
  // The trailer is eight bytes, the CRC-32 and then the length, four each, so the sixth byte from
  // the end lies in the CRC.
  corruptCrc[corruptCrc.size() - 6] ^= 0x55;  // CRC-32 in the trailer
  std::string shortLen = a;
  // The length is little-endian and this is its top byte, so the flip makes it wrong by 2^24.
  shortLen[shortLen.size() - 1] ^= 0x01;  // ISIZE
  struct Case {
    const char* what;
    std::string data;
    bool ok;
    std::string out;
  };
  // The empty second member produces no bytes, which must not be mistaken for a failure. Zero
  // bytes after a member are refused just like other garbage.
  std::vector<Case> cases = {
      {"one member", a, true, "first "},
      {"two members", a + b, true, "first second"},
      {"empty second member", a + vqx::testing::gzip(""), true, "first "},
      {"garbage after a member", a + "xyz", false, ""},
      {"zero bytes after a member", a + std::string(10, '\0'), false, ""},
      {"bad checksum", corruptCrc, false, ""},
      {"bad length", shortLen, false, ""},
      {"cut member", a.substr(0, a.size() - 3), false, ""},
      {"empty input", "", false, ""},
  };
  for (const auto& c : cases) {
    // Pieces of five bytes split the ten-byte gzip header and the eight-byte trailer across
    // several refills.
    StringReader src(c.data, 5);
    GzipReader gz(src);
    auto out = readAllFrom(gz);
    EXPECT_EQ(out.has_value(), c.ok) << c.what;
    if (out && c.ok) {
      EXPECT_EQ(*out, c.out) << c.what;
    }
  }
  // A read large enough for the rest of the stream still gets every byte
  // before a broken trailer; the error comes with the next read.
  StringReader src(corruptCrc, 1000);
  GzipReader gz(src);
  char buf[4096];
  // The source hands over the whole stream at once and buf has ample room, so inflate meets the
  // data and the bad trailer in a single call.
  auto first = gz.read(buf, sizeof buf);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(std::string(buf, *first), "first ");
  auto second = gz.read(buf, sizeof buf);
  ASSERT_FALSE(second);
  // The part after the prefix is zlib's own message.
  EXPECT_EQ(second.error().message, "gzip: incorrect data check");
}

TEST(Readers, ContextAndLimit) {
  StringReader src("abcdef", 100);
  // The limit lies below the source's six bytes, so the end seen by the caller comes from the
  // limit.
  LimitReader lim(src, 4);
  auto s = readAllFrom(lim);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "abcd");

  auto wc = core::Context::withCancel(core::Context::background());
  StringReader src2("abcdef", 2);
  ContextReader cr(wc.context, src2);
  char buf[2];
  ASSERT_TRUE(cr.read(buf, 2));
  wc.cancel();
  // Four bytes are still unread in src2, so a failure here can only come from the cancelled
  // context.
  auto r = cr.read(buf, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, wc.context.err().message);
}

// Serves a string a few bytes at a time, then fails; counts what it was asked.
class FailingReader final : public ByteReader {
 public:
  FailingReader(std::string s, std::size_t chunk) : s_(std::move(s)), chunk_(chunk) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Failing calls are counted too, so a further attempt after the error would show up.
    ++calls_;
    if (pos_ == s_.size()) return std::unexpected(Error{"source broke", 5});
    std::size_t k = std::min({n, chunk_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  int calls() const { return calls_; }

 private:
  std::string s_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  // Not atomic, though ReadAhead's thread writes it. The tests read it only after that thread has
  // published its failure through the mutex, or has been joined.
  int calls_ = 0;
};

TEST(ReadAhead, PassesBytesEndAndErrorInOrder) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += std::to_string(i) + ",";
  // Ring sizes around the source's and the reader's piece sizes, so chunks
  // fill partly, wrap around and are taken in pieces across their bounds.
  struct Ring {
    std::size_t chunk, chunks;
  };
  // The text is 1890 bytes. A 1x1 ring makes thread and reader take turns for each byte, chunks of
  // 7 split the source's pieces of 13, and a chunk of 5000 holds the whole text partly filled.
  for (Ring ring : {Ring{1, 1}, Ring{7, 2}, Ring{64, 3}, Ring{5000, 4}}) {
    SCOPED_TRACE(::testing::Message() << ring.chunk << "x" << ring.chunks);
    {
      StringReader src(text, 13);
      ReadAhead ahead(src, ring.chunk, ring.chunks);
      auto out = readAllFrom(ahead);
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(*out, text);
      char c;
      // A request for no bytes returns 0 at once, without waiting for the thread.
      auto again = ahead.read(&c, 0);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, 0u);
      auto after = ahead.read(&c, 1);
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, 0u);  // the end stays the end
    }
    {
      FailingReader src(text, 13);
      ReadAhead ahead(src, ring.chunk, ring.chunks);
      std::string got;
      // Eleven does not divide 7, 64 or 5000, so reads often stop at a chunk's bound and continue
      // in the next one.
      char buf[11];
      Result<std::size_t> n;
      while ((n = ahead.read(buf, sizeof buf)) && *n > 0) got.append(buf, *n);
      // Every byte before the failure arrives, then the failure itself, and
      // the source is not asked again once it failed.
      EXPECT_EQ(got, text);
      // n still holds the result that ended the loop, which has to be the error and not a plain
      // end.
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message, "source broke");
      const int calls = src.calls();
      // The thread returned after the failure, so the repeated error comes from the stored one and
      // the call count stays the same.
      auto again = ahead.read(buf, sizeof buf);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, "source broke");
      EXPECT_EQ(src.calls(), calls);
    }
  }
}

TEST(ReadAhead, StopsWhenDroppedEarly) {
  // A reader that gives up early leaves the source partly read: the thread
  // stops at the ring's bound instead of reading the whole source.
  std::string text(1 << 20, 'x');
  // Pieces of 4096 match the chunk size, so one call fills one chunk; reading all of the text
  // would take 256 calls.
  FailingReader counted(text, 4096);
  {
    ReadAhead ahead(counted, 4096, 2);
    char c;
    // One byte does not use up the first chunk, so consumed stays 0 and no slot becomes free for a
    // third.
    ASSERT_TRUE(ahead.read(&c, 1));
  }
  // Read after the inner scope has joined the thread, so the count is final. It may be 1 if the
  // stop came before the second chunk was begun.
  EXPECT_LE(counted.calls(), 2);  // one read fills each of the two chunks
}

}  // namespace
}  // namespace vqx::catalog
