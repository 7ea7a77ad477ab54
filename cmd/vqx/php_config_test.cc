/*
 * Checks the two parts of the php settings and extensions commands that need neither an installed
 * PHP nor saved data. The first two tests pass words and options to the validator and compare the
 * claim and the exact message. The last one edits a web state built in memory, with callbacks that
 * record which sites were to get a new worker.
 */
#include "cmd/vqx/php_config.h"

#include <gtest/gtest.h>

namespace vqx::cli {
namespace {

TEST(ValidatePHPConfig, ClaimsOnlyExtensionsAndSettings) {
  // Too few words, php with another second word, and settings under another first word must all be
  // left unclaimed.
  for (const Words& w : std::vector<Words>{{"php"}, {"php", "install", "8.2"}, {"node", "settings"}, {"settings"}}) {
    EXPECT_FALSE(validatePHPConfig(w, {}).claimed) << w.size();
  }
}

TEST(ValidatePHPConfig, MessagesInOrder) {
  const std::string settingsUsage =
      "use vqx php settings [--version VERSION | --site DOMAIN] [--memory 512M --upload 128M --timeout 60]";
  struct Case {
    Words words;
    OptionMap options;
    std::string error;  // empty: valid
  };
  // Several cases show one rule from both sides. Timeout 0 passes without a site and fails with
  // one; text that is no integer gets the range message with a site (1.5) but the parse message
  // without (ten), because the site check comes first.
  const std::vector<Case> cases = {
      {{"php", "settings"}, {}, ""},
      {{"php", "settings"}, {{"json", "yes"}, {"memory", "512M"}, {"upload", "128M"}, {"timeout", "60"}}, ""},
      {{"php", "settings", "extra"}, {}, settingsUsage},
      // Words are judged before options.
      {{"php", "settings", "extra"}, {{"port", "1"}}, settingsUsage},
      {{"php", "extensions"}, {}, "use vqx php extensions list|enable|disable [xdebug|spx] [--version VERSION | --site DOMAIN]"},
      {{"php", "extensions", "list"}, {{"version", "8.2"}, {"json", "yes"}}, ""},
      {{"php", "extensions", "list", "xdebug"}, {}, "extensions list takes no extension name"},
      {{"php", "extensions", "enable", "xdebug"}, {{"site", "shop.test"}}, ""},
      {{"php", "extensions", "disable", "spx"}, {}, ""},
      {{"php", "extensions", "enable", "intl"}, {}, "choose xdebug or spx; intl and sodium are already built in"},
      {{"php", "extensions", "enable"}, {}, "use extensions list, enable NAME or disable NAME"},
      {{"php", "extensions", "disable", "xdebug", "spx"}, {}, "use extensions list, enable NAME or disable NAME"},
      {{"php", "extensions", "toggle", "xdebug"}, {}, "use extensions list, enable NAME or disable NAME"},
      {{"php", "extensions", "list"}, {{"memory", "1G"}}, "--memory is not valid for this command"},
      // The allowed-name test counts an option with an empty value too.
      {{"php", "extensions", "list"}, {{"timeout", ""}}, "--timeout is not valid for this command"},
      {{"php", "settings"}, {{"port", "80"}}, "--port is not valid for this command"},
      {{"php", "settings"}, {{"site", "shop.test"}, {"version", "8.2"}}, "choose either a site or a PHP version scope"},
      // Elsewhere an empty value is not given.
      {{"php", "settings"}, {{"site", ""}, {"version", "8.2"}}, ""},
      {{"php", "settings"}, {{"site", "shop.test"}, {"version", ""}, {"memory", ""}, {"timeout", ""}}, ""},
      {{"php", "settings"}, {{"site", "127.0.0.1"}}, "use a DNS hostname, without a scheme, path, port or wildcard"},
      {{"php", "settings"}, {{"site", "Shop.Test"}, {"memory", "1G"}, {"timeout", "600"}}, ""},
      {{"php", "settings"}, {{"site", "shop.test"}, {"memory", "-1"}},
       "production site memory must have an explicit positive limit"},
      {{"php", "settings"}, {{"site", "shop.test"}, {"timeout", "0"}}, "site timeout must be from 1 to 600 seconds"},
      {{"php", "settings"}, {{"site", "shop.test"}, {"timeout", "601"}}, "site timeout must be from 1 to 600 seconds"},
      {{"php", "settings"}, {{"site", "shop.test"}, {"timeout", "1.5"}}, "site timeout must be from 1 to 600 seconds"},
      {{"php", "settings"}, {{"memory", "-1"}, {"timeout", "0"}}, ""},
      {{"php", "settings"}, {{"timeout", "ten"}}, "invalid --timeout \"ten\": not a decimal integer"},
      {{"php", "settings"}, {{"timeout", "3601"}}, "timeout must be 0 to 3600 seconds; 0 disables the limit"},
      {{"php", "settings"}, {{"timeout", "-1"}}, "timeout must be 0 to 3600 seconds; 0 disables the limit"},
      {{"php", "settings"}, {{"memory", "1024k"}}, "memory must be -1 or a size such as 512M"},
      {{"php", "settings"}, {{"memory", "1T"}}, "memory must be -1 or a size such as 512M"},
      {{"php", "settings"}, {{"upload", "-1"}}, "upload must be a size such as 128M"},
      {{"php", "settings"}, {{"upload", "0M"}}, "upload must be a size such as 128M"},
      {{"php", "settings"}, {{"upload", "1234567M"}}, "upload must be a size such as 128M"},
  };
  for (const auto& c : cases) {
    // Each case is labelled with its words and options, since a failure in the loop reports the
    // same line for all of them.
    std::string trace;
    for (const auto& w : c.words) trace += w + " ";
    for (const auto& [k, v] : c.options) trace += "--" + k + "=" + v + " ";
    SCOPED_TRACE(trace);
    auto claim = validatePHPConfig(c.words, c.options);
    ASSERT_TRUE(claim.claimed);
    // The error is a status that is true on success, so only a failed one is asked for its
    // message.
    EXPECT_EQ(claim.error ? "" : claim.error.error().message, c.error);
  }
}

TEST(ChangeAffectedSites, LimitsForSettingsAndNewWorkersForEnabledSites) {
  // One letter repeated 32 times serves as both id and worker, so a worker that still matches its
  // site's id was not replaced.
  auto site = [](char id, bool enabled) {
    return web::Site{.id = std::string(32, id), .kind = "php", .enabled = enabled, .worker = std::string(32, id),
                     .memoryLimit = "128M", .uploadLimit = "8M", .timeoutSeconds = 30};
  };
  // a and c are enabled and affected, b is affected but disabled, and d is enabled but not
  // affected.
  const web::State committed{.sites = {site('a', true), site('b', false), site('c', true), site('d', true)}};
  // 'e' was removed after the affected set was read; 'd' was added since.
  const std::vector<std::string> affected = {std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c'),
                                             std::string(32, 'e')};
  // No upload is given, so 8M must survive while memory and timeout change.
  const phpconfig::Options entry{.memory = "1G", .timeout = 90};
  std::vector<std::string> prepared;
  // Records the order of the calls and sets a worker made of f, which no site starts with.
  auto prepare = [&](web::Site& s) -> Status {
    prepared.push_back(s.id);
    s.worker = std::string(32, 'f');
    return {};
  };

  web::State next = committed;
  ASSERT_TRUE(changeAffectedSites(next, phpconfig::Change{.settings = true}, entry, affected, prepare));
  // b is passed over as disabled and e because the state has no such site; the order is that of
  // the state.
  EXPECT_EQ(prepared, (std::vector<std::string>{std::string(32, 'a'), std::string(32, 'c')}));
  // Index 1 is the disabled b: it takes the new limits although it gets no new worker.
  for (int i : {0, 1, 2}) {
    EXPECT_EQ(next.sites[i].memoryLimit, "1G");
    EXPECT_EQ(next.sites[i].uploadLimit, "8M");
    EXPECT_EQ(next.sites[i].timeoutSeconds, 90);
  }
  EXPECT_EQ(next.sites[1].worker, committed.sites[1].worker);
  // d is compared as a whole, not by its limits alone, as a site outside the affected set must not
  // change.
  EXPECT_EQ(next.sites[3], committed.sites[3]);

  // An extension switch changes no limit; the first failure ends the change.
  next = committed;
  prepared.clear();
  auto failing = [&](web::Site& s) -> Status {
    prepared.push_back(s.id);
    return core::fail("site runtime kind mismatch");
  };
  // The entry still holds 1G and 90 seconds, so a first site left at 128M shows that
  // change.settings, not the entry, decides whether limits are written.
  auto failed = changeAffectedSites(next, phpconfig::Change{.extension = "xdebug", .enable = true}, entry, affected,
                                    failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "site runtime kind mismatch");
  // One call means that a failed and that c, the next enabled site in the set, was never tried.
  EXPECT_EQ(prepared.size(), 1u);
  EXPECT_EQ(next.sites[0].memoryLimit, "128M");
}

}  // namespace
}  // namespace vqx::cli
