// The options of a share start.
#include "internal/sharing/options.h"

#include <gtest/gtest.h>

namespace vqx::sharing {
namespace {

// Runs one table of options through validateShareOptions, comparing exact messages, then tries a
// zone close to the length limit.
TEST(ShareOptions, ZoneSubdomainAndCredentials) {
  // The expected messages are spelled out, so a changed wording in the validator fails here until
  // both agree.
  const std::string together = "choose an authorized --zone and a --subdomain together";
  const std::string shape = "use a complete authorized zone and a single subdomain label, without a URL";
  const std::string path = "Cloudflare credentials require an absolute private file path";
  const std::string quick = "quick links do not need Cloudflare credentials; use share connect for custom domains";
  struct Case {
    // An empty error means that the options must pass.
    std::string zone, subdomain, credentials, error;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"example.com", "shop", "", ""},
      {"example.com", "shop-1", "/home/a/cf.json", ""},
      {"example.com", "", "", together},
      {"", "shop", "", together},
      {"Example.com", "shop", "", shape},
      {"https://example.com", "shop", "", shape},
      {"example.test", "shop", "", shape},
      {"example.com", "a.b", "", shape},
      {"example.com", "-shop", "", shape},
      {"example.com", "Shop", "", shape},
      {"example.com", std::string(64, 'a'), "", shape},
      {"example.com", "shop", "cf.json", path},
      {"example.com", "shop", "/home/a/../cf.json", path},
      {"example.com", "shop", "/home//a/cf.json", path},
      {"example.com", "shop", "/home/a/", path},
      {"", "", "/home/a/cf.json", quick},
  };
  for (const auto& c : cases) {
    // All rows share the same checks, so the trace is what names the failing one.
    SCOPED_TRACE(c.zone + " " + c.subdomain + " " + c.credentials);
    auto r = validateShareOptions(c.zone, c.subdomain, c.credentials);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      // ASSERT leaves the test before error() is read from a result that holds a value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // A label and zone that fit alone but not together: the host name check's own error.
  const std::string zone = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(54, 'd') + ".com";
  // Three labels of 63, one of 54, "com" and four dots: 189 + 54 + 3 + 4 = 250.
  ASSERT_EQ(zone.size(), 250u);
  // 2 + 1 + 250 = 253 characters, the longest a host name may be.
  EXPECT_TRUE(validateShareOptions(zone, "ab", "").has_value());
  // 4 + 1 + 250 = 255 characters, two too many.
  auto tooLong = validateShareOptions(zone, "shop", "");
  ASSERT_FALSE(tooLong.has_value());
  // Only a difference from the shape message is required, so the exact wording stays free.
  EXPECT_NE(tooLong.error().message, shape);
}

}  // namespace
}  // namespace vqx::sharing
