// The read, action and port tables of the dashboard.
#include "internal/dashboard/actions.h"

#include <gtest/gtest.h>

namespace vqx::dashboard {
namespace {

using Words = std::vector<std::string>;
const std::string kMessage = "AbCdEfGh12345678";
const std::string kEvent = "0123456789abcdef0123456789abcdef";

std::string outcome(const Result<Words>& r) {
  if (!r) return "error: " + r.error().message;
  std::string out;
  for (const auto& w : *r) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(DashboardActions, Table) {
  struct Case {
    Action a;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.Message = kMessage, .Scope = "mail", .ActionWord = "delete", .Name = "mail", .Confirm = kMessage},
       "mail delete mail " + kMessage + " --yes --json"},
      {{.Message = kMessage, .Scope = "mail", .ActionWord = "delete", .Name = "mail", .Confirm = "x"},
       "error: confirm this exact message before deletion"},
      {{.Message = "latest", .Scope = "mail", .ActionWord = "delete", .Name = "mail", .Confirm = "latest"},
       "error: select one exact mail message"},
      {{.Scope = "site", .ActionWord = "start", .Name = "shop.test"}, "site start shop.test --json"},
      {{.Scope = "site", .ActionWord = "health", .Name = "shop.test", .Confirm = "other"},
       "site health shop.test --json"},
      {{.Scope = "site", .ActionWord = "start", .Name = "Shop.test"}, "error: invalid website action"},
      {{.Scope = "site", .ActionWord = "stop", .Name = "shop.test", .Confirm = "shop.test"},
       "site stop shop.test --json"},
      {{.Scope = "site", .ActionWord = "stop", .Name = "shop.test", .Confirm = "Shop.test"},
       "error: confirm the exact target name before this operation"},
      {{.Scope = "site", .ActionWord = "remove", .Name = "shop.test"}, "error: unsupported website action"},
      {{.Message = kMessage, .Scope = "site", .ActionWord = "start", .Name = "shop.test"},
       "error: unexpected message option"},
      {{.Scope = "site", .ActionWord = "start", .Name = "shop.test", .Enabled = true},
       "error: unexpected action option"},
      {{.Scope = "share", .ActionWord = "start", .Name = "shop.test", .Confirm = "shop.test"},
       "share start shop.test --yes --json"},
      {{.Scope = "share", .ActionWord = "start", .Name = "shop.test", .Confirm = "shop.test", .Zone = "example.com",
        .Subdomain = "shop"},
       "share start shop.test --yes --zone example.com --subdomain shop --json"},
      {{.Scope = "share", .ActionWord = "start", .Name = "shop.test", .Confirm = "shop.test", .Zone = "example.com"},
       "error: choose an authorized --zone and a --subdomain together"},
      {{.Scope = "share", .ActionWord = "stop", .Name = "shop.test", .Confirm = "shop.test", .Zone = "example.com",
        .Subdomain = "shop"},
       "error: unexpected sharing options"},
      {{.Scope = "share", .ActionWord = "stop", .Name = "shop.test"},
       "error: confirm the exact website before sharing or stopping its public link"},
      {{.Scope = "share", .ActionWord = "pause", .Name = "shop.test", .Confirm = "shop.test"},
       "error: unsupported sharing action"},
      {{.Scope = "capture", .ActionWord = "site", .Name = "shop.test", .Enabled = false, .Confirm = "shop.test"},
       "capture site shop.test off --json"},
      {{.Scope = "capture", .ActionWord = "site", .Name = "shop.test", .Confirm = "shop.test"},
       "error: confirm the selected PHP site"},
      {{.Scope = "capture", .ActionWord = "enable", .Name = "diagnostics"}, "capture enable --json"},
      {{.Scope = "capture", .ActionWord = "enable", .Name = "Diagnostics"}, "error: select diagnostics explicitly"},
      {{.Scope = "capture", .ActionWord = "disable", .Name = "diagnostics"},
       "error: confirm the exact target name before this operation"},
      {{.Scope = "capture", .ActionWord = "clear", .Name = "diagnostics", .Confirm = "diagnostics"},
       "capture clear --yes --json"},
      {{.Scope = "capture", .ActionWord = "status", .Name = "diagnostics"}, "error: unsupported diagnostics action"},
      {{.Scope = "capture", .ActionWord = "enable", .Name = "diagnostics", .Kind = "php"},
       "error: invalid diagnostics action"},
      {{.Scope = "runtime", .ActionWord = "use", .Kind = "node", .Version = "22"}, "node use 22"},
      {{.Scope = "runtime", .ActionWord = "install", .Kind = "bun", .Version = "latest"}, "bun setup stable --json"},
      {{.Scope = "runtime", .ActionWord = "install", .Kind = "php", .Version = "8.5.0RC2", .Preview = true},
       "php install 8.5.0RC2 --preview --json"},
      {{.Scope = "runtime", .ActionWord = "install", .Kind = "node", .Version = "22", .Preview = true},
       "error: invalid runtime selection"},
      {{.Scope = "runtime", .ActionWord = "use", .Kind = "php", .Version = "8.4", .Preview = true},
       "error: preview applies only to installing PHP"},
      {{.Scope = "runtime", .ActionWord = "install", .Kind = "php", .Version = "8.4.1.2"},
       "error: invalid runtime selection"},
      {{.Scope = "runtime", .ActionWord = "install", .Kind = "php", .Version = "123"},
       "error: invalid runtime selection"},
      {{.Scope = "runtime", .ActionWord = "remove", .Kind = "php", .Version = "8.4"},
       "error: unsupported runtime action"},
      {{.Scope = "service", .ActionWord = "start", .Name = "db", .Confirm = "nope"}, "service start db --json"},
      {{.Scope = "service", .ActionWord = "stop", .Name = "db", .Confirm = "DB"},
       "error: confirm the exact target name before this operation"},
      {{.Scope = "service", .ActionWord = "stop", .Name = "db", .Backup = "b1", .Confirm = "db"},
       "error: unexpected action option"},
      {{.Scope = "service", .ActionWord = "rollback", .Name = "db", .Confirm = "db"},
       "service rollback db --yes --json"},
      {{.Scope = "service", .ActionWord = "restore", .Name = "db", .Backup = "b1", .Confirm = "db"},
       "service restore db b1 --yes --json"},
      {{.Scope = "service", .ActionWord = "restore", .Name = "db", .Backup = "../b", .Confirm = "db"},
       "error: choose a valid backup"},
      {{.Scope = "service", .ActionWord = "autostart", .Name = "db", .Enabled = false},
       "service autostart db off --json"},
      {{.Scope = "service", .ActionWord = "autostart", .Name = "db"}, "error: autostart requires an explicit setting"},
      {{.Scope = "service", .ActionWord = "remove", .Name = "db"}, "error: unsupported service action"},
      {{.Scope = "service", .ActionWord = "start", .Name = "-db"}, "error: invalid service action"},
      {{.Scope = "backup-plan", .ActionWord = "run", .Name = "nightly", .Confirm = "nightly"},
       "backup run nightly --json"},
      {{.Scope = "backup-plan", .ActionWord = "list", .Name = "nightly"}, "error: unsupported backup-plan action"},
      {{.Scope = "site", .ActionWord = "start", .Name = "shop.test", .Zone = "example.com"},
       "error: unexpected sharing options"},
      {{.Scope = "tinker", .ActionWord = "run"}, "error: unsupported dashboard action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.Scope + " " + c.a.ActionWord + " " + c.a.Name);
    EXPECT_EQ(outcome(arguments(c.a)), c.want);
  }
}

TEST(DashboardReads, Table) {
  struct Case {
    std::string scope, name, kind;
    bool preview;
    std::string id, offset, want;
  };
  const std::string unsupported = "error: unsupported dashboard read";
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
    SCOPED_TRACE(c.scope + " " + c.name + " " + c.offset);
    EXPECT_EQ(outcome(readMessageArguments(c.scope, c.name, c.kind, c.preview, c.id, c.offset)), c.want);
  }
}

TEST(DashboardPort, Values) {
  EXPECT_EQ(validPort("").value_or(0), 7431);
  EXPECT_EQ(validPort("+8080").value_or(0), 8080);
  EXPECT_EQ(validPort("1024").value_or(0), 1024);
  EXPECT_EQ(validPort("65535").value_or(0), 65535);
  for (std::string bad : {"1023", "65536", "80", "x", " 8080", "8080 "}) {
    auto r = validPort(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "dashboard port must be between 1024 and 65535");
  }
}

}  // namespace
}  // namespace vqx::dashboard
