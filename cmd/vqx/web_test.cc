/*
 * Checks which invocations the website validator claims and which error it reports, without
 * running a command or touching stored state. The second test is a table of words and options,
 * each with the expected message; an empty message stands for a valid invocation and "*" for an
 * error of whatever wording.
 */
#include "cmd/vqx/web.h"

#include <gtest/gtest.h>

namespace vqx::cli {
namespace {

// The command word must match as a whole: "website" begins with "web" but is left to other
// families.
TEST(WebInvocation, ClaimsOnlyItsWords) {
  EXPECT_FALSE(validateWebInvocation({"service", "list"}, {}).claimed);
  EXPECT_FALSE(validateWebInvocation({"website"}, {}).claimed);
  EXPECT_TRUE(validateWebInvocation({"sites"}, {}).claimed);
}

// Most rows fix the exact text, so rewording a message in the validator means changing its row
// here. Several rows sit on a limit: workers 128 passes and 129 fails, timeout 600 passes while 0
// and 601 fail.
TEST(WebInvocation, Messages) {
  const std::string invalid = "invalid website command; run vqx --help";
  struct Case {
    Words words;
    OptionMap options;
    std::string error;
  } cases[] = {
      {{"sites"}, {{"json", ""}}, ""},
      {{"sites", "list"}, {}, invalid},
      {{"web"}, {}, invalid},
      {{"web", "status", "now"}, {}, invalid},
      {{"web", "disable"}, {}, invalid},
      {{"web", "status"}, {{"email", "a@b.example"}}, "--email is not valid for this command"},
      {{"web", "enable"}, {{"email", "ops@example.com"}, {"acme-ca", "https://ca.example/dir"}}, ""},
      {{"web", "configure"}, {{"renew-interval", "24h"}, {"acme-root", "/etc/ca.pem"}}, ""},
      {{"web", "update-check"}, {{"json", ""}}, ""},
      {{"site"}, {}, invalid},
      {{"site", "rename", "app.test"}, {}, invalid},
      {{"site", "info"}, {}, invalid},
      {{"site", "info", "app.test", "/srv"}, {}, invalid},
      {{"site", "update", "app.test", "/srv"}, {}, invalid},
      {{"site", "add", "app.test", "/srv/app", "extra"}, {}, invalid},
      {{"site", "add", "app.test"}, {}, "specify an absolute site root"},
      {{"site", "add", "app.test"}, {{"type", "php"}}, "specify an absolute site root"},
      {{"site", "add", "app.test"}, {{"type", "proxy"}, {"upstream", "http://127.0.0.1:3000"}}, ""},
      {{"site", "add", "app.test", "/srv/app"}, {{"type", "node"}, {"node", "22"}, {"workers", "128"}}, ""},
      // Host names: no space, brace, quote or line break reaches a router address line.
      {{"site", "info", "app test"}, {}, "*"},
      {{"site", "add", "app{.test", "/srv/app"}, {}, "*"},
      {{"site", "add", "\"app\".test", "/srv/app"}, {}, "*"},
      {{"site", "remove", "app.test\nx.test"}, {}, "*"},
      {{"site", "info", "127.0.0.1"}, {}, "*"},
      {{"site", "add", "app.test", "/srv/app"}, {{"type", "python"}}, "--type accepts static, php, node or proxy"},
      // The type check runs before the options are judged.
      {{"site", "info", "app.test"}, {{"type", "python"}}, "--type accepts static, php, node or proxy"},
      {{"site", "info", "app.test"}, {{"type", "php"}}, "--type is not valid for this command"},
      {{"site", "update", "app.test"}, {{"type", "php"}}, "--type is not valid for this command"},
      {{"site", "add", "app.test", "/srv/app"}, {{"tls", "on"}}, "--tls accepts auto, local or off"},
      {{"site", "add", "app.test", "/srv/app"}, {{"health-status", "204"}},
       "specify --health-path when configuring a new site's health check"},
      {{"site", "update", "app.test"}, {{"health-status", "204"}}, ""},
      {{"site", "update", "app.test"}, {{"root", "/srv/app/"}}, "--root requires a clean absolute path"},
      {{"site", "update", "app.test"}, {{"root", "srv/app"}}, "--root requires a clean absolute path"},
      {{"site", "update", "app.test"}, {{"env-file", "/srv/../etc/app.env"}}, "--env-file requires a clean absolute path"},
      {{"site", "add", "app.test", "/srv//app"}, {}, "site root must be a clean absolute path"},
      {{"site", "add", "app.test", "/srv/app"}, {{"root", "/srv/app"}}, "--root is not valid for this command"},
      {{"site", "add", "app.test", "/srv/app"}, {{"timeout", "0"}}, "invalid --timeout"},
      {{"site", "add", "app.test", "/srv/app"}, {{"timeout", "601"}}, "invalid --timeout"},
      {{"site", "add", "app.test", "/srv/app"}, {{"timeout", "600"}, {"workers", "129"}}, "invalid --workers"},
      {{"site", "update", "app.test"}, {{"workers", "eight"}}, "invalid --workers"},
      {{"site", "stop", "app.test"}, {{"php", "8.3"}}, "--php is not valid for this command"},
      {{"site", "health", "APP.test"}, {{"json", ""}}, ""},
      {{"site", "create", "app.test"}, {}, "use vqx site create DOMAIN /absolute/new/path --template laravel|wordpress|phpmyadmin"},
  };
  for (const auto& c : cases) {
    // Joins the words into a label, so that a failure names its row. Options are not part of it,
    // so rows that differ only in options share a label.
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    auto claimed = validateWebInvocation(c.words, c.options);
    // The error has meaning only for a claimed invocation, so the test stops here otherwise. An
    // ASSERT ends the whole test, leaving later rows unchecked.
    ASSERT_TRUE(claimed.claimed) << shown;
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails. That matters, because
      // calling error() on a successful status is undefined.
      EXPECT_TRUE(claimed.error) << shown << claimed.error.error().message;
    } else if (c.error == "*") {
      // These rows fail in the domain parser, whose wording is not pinned down here.
      EXPECT_FALSE(claimed.error) << shown;
    } else {
      // An ASSERT rather than an EXPECT, since the next line reads error(), which must not happen
      // on a status that succeeded.
      ASSERT_FALSE(claimed.error) << shown;
      EXPECT_EQ(claimed.error.error().message, c.error) << shown;
    }
  }
}

}  // namespace
}  // namespace vqx::cli
