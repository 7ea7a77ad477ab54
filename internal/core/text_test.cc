#include "internal/core/text.h"

#include <gtest/gtest.h>

namespace vqx::core {
namespace {

TEST(Quote, Escapes) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("l1\nl2\t\x01"), "\"l1\\nl2\\t\\x01\"");
  EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quote("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(quote(std::string("nul\0x", 5)), "\"nul\\x00x\"");
}

TEST(CleanPath, Table) {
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
  EXPECT_FALSE(matchesPrereleaseVersion("8.4.0rc1"));
  EXPECT_FALSE(matchesPrereleaseVersion("8.4.0RC"));
  EXPECT_FALSE(matchesPrereleaseVersion("8.4.RC1"));

  EXPECT_TRUE(matchesVersionSelector("8"));
  EXPECT_TRUE(matchesVersionSelector("8.3.1"));
  EXPECT_FALSE(matchesVersionSelector("8.3.1.2"));
  EXPECT_FALSE(matchesVersionSelector("8."));

  EXPECT_TRUE(containsPrereleaseWord("8.4.0-Beta1"));
  EXPECT_TRUE(containsPrereleaseWord("nightly-CANARY"));
  EXPECT_FALSE(containsPrereleaseWord("8.4.0"));
}

TEST(ParseInt, SignedDecimalOnly) {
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

TEST(RandomHex, FormAndUniqueness) {
  auto a = randomHex(16), b = randomHex(16);
  EXPECT_TRUE(isLowerHex(a, 32));
  EXPECT_NE(a, b);
  EXPECT_TRUE(isLowerHex(randomHex(32), 64));
}

}  // namespace
}  // namespace vqx::core

TEST(Base64, RoundTripAndStrictness) {
  struct Case {
    std::string bytes, text;
  };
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
}
