/*
 * Tests the parts of the route code that work on text alone, so neither root nor systemd is
 * needed. One test gives foreignDomains() sample resolvectl output and expects either success or
 * the exact refusal. The other builds both unit files for a fixed helper path and pins their line
 * counts and the lines that matter most.
 */
#include "internal/localdns/route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/text.h"

namespace vqx::localdns {
namespace {

TEST(ForeignDomains, RefusesAnotherRouteForTestOnly) {
  const std::string refusal =
      "another systemd-resolved route already handles .test; disable that local development DNS integration first";
  struct Case {
    const char* output;
    bool foreign;
  };
  // The cases that pass mark the edges of the match: "attest" ends in test without a dot, and
  // "test.example" has it as the first label.
  std::vector<Case> cases = {
      {"Global:\nLink 2 (eth0): example.com ~.\n", false},
      {"Global: ~test\n", true},
      {"Link 3 (other0): ~test\n", true},
      {"Link 3 (other0): ~TEST\n", true},
      {"Link 3 (other0): corp.example shop.test\n", true},
      {"Link 3 (other0): ~*.test\n", true},
      {"Link 3 (other0): ~testing attest ~test.example\n", false},
      {"Link 3 (other0): ~~test\n", false},  // only one "~" is stripped
      {"Link 7 (vqxdns): ~test\n", false},   // our own link
      {"Link 7 (vqxdns): ~test\nLink 3 (other0): ~test\n", true},
      {"no colon here ~test\n", false},
      {"Link 3 (other0): a:b ~test\n", true},  // split at the first colon only
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = foreignDomains(c.output);
    // An empty string stands for success, so one comparison covers both the outcome and the
    // wording.
    EXPECT_EQ(r ? "" : r.error().message, c.foreign ? refusal : "");
  }
}

TEST(Units, AreTheOwnedTextsLineForLine) {
  auto responder = responderUnitText("/usr/local/lib/vqx-local-dns-abc");
  auto route = routeUnitText("/usr/local/lib/vqx-local-dns-abc");
  for (const auto* text : {&responder, &route}) {
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\n');
    EXPECT_TRUE(core::hasPrefix(*text, "# VQX local DNS v1. Owned system integration.\n"));
  }
  // The final newline is cut off first so that it does not count as one more, empty line.
  auto lines = [](const std::string& t) { return core::split(t.substr(0, t.size() - 1), '\n'); };
  auto r = lines(responder), o = lines(route);
  // The counts are asserted before lines are picked by index. Index 0 is the ownership header,
  // which puts the responder's ExecStart at 8.
  ASSERT_EQ(r.size(), 28u);
  ASSERT_EQ(o.size(), 17u);
  EXPECT_EQ(r[8], "ExecStart=/usr/local/lib/vqx-local-dns-abc internal-local-dns serve");
  EXPECT_EQ(r[4], "");
  EXPECT_EQ(r[27], "WantedBy=multi-user.target");
  EXPECT_EQ(o[10], "ExecStart=/usr/local/lib/vqx-local-dns-abc internal-local-dns route-start");
  EXPECT_EQ(o[11], "ExecStop=/usr/local/lib/vqx-local-dns-abc internal-local-dns route-stop");
  EXPECT_EQ(o[16], "WantedBy=multi-user.target systemd-resolved.service");
}

}  // namespace
}  // namespace vqx::localdns
