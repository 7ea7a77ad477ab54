/*
 * Checks URL parsing, reference resolution and the loopback test through their public functions.
 * The parser cases cover both the split fields and the text rebuilt from them, then a list of
 * inputs that must be refused. The resolution cases share one parsed base and compare the result's
 * full text, so a part wrongly kept from the base shows up as well.
 */
#include "internal/http/url.h"

#include <gtest/gtest.h>

namespace vqx::http {
namespace {

TEST(ParseUrl, SplitsTheParts) {
  auto u = parseUrl("HTTPS://user:pw@example.com:8443/a/b%20c?x=1&y#frag");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUserinfo);
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b%20c");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->target(), "/a/b%20c?x=1&y");
  EXPECT_EQ(u->authority(), "example.com:8443");
  EXPECT_EQ(u->effectivePort(), 8443);

  // The brackets are taken off the host and put back by authority(); a missing path still gives
  // the target "/".
  auto v6 = parseUrl("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->authority(), "[::1]:8080");
  EXPECT_EQ(v6->target(), "/");
  EXPECT_EQ(v6->origin(), "http://[::1]:8080");

  auto bare = parseUrl("https://example.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->effectivePort(), 443);
  EXPECT_FALSE(bare->hasQuery);
  // A bare "?" sets hasQuery although the query text is empty, which keeps it apart from a URL
  // without one.
  auto emptyQuery = parseUrl("https://example.com/?");
  ASSERT_TRUE(emptyQuery);
  EXPECT_TRUE(emptyQuery->hasQuery);
}

TEST(ParseUrl, RefusesWhatCouldBendTheRequest) {
  // Near misses matter here: a colon with no port digits, text after the closing bracket, a
  // percent escape in the host, and ports one step outside the range at both ends.
  for (const char* bad : {"", "example.com/x", "ftp://example.com/", "file:///etc/passwd", "https://",
                          "https://:443/", "https://exa mple.com/", "https://example.com/a b",
                          "https://example.com/\r\nHost: x", "https://example.com:0/", "https://example.com:65536/",
                          "https://example.com:/", "https://example.com:8x/", "https://[::1/", "https://[zz]/",
                          "https://ex%41mple.com/", "https://example.com/\xc3\xa9", "https://[::1]x/"}) {
    EXPECT_FALSE(parseUrl(bad)) << bad;
  }
}

TEST(ResolveReference, FollowsBrowserRules) {
  auto base = parseUrl("https://a.example/dir/page?q=1");
  ASSERT_TRUE(base);
  // The base directory is "/dir/", so "../../../../top" climbs past the root and must stop there.
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://b.example/x", "https://b.example/x"},
      {"http://b.example:81", "http://b.example:81"},
      {"//c.example/y", "https://c.example/y"},
      {"/abs?z=2", "https://a.example/abs?z=2"},
      {"rel", "https://a.example/dir/rel"},
      {"../up/./x", "https://a.example/up/x"},
      {"../../../../top", "https://a.example/top"},
      {"?only", "https://a.example/dir/page?only"},
      {"/p?next=https://x/", "https://a.example/p?next=https://x/"},
  };
  for (const auto& c : cases) {
    auto r = resolveReference(*base, c.ref);
    ASSERT_TRUE(r) << c.ref << ": " << r.error().message;
    EXPECT_EQ(r->str(), c.want) << c.ref;
  }
  // The ftp reference counts as absolute and fails in parseUrl; the other two fail the checks at
  // the top of resolveReference.
  EXPECT_FALSE(resolveReference(*base, "ftp://x/"));
  EXPECT_FALSE(resolveReference(*base, "/a b"));
  EXPECT_FALSE(resolveReference(*base, ""));
}

TEST(IsLoopbackLiteral, OnlyLiteralLoopbackAddresses) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "0:0:0:0:0:0:0:1"}) EXPECT_TRUE(isLoopbackLiteral(yes)) << yes;
  // "127.1" is a shorthand inet_pton does not accept, and the IPv4-mapped form parses as IPv6 but
  // is not ::1.
  for (const char* no : {"localhost", "128.0.0.1", "10.0.0.1", "192.168.1.1", "::2", "::", "127.1",
                         "::ffff:127.0.0.1", "127.0.0.1.example", ""}) {
    EXPECT_FALSE(isLoopbackLiteral(no)) << no;
  }
}

}  // namespace
}  // namespace vqx::http
