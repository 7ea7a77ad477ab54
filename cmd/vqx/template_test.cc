/*
 * Runs validateSiteCreate over a table of command lines and compares the resulting message with
 * the expected one. Accepted rows expect an empty text, which is how a success is written in this
 * table. Several rows break more than one rule on purpose, so the table fixes the order of the
 * checks as well as their wording. The paths are only examples: validation does not look at the
 * disk.
 */
#include "cmd/vqx/template.h"

#include <gtest/gtest.h>

#include "tests/support/result_text.h"

namespace vqx::cli {
namespace {

TEST(SiteCreate, ValidationJudgesInOrder) {
  const Words blog = {"site", "create", "blog.test", "/home/u/blog"};
  const std::string usage = "use vqx site create DOMAIN /absolute/new/path --template laravel|wordpress|phpmyadmin";
  // A complete WordPress command line. Rows derive from it so that each one breaks a single rule.
  const OptionMap wp = {{"template", "wordpress"}, {"database-file", "/home/u/db.json"},
                        {"admin-file", "/home/u/admin.json"}};
  // Takes the base by value and overwrites or adds keys, so wp itself stays intact. With
  // {"database-file", "db.json"} the copy keeps its template and administrator file, and only the
  // relative path can be at fault.
  auto with = [](OptionMap base, OptionMap more) {
    for (auto& [k, v] : more) base[k] = v;
    return base;
  };
  // The rows with a bad hostname and a relative path also carry --port, which shows that both
  // words are judged before the options. "no template" carries it too, which shows that option
  // names come before the template.
  struct Case {
    std::string name;
    Words words;
    OptionMap options;
    std::string want;
  } cases[] = {
      {"laravel", blog, {{"template", "laravel"}, {"php", "8.4"}, {"node", "22"}, {"tls", "off"}, {"json", "yes"}}, ""},
      {"wordpress", blog, wp, ""},
      {"phpmyadmin", blog, {{"template", "phpmyadmin"}}, ""},
      {"three words", {"site", "create", "blog.test"}, {{"template", "laravel"}}, usage},
      {"five words", {"site", "create", "blog.test", "/home/u/blog", "x"}, {{"template", "laravel"}}, usage},
      {"a bad host name", {"site", "create", "blog test", "/x"}, {{"port", "1"}}, "*"},
      {"a relative path", {"site", "create", "blog.test", "home/u/blog"}, {{"port", "1"}},
       "site creation requires a clean absolute new directory"},
      {"a trailing slash", {"site", "create", "blog.test", "/home/u/blog/"}, {{"template", "laravel"}},
       "site creation requires a clean absolute new directory"},
      {"--port", blog, {{"template", "laravel"}, {"port", "8080"}}, "--port is not valid when creating a site"},
      {"no template", blog, {{"port", "8080"}}, "--port is not valid when creating a site"},
      {"a missing template", blog, {}, "--template must be laravel, wordpress or phpmyadmin"},
      {"an unknown template", blog, {{"template", "drupal"}}, "--template must be laravel, wordpress or phpmyadmin"},
      {"a bad TLS mode", blog, {{"template", "laravel"}, {"tls", "on"}, {"node", "1"}},
       "--tls accepts auto, local or off"},
      {"--node with WordPress", blog, with(wp, {{"node", "24"}}), "--node applies only to the Laravel frontend build"},
      {"--admin-file with Laravel", blog, {{"template", "laravel"}, {"admin-file", "/home/u/admin.json"}},
       "private database and administrator files apply only to WordPress"},
      {"only --database-file", blog, {{"template", "wordpress"}, {"database-file", "/home/u/db.json"}},
       "WordPress requires --admin-file with a clean absolute private JSON file"},
      {"only --admin-file", blog, {{"template", "wordpress"}, {"admin-file", "/home/u/admin.json"}},
       "WordPress requires --database-file with a clean absolute private JSON file"},
      {"a relative database file", blog, with(wp, {{"database-file", "db.json"}}),
       "WordPress requires --database-file with a clean absolute private JSON file"},
      {"an unclean administrator file", blog, with(wp, {{"admin-file", "/home/u/../admin.json"}}),
       "WordPress requires --admin-file with a clean absolute private JSON file"},
  };
  for (const auto& c : cases) {
    auto got = validateSiteCreate(c.words, c.options);
    // "*" accepts any failure, for the hostname row, whose wording belongs to web::domain and not
    // to this validator.
    if (c.want == "*") {
      EXPECT_FALSE(got) << c.name;
    } else {
      EXPECT_EQ(testing::message(got), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace vqx::cli
