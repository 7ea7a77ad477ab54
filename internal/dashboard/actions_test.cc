// The read, action and port tables of the dashboard.
#include "internal/dashboard/actions.h"

#include <gtest/gtest.h>

namespace vqx::dashboard {
namespace {

using Words = std::vector<std::string>;
// The tables count on mailbox::validID accepting this id of 16 letters and digits and refusing the
// word "latest". It has mixed case, so a command that altered the id would not match.
const std::string kMessage = "AbCdEfGh12345678";
// An event id must be exactly 32 lower-case hex digits. The read table uses the same digits in
// capitals as the refused counterpart.
const std::string kEvent = "0123456789abcdef0123456789abcdef";

// Turns either result into one string, so that a table can state command lines and refusals in the
// same column. The "error: " prefix keeps the two apart. Words are joined by single spaces, which
// hides where one ends and the next begins; a word with a space inside would look like two.
std::string outcome(const Result<Words>& r) {
  if (!r) return "error: " + r.error().message;
  std::string out;
  for (const auto& w : *r) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(DashboardActions, Table) {
  // The rows use designated initialisers, so a field that is not named keeps its default: empty
  // text, false, or no value for enabled. C++ requires the names in the order Action declares
  // them, which is why message comes first and confirm stands before zone. Moving a member of
  // Action means reordering the rows.
  struct Case {
    Action a;
    std::string want;
  };
  // Rows come grouped by scope, mostly an accepted form followed by forms with one thing wrong.
  // Several fix which check speaks first: stopping "db" with a backup and the right confirmation
  // reports the option. Others show that a confirmation is ignored where none is needed, as for
  // the health of a site with confirm "other". The autostart rows differ only in enabled: false
  // gives "off", absent gives a refusal. The restore row passes through every stage: the words
  // "service restore db b1", then --yes, then --json.
  const std::vector<Case> cases = {
      {{.message = kMessage, .scope = "mail", .actionWord = "delete", .name = "mail", .confirm = kMessage},
       "mail delete mail " + kMessage + " --yes --json"},
      {{.message = kMessage, .scope = "mail", .actionWord = "delete", .name = "mail", .confirm = "x"},
       "error: confirm this exact message before deletion"},
      {{.message = "latest", .scope = "mail", .actionWord = "delete", .name = "mail", .confirm = "latest"},
       "error: select one exact mail message"},
      {{.scope = "site", .actionWord = "start", .name = "shop.test"}, "site start shop.test --json"},
      {{.scope = "site", .actionWord = "health", .name = "shop.test", .confirm = "other"},
       "site health shop.test --json"},
      {{.scope = "site", .actionWord = "start", .name = "Shop.test"}, "error: invalid website action"},
      {{.scope = "site", .actionWord = "stop", .name = "shop.test", .confirm = "shop.test"},
       "site stop shop.test --json"},
      {{.scope = "site", .actionWord = "stop", .name = "shop.test", .confirm = "Shop.test"},
       "error: confirm the exact target name before this operation"},
      {{.scope = "site", .actionWord = "remove", .name = "shop.test"}, "error: unsupported website action"},
      {{.message = kMessage, .scope = "site", .actionWord = "start", .name = "shop.test"},
       "error: unexpected message option"},
      {{.scope = "site", .actionWord = "start", .name = "shop.test", .enabled = true},
       "error: unexpected action option"},
      {{.scope = "share", .actionWord = "start", .name = "shop.test", .confirm = "shop.test"},
       "share start shop.test --yes --json"},
      {{.scope = "share", .actionWord = "start", .name = "shop.test", .confirm = "shop.test", .zone = "example.com",
        .subdomain = "shop"},
       "share start shop.test --yes --zone example.com --subdomain shop --json"},
      {{.scope = "share", .actionWord = "start", .name = "shop.test", .confirm = "shop.test", .zone = "example.com"},
       "error: choose an authorized --zone and a --subdomain together"},
      {{.scope = "share", .actionWord = "stop", .name = "shop.test", .confirm = "shop.test", .zone = "example.com",
        .subdomain = "shop"},
       "error: unexpected sharing options"},
      {{.scope = "share", .actionWord = "stop", .name = "shop.test"},
       "error: confirm the exact website before sharing or stopping its public link"},
      {{.scope = "share", .actionWord = "pause", .name = "shop.test", .confirm = "shop.test"},
       "error: unsupported sharing action"},
      {{.scope = "capture", .actionWord = "site", .name = "shop.test", .enabled = false, .confirm = "shop.test"},
       "capture site shop.test off --json"},
      {{.scope = "capture", .actionWord = "site", .name = "shop.test", .confirm = "shop.test"},
       "error: confirm the selected PHP site"},
      {{.scope = "capture", .actionWord = "enable", .name = "diagnostics"}, "capture enable --json"},
      {{.scope = "capture", .actionWord = "enable", .name = "Diagnostics"}, "error: select diagnostics explicitly"},
      {{.scope = "capture", .actionWord = "disable", .name = "diagnostics"},
       "error: confirm the exact target name before this operation"},
      {{.scope = "capture", .actionWord = "clear", .name = "diagnostics", .confirm = "diagnostics"},
       "capture clear --yes --json"},
      {{.scope = "capture", .actionWord = "status", .name = "diagnostics"}, "error: unsupported diagnostics action"},
      {{.scope = "capture", .actionWord = "enable", .name = "diagnostics", .kind = "php"},
       "error: invalid diagnostics action"},
      {{.scope = "runtime", .actionWord = "use", .kind = "node", .version = "22"}, "node use 22"},
      {{.scope = "runtime", .actionWord = "install", .kind = "bun", .version = "latest"}, "bun setup stable --json"},
      {{.scope = "runtime", .actionWord = "install", .kind = "php", .version = "8.5.0RC2", .preview = true},
       "php install 8.5.0RC2 --preview --json"},
      {{.scope = "runtime", .actionWord = "install", .kind = "node", .version = "22", .preview = true},
       "error: invalid runtime selection"},
      {{.scope = "runtime", .actionWord = "use", .kind = "php", .version = "8.4", .preview = true},
       "error: preview applies only to installing PHP"},
      {{.scope = "runtime", .actionWord = "install", .kind = "php", .version = "8.4.1.2"},
       "error: invalid runtime selection"},
      {{.scope = "runtime", .actionWord = "install", .kind = "php", .version = "123"},
       "error: invalid runtime selection"},
      {{.scope = "runtime", .actionWord = "remove", .kind = "php", .version = "8.4"},
       "error: unsupported runtime action"},
      {{.scope = "service", .actionWord = "start", .name = "db", .confirm = "nope"}, "service start db --json"},
      {{.scope = "service", .actionWord = "stop", .name = "db", .confirm = "DB"},
       "error: confirm the exact target name before this operation"},
      {{.scope = "service", .actionWord = "stop", .name = "db", .backup = "b1", .confirm = "db"},
       "error: unexpected action option"},
      {{.scope = "service", .actionWord = "rollback", .name = "db", .confirm = "db"},
       "service rollback db --yes --json"},
      {{.scope = "service", .actionWord = "restore", .name = "db", .backup = "b1", .confirm = "db"},
       "service restore db b1 --yes --json"},
      {{.scope = "service", .actionWord = "restore", .name = "db", .backup = "../b", .confirm = "db"},
       "error: choose a valid backup"},
      {{.scope = "service", .actionWord = "autostart", .name = "db", .enabled = false},
       "service autostart db off --json"},
      {{.scope = "service", .actionWord = "autostart", .name = "db"}, "error: autostart requires an explicit setting"},
      {{.scope = "service", .actionWord = "remove", .name = "db"}, "error: unsupported service action"},
      {{.scope = "service", .actionWord = "start", .name = "-db"}, "error: invalid service action"},
      {{.scope = "backup-plan", .actionWord = "run", .name = "nightly", .confirm = "nightly"},
       "backup run nightly --json"},
      {{.scope = "backup-plan", .actionWord = "list", .name = "nightly"}, "error: unsupported backup-plan action"},
      {{.scope = "site", .actionWord = "start", .name = "shop.test", .zone = "example.com"},
       "error: unexpected sharing options"},
      {{.scope = "tinker", .actionWord = "run"}, "error: unsupported dashboard action"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure by scope, action and target, since all rows share the one
    // expectation below.
    SCOPED_TRACE(c.a.scope + " " + c.a.actionWord + " " + c.a.name);
    // The full text is compared, so the order of the words and the exact wording of a refusal are
    // both fixed by the table.
    EXPECT_EQ(outcome(arguments(c.a)), c.want);
  }
}

TEST(DashboardReads, Table) {
  // The fields are filled by position, in the order readMessageArguments takes them, with the
  // expected outcome last. Of the two strings after preview the first is the id and the second the
  // offset; swapping them still compiles.
  struct Case {
    std::string scope, name, kind;
    bool preview;
    std::string id, offset, want;
  };
  const std::string unsupported = "error: unsupported dashboard read";
  // The offset rows test the limit from both sides: 10000000 is accepted and 10000001 is not,
  // while "007" and "-1" are refused for their form. An offset on "sites" gets the message about
  // mail options, because that check runs before the scope is looked up. In the catalog row
  // --preview comes after --json, the reverse of the order used when PHP is installed. The last
  // row shows that preview is refused, not ignored, for a read that takes no input.
  const std::vector<Case> cases = {
      {"info", "db", "", false, "", "", "service info db --json"},
      {"update-check", "db", "", false, "", "", "service update-check db --json"},
      {"sites", "", "", false, "", "", "sites --json"},
      {"plans", "", "", false, "", "", "backup list --json"},
      {"sites", "", "", false, "", "1", "error: unexpected mail option"},
      {"sites", "x", "", false, "", "", unsupported},
      {"catalog", "", "php", true, "", "", "php available --json --preview"},
      {"catalog", "", "bun", true, "", "", unsupported},
      {"catalog", "", "ruby", false, "", "", unsupported},
      {"mail-list", "mail", "", false, "", "", "mail list mail --offset 0 --json"},
      {"mail-list", "mail", "", false, "", "10000000", "mail list mail --offset 10000000 --json"},
      {"mail-list", "mail", "", false, "", "10000001", unsupported},
      {"mail-list", "mail", "", false, "", "007", unsupported},
      {"mail-list", "mail", "", false, "", "-1", unsupported},
      {"mail-list", "mail", "", false, kMessage, "", unsupported},
      {"mail-show", "mail", "", false, kMessage, "", "mail show mail " + kMessage + " --json"},
      {"mail-raw", "mail", "", false, kMessage, "", "mail raw mail " + kMessage + " --json"},
      {"mail-headers", "mail", "", false, kMessage, "", "mail headers mail " + kMessage + " --json"},
      {"mail-show", "mail", "", false, kMessage, "1", unsupported},
      {"mail-show", "mail", "", false, "latest", "", unsupported},
      {"capture-event", kEvent, "", false, "", "", "capture show " + kEvent + " --json"},
      {"capture-event", "0123456789ABCDEF0123456789ABCDEF", "", false, "", "", unsupported},
      {"capture-events", "", "", false, "", "", "capture list --json"},
      {"diagnostics", "", "", false, "", "", unsupported},
      {"services", "", "", true, "", "", unsupported},
  };
  for (const auto& c : cases) {
    // The offset is part of the trace because several mail-list rows differ in nothing else.
    SCOPED_TRACE(c.scope + " " + c.name + " " + c.offset);
    // Both tables go through outcome(), so a read that is refused where a command was expected
    // shows its message in the failure.
    EXPECT_EQ(outcome(readMessageArguments(c.scope, c.name, c.kind, c.preview, c.id, c.offset)), c.want);
  }
}

TEST(DashboardPort, Values) {
  // value_or(0) turns a refusal into 0, which is no accepted port, so a refused value fails the
  // comparison instead of being read from an empty result.
  EXPECT_EQ(validPort("").value_or(0), 7431);
  EXPECT_EQ(validPort("+8080").value_or(0), 8080);
  // 1024 and 65535 are the ends of the range and both belong to it; their outer neighbours open
  // the list of refused values below.
  EXPECT_EQ(validPort("1024").value_or(0), 1024);
  EXPECT_EQ(validPort("65535").value_or(0), 65535);
  // Besides numbers out of range, the list has text that is no number and a valid port with a
  // space before or after it. Spaces are not trimmed, so these are refused as well.
  for (std::string bad : {"1023", "65536", "80", "x", " 8080", "8080 "}) {
    auto r = validPort(bad);
    // This has to end the test on failure: reading error() from a result that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(r.has_value()) << bad;
    // Text that does not parse and a number out of range give the same message.
    EXPECT_EQ(r.error().message, "dashboard port must be between 1024 and 65535");
  }
}

}  // namespace
}  // namespace vqx::dashboard
