/*
 * Exercises the settings store from its pure functions up to the files on disk. The first tests
 * change or build State values in memory and check the exact validation messages, their order, the
 * entry limits and the merged options. The next feeds JSON of the wrong type to the decoder and
 * sends a full state through JSON and back. The last works in a temporary data root, where its
 * steps build on each other: later checks compare against the state saved earlier, so their order
 * matters.
 */
#include "internal/phpconfig/settings.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"

namespace vqx::phpconfig {
namespace {

// 32 lower-case hex digits, the only form validate accepts as a site key.
const std::string kSite = std::string(32, 'a');

using testing::message;

// Each case starts from a fresh default State, applies one change and compares the message; an
// empty string stands for success. The cases that break two rules at once pin down which is
// reported first.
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
         s.defaults = {.memory = "-1", .upload = "128M", .timeout = 0, .extensions = {{"xdebug", true}, {"spx", false}}};
         // Six digits are still accepted, while the seven of "1234567M" further down are refused.
         // The timeouts 0 and 3600 in this case are the two ends of the allowed range.
         s.versions["8.3"] = {.memory = "999999G"};
         s.sites[kSite] = {.timeout = 3600};
       },
       ""},
      {"schema", [](State& s) { s.schemaVersion = 2; }, "invalid PHP settings"},
      {"memory 0M", [](State& s) { s.defaults.memory = "0M"; }, memory},
      {"memory 1024k", [](State& s) { s.defaults.memory = "1024k"; }, memory},
      {"memory 1T", [](State& s) { s.defaults.memory = "1T"; }, memory},
      {"memory 1234567M", [](State& s) { s.defaults.memory = "1234567M"; }, memory},
      {"upload -1", [](State& s) { s.defaults.upload = "-1"; }, upload},
      {"timeout 3601", [](State& s) { s.defaults.timeout = 3601; }, timeout},
      {"timeout -1", [](State& s) { s.defaults.timeout = -1; }, timeout},
      {"extension", [](State& s) { s.defaults.extensions["intl"] = true; },
       "manage xdebug or spx; standard PHP extensions are built in"},
      {"memory before upload",
       [](State& s) {
         // Both values are invalid, and upload is set first to show that the order of assignment
         // has no influence: memory is checked first.
         s.defaults.upload = "x";
         s.defaults.memory = "x";
       },
       memory},
      {"version key 8", [](State& s) { s.versions["8"] = {}; }, "invalid PHP version scope"},
      {"version key 8.3.1", [](State& s) { s.versions["8.3.1"] = {}; }, "invalid PHP version scope"},
      {"version options", [](State& s) { s.versions["8.3"].upload = "1T"; }, upload},
      {"site key upper", [](State& s) { s.sites[std::string(32, 'A')] = {}; }, "invalid PHP site scope"},
      {"site key short", [](State& s) { s.sites["abc"] = {}; }, "invalid PHP site scope"},
      {"site options", [](State& s) { s.sites[kSite].timeout = 4000; }, timeout},
      {"defaults before versions",
       [](State& s) {
         // "x" is an invalid version key, yet the memory error is expected because the defaults
         // are checked before the versions map.
         s.versions["x"] = {};
         s.defaults.memory = "1T";
       },
       memory},
      {"versions before sites",
       [](State& s) {
         s.sites["x"] = {};
         s.versions["x"] = {};
       },
       "invalid PHP version scope"},
  };
  for (const auto& c : cases) {
    State state;
    c.change(state);
    EXPECT_EQ(message(validate(state)), c.error) << c.name;
  }

  // Fills both maps to exactly their limits, with keys that are valid, so that this state must
  // pass and one more entry must fail. The version keys run from "8.0" to "8.99".
  State limits;
  for (int i = 0; i < 100; i++) limits.versions["8." + std::to_string(i)] = {};
  for (int i = 0; i < 10000; i++) {
    char hex[33];
    // Pads with zeros to 32 lower-case hex digits, so 10 becomes 31 zeros and an "a". The buffer
    // has one more byte for the terminator.
    std::snprintf(hex, sizeof hex, "%032x", i);
    limits.sites[hex] = {};
  }
  EXPECT_EQ(message(validate(limits)), "");
  State tooManyVersions = limits;
  // "9.0" is a well-formed key that the loop did not produce, so only the count of 101 can cause
  // the failure.
  tooManyVersions.versions["9.0"] = {};
  EXPECT_EQ(message(validate(tooManyVersions)), "invalid PHP settings");
  State tooManySites = limits;
  // The loop stops at 9999, which is 270f in hex, so this key is new and brings the map to 10001
  // entries.
  tooManySites.sites[std::string(32, 'f')] = {};
  EXPECT_EQ(message(validate(tooManySites)), "invalid PHP settings");
}

TEST(PhpSettings, EffectiveMergesNarrowerScopes) {
  const std::string other = std::string(32, 'b');
  State state;
  // Each scope leaves something unset, so the merged results show where every value came from.
  state.defaults = {.memory = "256M", .upload = "32M", .timeout = 30, .extensions = {{"spx", true}}};
  state.versions["8.3"] = {.memory = "1G", .timeout = 0, .extensions = {{"xdebug", true}}};
  state.sites[kSite] = {.upload = "64M", .extensions = {{"xdebug", false}}};

  Options site = effective(state, "8.3", kSite);
  // Memory and timeout come from the 8.3 entry, where the set 0 beats the default 30. Upload comes
  // from the site. The spx switch survives from the defaults, and the site turns off the xdebug
  // that the line turned on.
  EXPECT_EQ(site, (Options{.memory = "1G", .upload = "64M", .timeout = 0,
                           .extensions = {{"spx", true}, {"xdebug", false}}}));
  Options line = effective(state, "8.3", other);
  // This site has no entry, so the line's xdebug switch stays on and upload falls back to the
  // default 32M.
  EXPECT_EQ(line, (Options{.memory = "1G", .upload = "32M", .timeout = 0,
                           .extensions = {{"spx", true}, {"xdebug", true}}}));
  // Neither an entry for 8.2 nor a site id exists, so nothing is laid over the defaults.
  Options noLine = effective(state, "8.2", "");
  EXPECT_EQ(noLine, state.defaults);
  EXPECT_EQ(effective(State{}, "8.3", kSite), Options{});
}

// The messages name the place of the error: a record is called by its label, such as PHP settings
// defaults, and a plain member by its quoted key.
TEST(PhpSettings, ReaderRefusesMembersOfTheWrongType) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"not an object", "[]", "invalid JSON: PHP settings must be an object, not array"},
      {"schema text", R"({"schemaVersion": "1"})", "invalid JSON: member \"schemaVersion\" must be an integer, not string"},
      {"defaults list", R"({"defaults": []})", "invalid JSON: PHP settings defaults must be an object, not array"},
      {"timeout text", R"({"defaults": {"timeout": "30"}})", "invalid JSON: member \"timeout\" must be an integer, not string"},
      {"extensions flag", R"({"defaults": {"extensions": true}})",
       "invalid JSON: member \"extensions\" must be an object, not boolean"},
      {"extension text", R"({"versions": {"8.3": {"extensions": {"xdebug": "on"}}}})",
       "invalid JSON: member \"xdebug\" must be a boolean, not string"},
      {"scope number", R"({"versions": {"8.3": 1}})", "invalid JSON: PHP settings scope \"8.3\" must be an object, not number"},
      {"sites list", R"({"sites": []})", "invalid JSON: member \"sites\" must be an object, not array"},
  };
  for (const auto& c : cases) {
    auto state = stateFromJson(core::Json::parse(c.text));
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().message, c.error) << c.name;
  }

  // The site's timeout of 0 and the false xdebug switch are the values at risk here: if the writer
  // treated them as empty, the state read back would differ.
  State full{.defaults = {.memory = "-1", .timeout = 30},
             .versions = {{"8.3", {.upload = "64M", .extensions = {{"spx", true}, {"xdebug", false}}}}},
             .sites = {{kSite, {.timeout = 0}}}};
  auto back = stateFromJson(toJson(full));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full);
}

TEST(PhpSettings, SaveAndReadBack) {
  testing::TempDir dir;
  std::string root = dir.sub("data");
  std::string file = root + "/php-settings/settings.json";

  // No settings file exists yet, so the read must give the default state and not an error.
  auto empty = read(root);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, State{});

  State state;
  state.versions["8.2"] = {.timeout = 0};
  ASSERT_TRUE(save(root, state));
  // Compares the whole text, so key order, two-space indentation and the final newline are fixed.
  // The timeout of 0 is present, and the empty defaults and sites still appear as {}.
  EXPECT_EQ(testing::readFile(file),
            "{\n  \"schemaVersion\": 1,\n  \"defaults\": {},\n  \"versions\": {\n    \"8.2\": {\n"
            "      \"timeout\": 0\n    }\n  },\n  \"sites\": {}\n}\n");
  struct stat st;
  ASSERT_EQ(::stat((root + "/php-settings").c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto back = read(root);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, state);

  State invalid = state;
  invalid.defaults.memory = "lots";
  EXPECT_EQ(message(save(root, invalid)), "memory must be -1 or a size such as 512M");
  // The refused save must leave the earlier file unchanged.
  EXPECT_EQ(*read(root), state);

  // A missing versions member and unknown keys read as empty; a file that
  // breaks a rule is reported, not repaired.
  testing::writeFile(file, R"({"future": 1, "defaults": {"memory": "1G", "color": "blue"}, "sites": null})");
  auto partial = read(root);
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_EQ(*partial, (State{.defaults = {.memory = "1G"}}));
  testing::writeFile(file, R"({"versions": {"8": {}}})");
  EXPECT_EQ(read(root).error().message, "invalid PHP version scope");
  testing::writeFile(file, R"({"defaults": {"timeout": "30"}})");
  EXPECT_FALSE(read(root));

  // A write that fails leaves the previous file in place.
  ASSERT_TRUE(save(root, state));
  // Without its write bit the directory takes no new file, so the save must fail. The mode is put
  // back before the final read, which must still find the old state and not "2G".
  ASSERT_EQ(::chmod((root + "/php-settings").c_str(), 0500), 0);
  State changed = state;
  changed.defaults.memory = "2G";
  EXPECT_FALSE(save(root, changed));
  ASSERT_EQ(::chmod((root + "/php-settings").c_str(), 0700), 0);
  EXPECT_EQ(*read(root), state);
}

}  // namespace
}  // namespace vqx::phpconfig
