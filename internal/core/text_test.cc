/*
 * Checks the text helpers against exact expected values: quoting, UTF-8 decoding, path cleaning,
 * name and version patterns, integer parsing, UTC formatting, random hex, percent encoding and
 * Base64. Most tests walk a table of inputs in which refused forms sit beside accepted ones, so
 * the edge of each format is fixed from both sides. The tests share no state and can run in any
 * order. The failure messages of the UTF-8 test pass their input through quote, so malformed bytes
 * stay readable in the log.
 */
#include "internal/core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vqx::core {
namespace {

TEST(Quote, Escapes) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("l1\nl2\t\x01"), "\"l1\\nl2\\t\\x01\"");
  // Well-formed UTF-8 that prints passes through unchanged, while the lone byte 0xff in the next
  // check starts no sequence and comes out as a hex escape.
  EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quote("bad\xff"), "\"bad\\xff\"");
  // The explicit length of 5 keeps the NUL and the x after it; building the string from the
  // literal alone would stop at "nul".
  EXPECT_EQ(quote(std::string("nul\0x", 5)), "\"nul\\x00x\"");
  // Characters that do not print: a C1 control, a zero-width joiner, a
  // private-use character above the basic plane.
  EXPECT_EQ(quote("a\xc2\x85" "b\xe2\x80\x8d" "c\xf3\xb0\x80\x80"), "\"a\\u0085b\\u200dc\\U000f0000\"");
}

TEST(DecodeUTF8, WellFormedAndRejectedSequences) {
  // A length of 0 marks a sequence that must be refused, and cp is then a filler that is not
  // compared.
  struct Case {
    std::string text;
    std::size_t at, length;
    char32_t cp;
  };
  const Case cases[] = {
      {"a", 0, 1, U'a'},
      {"\x7f", 0, 1, 0x7F},
      {"x\xc3\xa9", 1, 2, 0xE9},
      {"\xe2\x82\xac", 0, 3, 0x20AC},
      {"\xef\xbf\xbd", 0, 3, 0xFFFD},
      {"\xf0\x9f\x98\x80", 0, 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 0, 4, 0x10FFFF},
      {"\x80", 0, 0, 0},              // stray continuation byte
      {"\xff", 0, 0, 0},              // never a lead byte
      {"\xc3", 0, 0, 0},              // cut short at the end
      {"\xe2\x82", 0, 0, 0},          // cut short at the end
      {"\xc3(", 0, 0, 0},             // continuation missing
      {"\xc0\xaf", 0, 0, 0},          // overlong two-byte form
      {"\xe0\x80\xaf", 0, 0, 0},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", 0, 0, 0},  // overlong four-byte form
      {"\xed\xa0\x80", 0, 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0, 0},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decodeUTF8(c.text, c.at, cp), c.length) << quote(c.text);
    EXPECT_EQ(utf8SequenceLength(c.text, c.at), c.length) << quote(c.text);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp) << quote(c.text);
    }
    // isValidUTF8 judges the whole rest of the text, so this works only while each accepted row
    // ends with its sequence. For "x\xc3\xa9" at 1 the rest is exactly the two bytes of U+00E9.
    EXPECT_EQ(isValidUTF8(c.text.substr(c.at)), c.length != 0) << quote(c.text);
  }
}

TEST(CleanPath, Table) {
  // A ".." above the root is dropped, so "/a/../.." gives "/". In a relative path it must stay
  // once nothing is left to cancel: in "a/../.." the first ".." removes a and the second remains
  // as "..".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"}, {"a/./b", "a/b"},
      {"/a/../..", "/"},  {"a/../..", ".."},    {"../a", "../a"},    {"/a/b/../c", "/a/c"},
      {"./", "."},        {"/tmp/../run", "/run"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(joinPath("/a", "../b"), "/b");
}

TEST(Patterns, NamesAndVersions) {
  EXPECT_TRUE(isValidName("db-1.main_x"));
  // The limit lies between these two lines: 64 characters pass and 65 do not.
  EXPECT_TRUE(isValidName(std::string(64, 'a')));
  EXPECT_FALSE(isValidName(std::string(65, 'a')));
  EXPECT_FALSE(isValidName("-db"));
  EXPECT_FALSE(isValidName(""));
  EXPECT_FALSE(isValidName("a b"));

  EXPECT_TRUE(matchesReleaseVersion("8.3.12"));
  EXPECT_FALSE(matchesReleaseVersion("8.3"));
  EXPECT_FALSE(matchesReleaseVersion("8.3.x"));
  EXPECT_FALSE(matchesReleaseVersion("8..3"));

  EXPECT_TRUE(matchesPrereleaseVersion("8.4.0RC1"));
  EXPECT_TRUE(matchesPrereleaseVersion("8.4.0alpha2"));
  // The suffix is case-sensitive and needs a number, and it must follow three numeric parts; the
  // next two lines drop one of these each.
  EXPECT_FALSE(matchesPrereleaseVersion("8.4.0rc1"));
  EXPECT_FALSE(matchesPrereleaseVersion("8.4.0RC"));
  EXPECT_FALSE(matchesPrereleaseVersion("8.4.RC1"));

  EXPECT_TRUE(matchesVersionSelector("8"));
  EXPECT_TRUE(matchesVersionSelector("8.3.1"));
  EXPECT_FALSE(matchesVersionSelector("8.3.1.2"));
  EXPECT_FALSE(matchesVersionSelector("8."));

  for (const char* size : {"1K", "512M", "999999G", "10M"}) EXPECT_TRUE(matchesSizeLimit(size)) << size;
  // The number has no sign and no leading zero, and seven digits are too many where six pass
  // above. The unit is a required capital letter.
  for (const char* size : {"0M", "1024k", "1T", "1234567M", "-1", "M", "05M", "1 M", ""}) {
    EXPECT_FALSE(matchesSizeLimit(size)) << size;
  }

  EXPECT_TRUE(containsPrereleaseWord("8.4.0-Beta1"));
  EXPECT_TRUE(containsPrereleaseWord("nightly-CANARY"));
  EXPECT_FALSE(containsPrereleaseWord("8.4.0"));
}

TEST(ParseInt, SignedDecimalOnly) {
  // An empty want means the text must be refused. The last two rows sit on either side of the
  // 64-bit limit: one more than INT64_MAX is a refusal, not a wrapped value.
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},         {"1024", 1024},   {"+1024", 1024}, {"-7", -7},     {"-0", 0},
      {"007", 7},       {"", {}},         {"+", {}},       {"-", {}},      {"+-1", {}},
      {"--1", {}},      {" 1", {}},       {"1 ", {}},      {"1e3", {}},    {"0x10", {}},
      {"1.0", {}},      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.text), c.want) << c.text;
}

TEST(FormatUTC, SecondsSinceTheEpoch) {
  EXPECT_EQ(formatUTC(0), "1970-01-01T00:00:00Z");
  // 2000 is a leap year because it divides by 400, a case the rule for centuries alone would get
  // wrong.
  EXPECT_EQ(formatUTC(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(formatUTC(1767225599), "2025-12-31T23:59:59Z");
}

TEST(RandomHex, FormAndUniqueness) {
  auto a = randomHex(16), b = randomHex(16);
  // The argument counts bytes and each byte gives two digits, so 16 becomes 32 characters.
  EXPECT_TRUE(isLowerHex(a, 32));
  EXPECT_NE(a, b);
  EXPECT_TRUE(isLowerHex(randomHex(32), 64));
}

}  // namespace
}  // namespace vqx::core

TEST(PercentEncode, KeepsLettersDigitsAndTheGivenSet) {
  // The percent sign is escaped too, as %25, since it would otherwise read as the start of an
  // escape. Hex digits are upper case.
  EXPECT_EQ(vqx::core::percentEncode("aZ09-._~ /%+\xff", "-._~"), "aZ09-._~%20%2F%25%2B%FF");
  EXPECT_EQ(vqx::core::percentEncode("/a:b@c", ":@"), "%2Fa:b@c");
  EXPECT_EQ(vqx::core::percentEncode("", ""), "");
}

TEST(QueryEscape, SpacesBecomePlusAndReservedBytesAreEscaped) {
  // A space becomes "+", so a literal "+" has to become %2B to stay distinct from it.
  EXPECT_EQ(vqx::core::queryEscape("vqx-0a b+c&d=e/f~g._"), "vqx-0a+b%2Bc%26d%3De%2Ff~g._");
  EXPECT_EQ(vqx::core::queryEscape("\xc3\xa9"), "%C3%A9");
}

TEST(Base64, RoundTripAndStrictness) {
  struct Case {
    std::string bytes, text;
  };
  // The lengths cover all three remainders modulo 3, and so two, one or no padding characters. The
  // row of raw bytes also yields "/" and ends in a zero byte that must survive.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {std::string("\xff\xfe\x00", 3), "//4A"},
                        {"any carnal pleas", "YW55IGNhcm5hbCBwbGVhcw=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(vqx::core::base64Encode(c.bytes), c.text);
    auto back = vqx::core::base64Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  // Missing padding, stray characters, data after padding, non-zero unused
  // bits and the URL alphabet are all refused.
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Z===", "Zg==Zg==", "Zh==", "Zm9=", "-_-_", "Zm=v"}) {
    EXPECT_FALSE(vqx::core::base64Decode(bad).has_value()) << bad;
  }
  // Long input: every byte value round-trips, and a fault in any group
  // before the last is found as well.
  std::string all;
  // Since 7 is odd, k * 7 runs through all 256 byte values in every 256 steps. The 769 bytes leave
  // a remainder of 1, so the text is 257 groups, 1028 characters, ending in padding.
  for (int k = 0; k < 3 * 256 + 1; k++) all += static_cast<char>(k * 7);
  std::string text = vqx::core::base64Encode(all);
  EXPECT_EQ(vqx::core::base64Decode(text), all);
  // Positions 0, 5 and 514 fall on the first, second and third character of their groups, all
  // before the last group, where even "=" is not allowed.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, text.size() / 2}) {
    for (char c : {'=', '-', '\0', '\x80'}) {
      std::string bad = text;
      bad[at] = c;
      EXPECT_FALSE(vqx::core::base64Decode(bad).has_value()) << at << " " << int(c);
    }
  }
}
