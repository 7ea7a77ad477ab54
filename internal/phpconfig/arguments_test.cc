/*
 * Checks the module manifest rules and the argument lists built from them, using small packages
 * made on disk by the fixture. The first test calls modules directly, the next two go through
 * argumentsFor with settings held in memory, and the last goes through arguments with settings
 * saved in a data root. Lists are compared whole, so a change of order or an extra argument fails
 * as surely as a missing one.
 */
#include "internal/phpconfig/arguments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/phpconfig/extensions.h"
#include "internal/phpconfig/package_fixture.h"
#include "tests/support/tempdir.h"

namespace vqx::phpconfig {
namespace {

using Args = std::vector<std::string>;

// Gives the error text, or nothing on success, so one comparison covers both outcomes.
std::string message(const auto& r) { return r ? "" : r.error().message; }

// Most cases change one thing in a manifest that would otherwise be accepted. An empty error means
// that the manifest loads, with "not JSON" as the one exception. Version and architecture may be
// left out, but phpAPI may not: "{}" is refused while a manifest with phpAPI alone loads.
TEST(PhpExtensionManifest, Rules) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string error;
  } cases[] = {
      {"valid", manifestWith(xdebugEntry() + "," + spxEntry(false)), ""},
      {"empty object", "{}", "PHP extension manifest does not match its authenticated runtime"},
      {"absent version and architecture", R"({"phpAPI":"20220829"})", ""},
      {"unknown key", R"({"phpAPI":"20220829","color":"blue"})", "PHP extension manifest has an unknown key \"color\""},
      {"unknown entry key", manifestWith(R"({"name":"spx","available":false,"reason":"x","note":1})"),
       "PHP extension manifest has an unknown key \"note\""},
      {"second value", manifestWith("") + " {}", "invalid PHP extension manifest"},
      {"not JSON", "{", ""},
      {"schema", R"({"schemaVersion":2,"phpAPI":"20220829"})",
       "PHP extension manifest does not match its authenticated runtime"},
      {"php version", R"({"phpVersion":"8.2.35","phpAPI":"20220829"})",
       "PHP extension manifest does not match its authenticated runtime"},
      {"architecture", R"({"architecture":"arm64","phpAPI":"20220829"})",
       "PHP extension manifest does not match its authenticated runtime"},
      {"api", R"({"phpAPI":"2022082"})", "PHP extension manifest does not match its authenticated runtime"},
      {"three entries", manifestWith(xdebugEntry() + "," + spxEntry(false) + "," + spxEntry(false)),
       "PHP extension manifest does not match its authenticated runtime"},
      {"xdebug twice", manifestWith(xdebugEntry() + "," + xdebugEntry()), "unsupported or duplicate PHP extension"},
      {"other module", manifestWith(R"({"name":"opcache","available":false,"reason":"x"})"),
       "unsupported or duplicate PHP extension"},
      {"default enabled", manifestWith(R"({"name":"spx","available":false,"defaultEnabled":true,"reason":"x"})"),
       "unsupported or duplicate PHP extension"},
      {"spx as zend_extension",
       manifestWith(R"({"name":"spx","version":"1","path":")" + kSpx + R"(","loader":"zend_extension","available":true})"),
       "unsafe PHP extension module"},
      {"path outside",
       manifestWith(R"({"name":"xdebug","version":"1","path":"lib/xdebug.so","loader":"zend_extension","available":true})"),
       "unsafe PHP extension module"},
      {"path named after the other",
       manifestWith(R"({"name":"xdebug","version":"1","path":")" + kSpx + R"(","loader":"zend_extension","available":true})"),
       "unsafe PHP extension module"},
      {"no version",
       manifestWith(R"({"name":"xdebug","path":")" + kXdebug + R"(","loader":"zend_extension","available":true})"),
       "unsafe PHP extension module"},
      {"not in inventory",
       manifestWith(R"({"name":"xdebug","version":"1","path":"lib/php/extensions/x/xdebug.so","loader":"zend_extension","available":true})"),
       "PHP extension module is missing from its signed inventory"},
      {"unavailable without reason", manifestWith(R"({"name":"spx","available":false})"),
       "invalid unavailable PHP extension"},
      {"unavailable with path", manifestWith(R"({"name":"spx","available":false,"reason":"x","path":")" + kSpx + "\"}"),
       "invalid unavailable PHP extension"},
  };
  for (const auto& c : cases) {
    Package pkg(c.manifest);
    auto m = modules(pkg.dir(), pkg.record);
    // The parser's message is not fixed here, just the failure. The empty error in the table would
    // otherwise ask for success.
    if (std::string(c.name) == "not JSON") {
      EXPECT_FALSE(m) << c.name;
      continue;
    }
    EXPECT_EQ(message(m), c.error) << c.name;
  }

  Package valid(manifestWith(xdebugEntry() + "," + spxEntry(false)));
  auto m = modules(valid.dir(), valid.record);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->extensions.size(), 2u);
  // The entries keep the order of the manifest, so the unavailable one is second and still carries
  // its reason.
  EXPECT_EQ(m->extensions[1].reason, "Debian does not package SPX");

  // The manifest counts only as a regular inventory entry.
  Package linked("not even JSON");
  // A target turns the last inventory record into a link. The content is not JSON, so success
  // below shows that it was not parsed.
  linked.record.files.back().target = "elsewhere.json";
  auto none = modules(linked.dir(), linked.record);
  ASSERT_TRUE(none) << none.error().message;
  // Without a usable manifest the result is no error but an empty list of modules, with version
  // and architecture taken from the package record.
  EXPECT_EQ(*none, (Manifest{.phpVersion = "8.2.36", .architecture = "amd64"}));
  // A package whose inventory does not list the manifest at all is accepted in the same way.
  linked.record.files.pop_back();
  EXPECT_TRUE(modules(linked.dir(), linked.record));

  linked.record.kind = "node";
  EXPECT_EQ(message(modules(linked.dir(), linked.record)), "extension settings require a signed PHP package");

  // Only the first 64 KiB and one byte are read: white space beyond is never seen.
  Package padded(manifestWith("") + std::string(70000, ' ') + "garbage");
  // The 70000 spaces push the last word past byte 65537, where reading ends. Were it seen, it
  // would count as a second value and be refused.
  EXPECT_TRUE(modules(padded.dir(), padded.record));
}

// Compares complete lists, from no settings at all to every setting at once, and shows how
// defaults, version and site settings combine.
TEST(PhpArguments, ExactLists) {
  Package pkg(manifestWith(xdebugEntry() + "," + spxEntry(true)));
  const std::string dir = pkg.dir();
  const Args xdebug = {"-d", "zend_extension=" + dir + "/" + kXdebug,    "-d", "xdebug.mode=develop,debug",
                       "-d", "xdebug.start_with_request=trigger",       "-d", "xdebug.discover_client_host=0",
                       "-d", "xdebug.client_host=127.0.0.1",            "-d", "xdebug.client_port=9003"};
  // Takes the head by value, so the shared xdebug list can be appended again and again without
  // changing.
  auto with = [](Args head, const Args& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  auto none = argumentsFor(State{}, pkg.record, dir, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Args{});

  // The narrower scope wins for each setting by itself. Memory is 1G from version 8.2 and not 256M
  // from the defaults, and the site sets no memory of its own, so it keeps 1G while switching
  // xdebug off.
  State scoped;
  scoped.defaults.memory = "256M";
  scoped.versions["8.2"] = {.memory = "1G", .extensions = {{"xdebug", true}}};
  scoped.sites[kSite] = {.extensions = {{"xdebug", false}}};
  EXPECT_EQ(*argumentsFor(scoped, pkg.record, dir, kSite), (Args{"-d", "memory_limit=1G"}));
  // A site without settings of its own falls back to the version, which has xdebug on.
  EXPECT_EQ(*argumentsFor(scoped, pkg.record, dir, std::string(32, 'b')),
            with({"-d", "memory_limit=1G"}, xdebug));

  State all;
  // A memory of "-1" and a timeout of 0 are real values and must show up in the list, not be taken
  // for unset.
  all.defaults = {.memory = "-1", .upload = "64M", .timeout = 0, .extensions = {{"xdebug", true}}};
  // Modules merge by name: the site adds spx and keeps xdebug from the defaults.
  all.sites[kSite] = {.extensions = {{"spx", true}}};
  auto every = argumentsFor(all, pkg.record, dir, kSite);
  ASSERT_TRUE(every) << every.error().message;
  // Twelve pairs: one for memory, two for upload, one for the timeout, two for spx and six for
  // xdebug. Spx comes first by byte order, although it was set in the narrower scope.
  EXPECT_EQ(every->size(), 24u);
  EXPECT_EQ(*every, with({"-d", "memory_limit=-1", "-d", "upload_max_filesize=64M", "-d", "post_max_size=64M", "-d",
                          "max_execution_time=0", "-d", "extension=" + dir + "/" + kSpx, "-d", "spx.http_enabled=0"},
                         xdebug));
}

TEST(PhpArguments, RefusalsNameTheCause) {
  State spxOn;
  spxOn.defaults.extensions["spx"] = true;
  // The manifest lists spx as unavailable, so the message ends with the manifest's own reason. The
  // package after it has no entry at all and gets the fixed text.
  Package unavailable(manifestWith(xdebugEntry(false) + "," + spxEntry(false)));
  EXPECT_EQ(message(argumentsFor(spxOn, unavailable.record, unavailable.dir(), "")),
            "spx is unavailable for PHP 8.2.36: Debian does not package SPX");
  Package absent(manifestWith(""));
  EXPECT_EQ(message(argumentsFor(spxOn, absent.record, absent.dir(), "")),
            "spx is unavailable for PHP 8.2.36: this PHP package does not include it");

  // The manifest is checked even when nothing is switched on.
  Package broken(manifestWith(R"({"name":"spx","available":false})"));
  EXPECT_EQ(message(argumentsFor(State{}, broken.record, broken.dir(), "")), "invalid unavailable PHP extension");

  State invalid;
  // The value is below the range 0 to 3600. No module is switched on, so the refusal comes from
  // checking the settings themselves.
  invalid.defaults.timeout = -5;
  EXPECT_EQ(message(argumentsFor(invalid, absent.record, absent.dir(), "")),
            "timeout must be 0 to 3600 seconds; 0 disables the limit");

  // PHP would read these module paths as ini text and load nothing.
  State xdebugOn;
  xdebugOn.defaults.extensions["xdebug"] = true;
  // The manifest stays the same and the odd name goes into the package's directory, which shows
  // that the check covers the joined path and not just the path in the manifest.
  for (std::string name : {"a\"b", "a\\b", "a${HOME}b"}) {
    Package odd(manifestWith(xdebugEntry()), name);
    EXPECT_EQ(message(argumentsFor(xdebugOn, odd.record, odd.dir(), "")), "unsafe PHP module path") << name;
  }
  // A dollar sign without a brace after it expands nothing in ini text, so this path is accepted.
  Package plain(manifestWith(xdebugEntry()), "a$b");
  EXPECT_TRUE(argumentsFor(xdebugOn, plain.record, plain.dir(), ""));
}

// Saves settings and reads them back through the data root, then checks that a read error reaches
// the caller unchanged.
TEST(PhpArguments, ReadsTheDataRootSettings) {
  testing::TempDir data;
  Package pkg(manifestWith(xdebugEntry()));
  State state;
  state.defaults.upload = "8M";
  ASSERT_TRUE(save(data.path(), state));
  EXPECT_EQ(*arguments(data.path(), pkg.dir(), "", pkg.record),
            (Args{"-d", "upload_max_filesize=8M", "-d", "post_max_size=8M"}));
  // The file is now readable by others, and the message names that rather than anything about its
  // content.
  testing::writeFile(data.path() + "/php-settings/settings.json", "{}", 0644);
  EXPECT_EQ(message(arguments(data.path(), pkg.dir(), "", pkg.record)), "state file is not private to this user");
}

}  // namespace
}  // namespace vqx::phpconfig
