#include "internal/phpconfig/settings.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"

namespace vqx::phpconfig {
namespace {

const std::string kSite = std::string(32, 'a');

using testing::message;

TEST(PhpSettings, ValidateInOrder) {
  using Change = std::function<void(State&)>;
  const std::string memory = "memory must be -1 or a size such as 512M";
  const std::string upload = "upload must be a size such as 128M";
  const std::string timeout = "timeout must be 0 to 3600 seconds; 0 disables the limit";
  struct Case {
    const char* name;
    Change change;
    std::string error;
  } cases[] = {
      {"empty", [](State&) {}, ""},
      {"all set",
       [](State& s) {
         s.Defaults = {.Memory = "-1", .Upload = "128M", .Timeout = 0, .Extensions = {{"xdebug", true}, {"spx", false}}};
         s.Versions["8.3"] = {.Memory = "999999G"};
         s.Sites[kSite] = {.Timeout = 3600};
       },
       ""},
      {"schema", [](State& s) { s.SchemaVersion = 2; }, "invalid PHP settings"},
      {"memory 0M", [](State& s) { s.Defaults.Memory = "0M"; }, memory},
      {"memory 1024k", [](State& s) { s.Defaults.Memory = "1024k"; }, memory},
      {"memory 1T", [](State& s) { s.Defaults.Memory = "1T"; }, memory},
      {"memory 1234567M", [](State& s) { s.Defaults.Memory = "1234567M"; }, memory},
      {"upload -1", [](State& s) { s.Defaults.Upload = "-1"; }, upload},
      {"timeout 3601", [](State& s) { s.Defaults.Timeout = 3601; }, timeout},
      {"timeout -1", [](State& s) { s.Defaults.Timeout = -1; }, timeout},
      {"extension", [](State& s) { s.Defaults.Extensions["intl"] = true; },
       "manage xdebug or spx; standard PHP extensions are built in"},
      {"memory before upload",
       [](State& s) {
         s.Defaults.Upload = "x";
         s.Defaults.Memory = "x";
       },
       memory},
      {"version key 8", [](State& s) { s.Versions["8"] = {}; }, "invalid PHP version scope"},
      {"version key 8.3.1", [](State& s) { s.Versions["8.3.1"] = {}; }, "invalid PHP version scope"},
      {"version options", [](State& s) { s.Versions["8.3"].Upload = "1T"; }, upload},
      {"site key upper", [](State& s) { s.Sites[std::string(32, 'A')] = {}; }, "invalid PHP site scope"},
      {"site key short", [](State& s) { s.Sites["abc"] = {}; }, "invalid PHP site scope"},
      {"site options", [](State& s) { s.Sites[kSite].Timeout = 4000; }, timeout},
      {"defaults before versions",
       [](State& s) {
         s.Versions["x"] = {};
         s.Defaults.Memory = "1T";
       },
       memory},
      {"versions before sites",
       [](State& s) {
         s.Sites["x"] = {};
         s.Versions["x"] = {};
       },
       "invalid PHP version scope"},
  };
  for (const auto& c : cases) {
    State state;
    c.change(state);
    EXPECT_EQ(message(validate(state)), c.error) << c.name;
  }

  State limits;
  for (int i = 0; i < 100; i++) limits.Versions["8." + std::to_string(i)] = {};
  for (int i = 0; i < 10000; i++) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", i);
    limits.Sites[hex] = {};
  }
  EXPECT_EQ(message(validate(limits)), "");
  State tooManyVersions = limits;
  tooManyVersions.Versions["9.0"] = {};
  EXPECT_EQ(message(validate(tooManyVersions)), "invalid PHP settings");
  State tooManySites = limits;
  tooManySites.Sites[std::string(32, 'f')] = {};
  EXPECT_EQ(message(validate(tooManySites)), "invalid PHP settings");
}

TEST(PhpSettings, EffectiveMergesNarrowerScopes) {
  const std::string other = std::string(32, 'b');
  State state;
  state.Defaults = {.Memory = "256M", .Upload = "32M", .Timeout = 30, .Extensions = {{"spx", true}}};
  state.Versions["8.3"] = {.Memory = "1G", .Timeout = 0, .Extensions = {{"xdebug", true}}};
  state.Sites[kSite] = {.Upload = "64M", .Extensions = {{"xdebug", false}}};

  Options site = effective(state, "8.3", kSite);
  EXPECT_EQ(site, (Options{.Memory = "1G", .Upload = "64M", .Timeout = 0,
                           .Extensions = {{"spx", true}, {"xdebug", false}}}));
  Options line = effective(state, "8.3", other);
  EXPECT_EQ(line, (Options{.Memory = "1G", .Upload = "32M", .Timeout = 0,
                           .Extensions = {{"spx", true}, {"xdebug", true}}}));
  Options noLine = effective(state, "8.2", "");
  EXPECT_EQ(noLine, state.Defaults);
  EXPECT_EQ(effective(State{}, "8.3", kSite), Options{});
}

TEST(PhpSettings, SaveAndReadBack) {
  testing::TempDir dir;
  std::string root = dir.sub("data");
  std::string file = root + "/php-settings/settings.json";

  auto empty = read(root);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, State{});

  State state;
  state.Versions["8.2"] = {.Timeout = 0};
  ASSERT_TRUE(save(root, state));
  EXPECT_EQ(testing::readFile(file),
            "{\n  \"schemaVersion\": 1,\n  \"defaults\": {},\n  \"versions\": {\n    \"8.2\": {\n"
            "      \"timeout\": 0\n    }\n  },\n  \"sites\": {}\n}\n");
  struct stat st;
  ASSERT_EQ(::stat((root + "/php-settings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto back = read(root);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, state);

  State invalid = state;
  invalid.Defaults.Memory = "lots";
  EXPECT_EQ(message(save(root, invalid)), "memory must be -1 or a size such as 512M");
  EXPECT_EQ(*read(root), state);

  // A missing versions member and unknown keys read as empty; a file that
  // breaks a rule is reported, not repaired.
  testing::writeFile(file, R"({"future": 1, "defaults": {"memory": "1G", "color": "blue"}, "sites": null})");
  auto partial = read(root);
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_EQ(*partial, (State{.Defaults = {.Memory = "1G"}}));
  testing::writeFile(file, R"({"versions": {"8": {}}})");
  EXPECT_EQ(read(root).error().message, "invalid PHP version scope");
  testing::writeFile(file, R"({"defaults": {"timeout": "30"}})");
  EXPECT_FALSE(read(root));

  // A write that fails leaves the previous file in place.
  ASSERT_TRUE(save(root, state));
  ASSERT_EQ(::chmod((root + "/php-settings").c_str(), 0500), 0);
  State changed = state;
  changed.Defaults.Memory = "2G";
  EXPECT_FALSE(save(root, changed));
  ASSERT_EQ(::chmod((root + "/php-settings").c_str(), 0700), 0);
  EXPECT_EQ(*read(root), state);
}

}  // namespace
}  // namespace vqx::phpconfig
