/*
 * Feeds word lists and option maps to validateSharingInvocation and checks what comes back:
 * whether the words belong to the sharing commands at all, and which message the failing rule
 * gives. The first test covers the claim alone. The second runs a table of command lines, where an
 * empty expected message stands for an accepted one. The rows share no state, so they can be
 * reordered or extended freely.
 */
#include "cmd/vqx/sharing.h"

#include <gtest/gtest.h>

namespace vqx::cli {
namespace {

// The first word must equal "share" exactly: "shares" would slip through a prefix match. A bare
// "share" is claimed although it is incomplete, so the sharing usage message answers it.
TEST(SharingInvocation, ClaimsOnlyShare) {
  EXPECT_FALSE(validateSharingInvocation({"site", "list"}, {}).claimed);
  EXPECT_FALSE(validateSharingInvocation({"shares"}, {}).claimed);
  EXPECT_TRUE(validateSharingInvocation({"share"}, {}).claimed);
}

TEST(SharingInvocation, FirstBrokenRuleDecides) {
  const std::string yes = "sharing publishes this site to the Internet; add --yes to confirm";
  // Some rows break two rules to fix their order. "start" with --zone alone lacks both --yes and
  // --subdomain, and the confirmation message must win; once --yes is there, the pairing rule
  // answers.
  struct Case {
    Words words;
    OptionMap options;
    std::string error;
  } cases[] = {
      {{"share"}, {}, "use vqx share list|connect|zones|start|stop|info"},
      {{"share", "list"}, {{"json", "yes"}}, ""},
      {{"share", "list", "app.test"}, {}, "unexpected sharing arguments"},
      {{"share", "zones", "x"}, {}, "unexpected sharing arguments"},
      {{"share", "info"}, {}, "specify the site's local hostname"},
      {{"share", "stop", "a.test", "b.test"}, {}, "specify the site's local hostname"},
      {{"share", "info", "App.test"}, {}, "use the site's exact local hostname"},
      {{"share", "info", "https://app.test"}, {}, "use the site's exact local hostname"},
      {{"share", "start", "app.test"}, {{"zone", "example.com"}}, yes},
      {{"share", "start", "app.test"}, {{"yes", "no"}}, yes},
      {{"share", "start", "app.test"}, {{"yes", "yes"}}, ""},
      {{"share", "start", "app.test"}, {{"yes", "true"}, {"json", "yes"}}, ""},
      {{"share", "start", "app.test"}, {{"yes", "yes"}, {"zone", "example.com"}},
       "choose an authorized --zone and a --subdomain together"},
      {{"share", "start", "app.test"}, {{"yes", "yes"}, {"zone", "example.com"}, {"subdomain", "demo"}}, ""},
      {{"share", "start", "app.test"}, {{"yes", "yes"}, {"credentials-file", "/home/u/token"}},
       "quick links do not need Cloudflare credentials; use share connect for custom domains"},
      {{"share", "start", "app.test"}, {{"yes", "yes"}, {"email", "a@b.example"}},
       "--email is not valid for this sharing command"},
      {{"share", "stop", "app.test"}, {{"zone", "example.com"}}, "--zone is not valid for this sharing command"},
      {{"share", "info", "app.test"}, {{"yes", "yes"}}, "--yes is not valid for this sharing command"},
      {{"share", "connect"}, {{"credentials-file", "token"}}, "choose an absolute private Cloudflare token file"},
      {{"share", "connect"}, {{"credentials-file", "/home/u/../token"}}, "choose an absolute private Cloudflare token file"},
      {{"share", "connect"}, {}, "choose an absolute private Cloudflare token file"},
      {{"share", "connect", "now"}, {{"credentials-file", "/home/u/token"}},
       "use vqx share connect --credentials-file /private/token"},
      {{"share", "connect"}, {{"credentials-file", "/home/u/token"}}, ""},
      {{"share", "connect"}, {{"credentials-file", "/home/u/token"}, {"zone", "example.com"}},
       "--zone is not valid for this sharing command"},
      {{"share", "publish", "app.test"}, {}, "unknown sharing action"},
  };
  for (const auto& c : cases) {
    auto got = validateSharingInvocation(c.words, c.options);
    // A refused command line must still be claimed, so this holds for error rows too.
    ASSERT_TRUE(got.claimed);
    // The error is read only when the status failed. The last word labels the row, which needs at
    // least one word per row.
    EXPECT_EQ(got.error ? "" : got.error.error().message, c.error) << c.words.back();
  }
}

}  // namespace
}  // namespace vqx::cli
