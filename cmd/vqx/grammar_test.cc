/*
 * Checks the invocation grammar through the exact text of its answers, where an empty string means
 * valid. One test feeds raw argument lists through the parser and the whole built-in grammar and
 * compares each message in a table. A second swaps in fake families that log when they are asked,
 * to show how the first claim ends the search and when the core rules take over. The third pins
 * the order of the built-in families and which of them claims given command words. Messages are
 * compared whole, so a change of wording in a rule has to be repeated here.
 */
#include "cmd/vqx/grammar.h"

#include <gtest/gtest.h>

#include "cmd/vqx/arguments.h"

namespace vqx::cli {
namespace {

// The answer to a wrong number of words, shared by several command families. A right count with an
// unknown action gets that family's usage line instead: "daemon reload now" ends here, while
// "daemon reload" is answered with "use vqx daemon start|run|stop|restart|status|unit".
const std::string kUnexpected = "unexpected arguments; run vqx --help for this command's syntax";

// Runs the two stages in their real order, parser then grammar, and folds both outcomes into one
// string. The "parse: " prefix keeps a parser refusal from passing as a grammar message; no row of
// the table expects it, so each row must get through the parser.
std::string verdict(const std::vector<std::string>& args) {
  auto inv = parseOptions(args);
  if (!inv) return "parse: " + inv.error().message;
  auto ok = validateInvocation(inv->words, inv->options);
  return ok ? "" : ok.error().message;
}

// Joins the arguments into the label of a failed row. The blank is added once the text is
// non-empty, so "bun" and "setup" give "bun setup". Nothing is quoted, so a blank inside an
// argument looks like a separator.
std::string shownArgs(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Goes through validateInvocation, so the rows cover the built-in families as well as the core
// rules. Rows with two faults fix which one is reported: "service add mysql --port 80 --preview"
// must name the port range, although --preview is refused for that command too. Reordering checks
// inside a rule can therefore fail a row even when the same invocations stay valid.
TEST(Grammar, CoreRules) {
  // Ends two different messages, the one for an unknown catalog kind and the one for an unknown
  // service, so order and separators must match in both. The accepted spellings are wider than
  // this list: "mariaDB" passes in both commands.
  const std::string kinds =
      "mysql, mariadb, postgresql, redis, valkey, mongodb, memcached, meilisearch, typesense, mailpit, minio, rustfs";
  // Limits are tested from both sides: ports 1024 and 65535 pass, while 80 and 65536 fail. Number
  // text is covered as well: "+3306" passes, but "-3306" and "3306 " with its trailing blank do
  // not.
  struct Case {
    // Words and options as typed, without the program name. The parser separates them, so "--json"
    // alone leaves no word and counts as a missing command, while "-h" arrives as a word and is an
    // unknown command.
    std::vector<std::string> args;
    std::string error;  // "" when valid
  } cases[] = {
      {{}, "missing command"},
      {{"--json"}, "missing command"},
      {{"-h"}, "unknown command; run vqx --help"},
      {{"frobnicate"}, "unknown command; run vqx --help"},
      // mcp
      {{"mcp", "serve", "--allow-writes"}, ""},
      {{"mcp", "config"}, ""},
      {{"mcp", "serve", "--json"}, "--json is not valid for this command"},
      {{"mcp"}, "use vqx mcp serve|config [--allow-writes]"},
      {{"mcp", "run"}, "use vqx mcp serve|config [--allow-writes]"},
      // bun management, checked in order: the setup version, --preview,
      // the word count, the options
      {{"bun", "setup"}, ""},
      {{"bun", "setup", "stable", "--json"}, ""},
      {{"bun", "setup", "v1.2", "--preview"}, ""},
      {{"bun", "setup", "latest"}, "use vqx bun setup [stable|VERSION]"},
      {{"bun", "setup", "1.2.3.4"}, "use vqx bun setup [stable|VERSION]"},
      {{"bun", "setup", "latest", "--preview"}, "use vqx bun setup [stable|VERSION]"},
      {{"bun", "setup", "--preview"}, "Bun preview installation requires an explicit version"},
      {{"bun", "setup", "stable", "--preview"}, "Bun preview installation requires an explicit version"},
      {{"bun", "setup", "1.2", "extra"}, "unexpected Bun management arguments"},
      {{"bun", "use"}, "unexpected Bun management arguments"},
      {{"bun", "use", "1.2", "--json"}, "--json is not supported by this Bun command"},
      {{"bun", "list", "--json"}, ""},
      {{"bun", "list", "--preview"}, "--preview is not supported by this Bun command"},
      {{"bun", "available", "--preview", "--json"}, ""},
      {{"bun", "which", "--yes"}, "--yes is not supported by this Bun command"},
      {{"bun", "isolate", "v1.2"}, ""},
      {{"bun", "unisolate"}, ""},
      // php and node management
      {{"php", "list", "--json"}, ""},
      {{"php", "list", "extra"}, kUnexpected},
      {{"php", "use", "8.3"}, ""},
      {{"php", "use"}, kUnexpected},
      {{"php", "use", "8.3", "--json"}, "--json is not valid for this command"},
      {{"php", "install", "8.3", "--preview", "--json"}, ""},
      {{"node", "install", "22", "--preview"}, "--preview is not valid for this command"},
      {{"node", "available", "--json"}, ""},
      {{"node", "available", "--preview"}, "--preview is not valid for this command"},
      {{"php", "available", "--preview"}, ""},
      {{"php", "which", "--json"}, "--json is not valid for this command"},
      {{"node", "isolate", "22"}, ""},
      {{"node", "unisolate", "x"}, kUnexpected},
      {{"php", "frob"}, "unknown php management command"},
      {{"node", "frob"}, "unknown node management command"},
      // which
      {{"which", "php"}, ""},
      {{"which", "pnpx"}, ""},
      {{"which", "php", "--json"}, "--json is not valid for this command"},
      {{"which"}, kUnexpected},
      {{"which", "python"}, "use vqx which php|php-fpm|bun|bunx|node|npm|npx|corepack|yarn|yarnpkg|pnpm|pnpx"},
      // daemon
      {{"daemon", "run"}, ""},
      {{"daemon", "run", "--json"}, "--json is not valid for this command"},
      {{"daemon", "status", "--json"}, ""},
      {{"daemon", "stop", "--json"}, ""},
      {{"daemon", "unit"}, ""},
      {{"daemon"}, kUnexpected},
      {{"daemon", "reload", "now"}, kUnexpected},
      {{"daemon", "reload"}, "use vqx daemon start|run|stop|restart|status|unit"},
      // doctor, legacy
      {{"doctor", "--json"}, ""},
      {{"doctor", "now"}, kUnexpected},
      {{"doctor", "--yes"}, "--yes is not valid for this command"},
      {{"legacy", "inspect", "--json"}, ""},
      {{"legacy"}, kUnexpected},
      {{"legacy", "migrate"}, "use vqx legacy inspect"},
      // catalog
      {{"catalog"}, ""},
      {{"catalog", "cloudflared", "--preview", "--json"}, ""},
      {{"catalog", "mariaDB"}, ""},
      {{"catalog", "php", "node"}, "catalog accepts at most one runtime or service kind"},
      {{"catalog", "python"}, "use vqx catalog [php|node|bun|caddy|SERVICE_KIND]; services: " + kinds},
      // runtime
      {{"runtime", "install", "php", "8.3", "--preview"}, ""},
      {{"runtime", "default", "bun", "1.1"}, ""},
      {{"runtime", "default", "php", "8.3", "--json"}, "--json is not valid for this command"},
      {{"runtime", "install", "php"}, kUnexpected},
      {{"runtime", "install", "node", "22"},
       "use vqx runtime install|default php|bun VERSION, or vqx node install|use VERSION"},
      {{"runtime", "remove", "php", "8.3"}, "use vqx runtime install|default php|bun VERSION"},
      // service add
      {{"service", "add", "redis", "--name", "cache", "--port", "6380", "--autostart", "off", "--json"}, ""},
      {{"service", "add", "mariaDB"}, ""},
      {{"service", "add", "redis", "extra"}, kUnexpected},
      {{"service", "add", "oracle"}, "supported services: " + kinds},
      {{"service", "add", "redis", "--secondary-port", "7000"},
       "this service has only one listener and does not accept --secondary-port"},
      {{"service", "add", "minio", "--port", "9000", "--secondary-port", "9000"},
       "choose a secondary port from 1024 to 65535, different from the primary port"},
      {{"service", "add", "minio", "--port", "9000", "--secondary-port", "9001"}, ""},
      {{"service", "add", "minio", "--secondary-port", "1023"},
       "choose a secondary port from 1024 to 65535, different from the primary port"},
      {{"service", "add", "minio", "--secondary-port", "+9001"}, ""},
      {{"service", "add", "minio", "--port", "x", "--secondary-port", "9001"}, "choose a service port from 1024 to 65535"},
      {{"service", "add", "mysql", "--port", "80", "--preview"}, "choose a service port from 1024 to 65535"},
      {{"service", "add", "mysql", "--port", "65536"}, "choose a service port from 1024 to 65535"},
      {{"service", "add", "mysql", "--port", "-3306"}, "choose a service port from 1024 to 65535"},
      {{"service", "add", "mysql", "--port", "+3306"}, ""},
      {{"service", "add", "mysql", "--port", "1024"}, ""},
      {{"service", "add", "mysql", "--port", "65535"}, ""},
      {{"service", "add", "mysql", "--port", "3306 "}, "choose a service port from 1024 to 65535"},
      {{"service", "add", "mysql", "--autostart", "yes"}, "--autostart accepts on or off"},
      {{"service", "add", "mysql", "--name", "-db"},
       "service name must start with a letter or number and use at most 64 letters, numbers, dots, underscores or "
       "hyphens"},
      {{"service", "add", "mysql", "--preview"}, "--preview is not valid for this command"},
      // other service actions
      {{"service", "list", "--json"}, ""},
      {{"service", "list", "x"}, kUnexpected},
      {{"service", "start", "cache"}, ""},
      {{"service", "update-check", "cache", "--json"}, ""},
      {{"service", "start"}, kUnexpected},
      {{"service", "start", "cache", "--version", "7"}, "--version is not valid for this command"},
      {{"service", "update", "cache", "--version", "7.2.5"}, ""},
      {{"service", "restore", "cache", "backup-1"},
       "restore and rollback replace the service's current data; review its backup first, then add --yes to confirm"},
      {{"service", "restore", "cache", "/srv/backup", "--yes"},
       "specify a backup ID from vqx service backups, not a filesystem path"},
      {{"service", "restore", "cache", "backup-1", "--yes"}, ""},
      {{"service", "restore", "cache", "--yes"}, kUnexpected},
      {{"service", "rollback", "cache", "--yes"}, ""},
      {{"service", "rollback", "cache", "extra", "--yes"}, kUnexpected},
      {{"service", "autostart", "cache", "on"}, ""},
      {{"service", "autostart", "cache", "yes"}, "use vqx service autostart SERVICE on|off"},
      {{"service", "autostart", "cache"}, kUnexpected},
      {{"service", "backup-export", "cache", "b1", "/srv/out"}, ""},
      {{"service", "backup-export", "cache", "b1", "out"},
       "use vqx service backup-export SERVICE BACKUP_ID /absolute/new/directory"},
      {{"service", "backup-export", "cache", "../b1", "/srv/out"},
       "use vqx service backup-export SERVICE BACKUP_ID /absolute/new/directory"},
      {{"service", "backup-import", "/srv/bundle", "--name", "copy", "--port", "7000", "--secondary-port", "7001"}, ""},
      {{"service", "backup-import", "bundle", "--name", "copy"},
       "use vqx service backup-import /absolute/bundle --name NEW_NAME [--port PORT]"},
      {{"service", "backup-import", "/srv/bundle"},
       "use vqx service backup-import /absolute/bundle --name NEW_NAME [--port PORT]"},
      {{"service", "backup-import", "/srv/bundle", "--name", "copy", "--port", "99"},
       "choose a service port from 1024 to 65535"},
      {{"service", "backup-import", "/srv/bundle", "--name", "copy", "--secondary-port", "7000", "--port", "7000"},
       "choose a secondary port from 1024 to 65535, different from the primary port"},
      {{"service", "frob", "cache"}, "unknown service action"},
      {{"service"}, "unknown service action"},
      // startup
      {{"startup", "enable", "--session-only"}, ""},
      {{"startup", "disable", "--session-only"}, "--session-only is not valid for this command"},
      {{"startup", "status", "--json"}, ""},
      {{"startup"}, kUnexpected},
      {{"startup", "restart"}, "use vqx startup enable|disable|status"},
      // composer, lists, self-update
      {{"composer", "setup", "--json"}, ""},
      {{"composer", "install"}, "use vqx composer setup|check-update|self-update|which"},
      {{"composer", "which", "x"}, "use vqx composer setup|check-update|self-update|which"},
      {{"runtimes", "--json"}, ""},
      {{"services", "all"}, kUnexpected},
      {{"self-update", "--check", "--json"}, ""},
      {{"self-update", "--yes"}, "--yes is not valid for this command"},
      // families decide alone
      {{"update", "--check"}, ""},
      {{"update", "--check", "--preview"}, "--preview is not supported by update"},
      {{"update", "now"}, "use vqx update [--check] [--yes] [--json]"},
      {{"bun"}, "missing Bun management command"},
      {{"dns", "status", "--json"}, ""},
      {{"dns", "status", "--yes"}, "--yes is not valid for local DNS"},
      {{"dns"}, "use vqx dns enable|disable|status"},
      {{"dns", "restart"}, "use vqx dns enable|disable|status"},
      {{"backup"}, "invalid backup command; run vqx --help"},
      {{"dashboard", "--json"}, "--json is not valid for the dashboard"},
      {{"dashboard", "now"}, "use vqx dashboard [--port 7431]"},
      {{"dashboard", "--port", "80"}, "dashboard port must be between 1024 and 65535"},
      {{"dashboard", "--port", "+8080"}, ""},
      {{"setup", "now"}, "use vqx setup"},
      {{"site", "add", "a.test", "/srv/a", "--health-status", "204"},
       "specify --health-path when configuring a new site's health check"},
      {{"site", "update", "a.test", "--health-status", "204"}, ""},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports each
  // failing row under its own command line.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.args), c.error) << shownArgs(c.args);
}

// Uses fake families, so the result depends on validateInvocationWith and the core rules but not
// on what the built-in validators accept.
TEST(Grammar, AsksTheFamiliesInOrderAndTheFirstClaimDecides) {
  // The log shared by the fakes below. They hold a reference to it, and so do copies of them in
  // other lists, which is why it is cleared before each call that is checked.
  std::vector<int> asked;
  // Builds a family that logs its index and then declines, claims with an error, or claims as
  // valid when the error is empty. The inner lambda copies index, claims and error because these
  // parameters are gone by the time the validator runs; the log outlives it and is taken by
  // reference.
  auto recorder = [&](int index, bool claims, std::string error) {
    return Family{"fake", [&asked, index, claims, error](const Words&, const OptionMap&) {
                    // Logged before the decision, so a family that declines still shows up as
                    // asked.
                    asked.push_back(index);
                    if (!claims) return notClaimed();
                    // The empty Status is a claim that accepts the invocation, which differs from
                    // notClaimed: it ends the search with success. Wrapping the failure in Status
                    // gives both branches the same type.
                    return claim(error.empty() ? Status{} : Status(core::fail(error)));
                  }};
  };

  std::vector<Family> none;
  // Index and position agree, so the log reads directly as the order of asking.
  for (int i = 0; i < 14; i++) none.push_back(recorder(i, false, ""));
  asked.clear();
  // "runtimes" is valid under the core rules, so success after fourteen refusals to claim shows
  // that control fell through to them.
  auto ok = validateInvocationWith(none, {"runtimes"}, {});
  EXPECT_TRUE(ok);
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));

  // The fourth claims with an error: later families and the core rules are
  // never consulted, whatever they would say.
  std::vector<Family> fourthClaims = none;
  // Index 3 is the fourth place. The fifth family claims too, with another text, so the message
  // tells whether the first or a later claim won.
  fourthClaims[3] = recorder(3, true, "family says no");
  fourthClaims[4] = recorder(4, true, "never asked");
  asked.clear();
  // The core rules do not know this word and would answer "unknown command", so their message
  // would give away a fall-through.
  ok = validateInvocationWith(fourthClaims, {"frobnicate"}, {{"bogus", "yes"}});
  // Stops the test here on success, because the next line reads the error, which exists only on
  // failure.
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "family says no");
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 3}));

  // A claim without an error makes an invocation valid that the core rules
  // would refuse.
  std::vector<Family> accepts = none;
  accepts[0] = recorder(0, true, "");
  asked.clear();
  EXPECT_TRUE(validateInvocationWith(accepts, {"frobnicate"}, {}));
  EXPECT_EQ(asked, (std::vector<int>{0}));

  // No word at all is refused before any family is asked.
  asked.clear();
  // The first family in this list accepts anything, so the refusal can only come from a check made
  // before the families are asked.
  ok = validateInvocationWith(accepts, {}, {});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "missing command");
  EXPECT_TRUE(asked.empty());
}

// Order is part of the behaviour because the first claim decides: a family moved ahead of another
// takes over any words that both would claim.
TEST(Grammar, BuiltInFamilyOrder) {
  std::vector<std::string_view> names;
  for (const auto& f : familyValidators()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"updates", "bun", "setup", "mail", "dns", "parking",
                                                  "php settings", "sharing", "capture", "import", "web", "backups",
                                                  "dashboard", "tasks"}));
  // Each family claims its own command words and nothing of the core rules.
  struct Case {
    // The words as they are after parsing, with the family expected to claim them; an empty name
    // means that none does and the core rules judge. The second word can matter: "php settings"
    // belongs to a family while "php list" does not, and "service import" is claimed while
    // "service start" is not.
    Words words;
    std::string_view family;
  } cases[] = {
      {{"update"}, "updates"},     {{"bun", "list"}, "bun"},         {{"setup"}, "setup"},
      {{"mail", "list"}, "mail"},  {{"dns", "status"}, "dns"},       {{"park", "list"}, "parking"},
      {{"php", "settings"}, "php settings"}, {{"php", "extensions", "list"}, "php settings"},
      {{"share", "list"}, "sharing"}, {{"capture", "status"}, "capture"}, {{"service", "import", "mysql"}, "import"},
      {{"service", "detect"}, "import"}, {{"web", "status"}, "web"}, {{"site", "info", "a.test"}, "web"},
      {{"sites"}, "web"},          {{"backup", "list"}, "backups"}, {{"dashboard"}, "dashboard"},
      {{"task", "list", "a.test"}, "tasks"}, {{"tinker", "a.test"}, "tasks"},
      {{"php", "list"}, ""},       {{"service", "start", "x"}, ""},  {{"runtimes"}, ""},
  };
  for (const auto& c : cases) {
    // Stays empty when no family claims the words, which is what the last three rows expect.
    std::string_view claimedBy;
    for (const auto& f : familyValidators()) {
      // Looks at the claim alone, not at the verdict that comes with it, since a family may claim
      // words and still refuse them. The break below keeps the first claimant, as the grammar
      // does.
      if (f.validate(c.words, {}).claimed) {
        claimedBy = f.name;
        break;
      }
    }
    // The label is the first word, so each row needs at least one. The php and service rows share
    // labels and are told apart by the family names in the failure text.
    EXPECT_EQ(claimedBy, c.family) << c.words[0];
  }
}

}  // namespace
}  // namespace vqx::cli
