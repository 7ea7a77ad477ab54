/*
 * Checks the state file from both sides: documents written by hand go through load or StateReader,
 * and states built in memory go through save and back. The service and runtime helpers build valid
 * records, so that a case need only spell out the member it changes. The file tests work in
 * temporary directories with real file calls, so modes, links and clock ticks count. The last two
 * tests need no file and check lookup and comparison on plain structs.
 */
#include "internal/workspace/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "tests/support/tempdir.h"

namespace vqx::workspace {
namespace {

using testing::TempDir;
using testing::readFile;
using testing::writeFile;

// A valid service document with the given overrides merged in.
core::Json service(const std::string& id, int port, core::Json overrides = core::Json::object()) {
  core::Json s = {{"id", id},           {"name", "name-" + id}, {"kind", "redis"},
                  {"packageID", "redis-7.2.4"}, {"version", "7.2.4"},     {"compatibilityLine", "7.2"},
                  {"port", port},       {"autoStart", true}};
  // Applied last, so an override replaces a default or adds a member the defaults lack, such as
  // secondaryPort.
  for (auto& [k, v] : overrides.items()) s[k] = v;
  return s;
}

core::Json runtime(const std::string& id, const std::string& kind, const std::string& line) {
  return {{"id", id}, {"kind", kind}, {"version", line + ".1"}, {"compatibilityLine", line}};
}

TEST(Load, MissingFileIsTheEmptyStateAndCreatesNothing) {
  TempDir dir;
  // The directory is missing too, not just the file, and load must neither fail nor create it.
  auto root = dir.sub("not-yet");
  auto state = load(root);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, State{});
  EXPECT_EQ(state->schemaVersion, 1);
  EXPECT_FALSE(core::pathExists(root));
}

TEST(Load, ChecksTheWholeDocument) {
  using J = core::Json;
  const std::string badService = "invalid service registration";
  const std::string badRuntime = "invalid runtime registration";
  // Refused documents break one rule each, since several rules share a message and could hide one
  // another. Just outside the port range, 1023 and 65536 fail, while its last port, 65535, loads.
  // The long generation has the 11 characters of its prefix plus 54 digits, 65 in all.
  struct Case {
    std::string name;
    J document;
    std::string error;  // empty: loads
  } cases[] = {
      {"empty object", J::object(), ""},
      {"schema 2", {{"schemaVersion", 2}}, "unsupported workspace schema"},
      {"null defaults", {{"defaults", nullptr}, {"unknown", 1}}, ""},
      {"default naming no runtime", {{"defaults", {{"php", "nowhere"}}}}, ""},
      {"two services", {{"services", {service("a", 5000), service("b", 5001, {{"secondaryPort", 5002}})}}}, ""},
      {"same port", {{"services", {service("a", 5000), service("b", 5000)}}}, badService},
      {"secondary on another's primary",
       {{"services", {service("a", 5000), service("b", 5001, {{"secondaryPort", 5000}})}}},
       badService},
      {"secondary on another's secondary",
       {{"services",
         {service("a", 5000, {{"secondaryPort", 6000}}), service("b", 5001, {{"secondaryPort", 6000}})}}},
       badService},
      {"secondary on own port", {{"services", {service("a", 5000, {{"secondaryPort", 5000}})}}}, badService},
      {"same id", {{"services", {service("a", 5000), service("a", 5001, {{"name", "other"}})}}}, badService},
      {"same name", {{"services", {service("a", 5000, {{"name", "x"}}), service("b", 5001, {{"name", "x"}})}}},
       badService},
      {"port 1023", {{"services", {service("a", 1023)}}}, badService},
      {"port 65536", {{"services", {service("a", 65536)}}}, badService},
      {"port 65535", {{"services", {service("a", 65535)}}}, ""},
      {"secondary 0", {{"services", {service("a", 5000, {{"secondaryPort", 0}})}}}, ""},
      {"generation", {{"services", {service("a", 5000, {{"dataGeneration", "generation-20240101"}})}}}, ""},
      {"bare generation prefix", {{"services", {service("a", 5000, {{"dataGeneration", "generation-"}})}}}, ""},
      {"generation without prefix", {{"services", {service("a", 5000, {{"dataGeneration", "gen-1"}})}}},
       badService},
      {"generation of 65 characters",
       {{"services", {service("a", 5000, {{"dataGeneration", "generation-" + std::string(54, '1')}})}}},
       badService},
      {"bad package id", {{"services", {service("a", 5000, {{"packageID", "../x"}})}}}, badService},
      {"empty kind", {{"services", {service("a", 5000, {{"kind", ""}})}}}, badService},
      {"runtimes on two kinds", {{"runtimes", {runtime("php-8.3", "php", "8.3"), runtime("bun-8.3", "bun", "8.3")}}},
       ""},
      {"runtimes on one line", {{"runtimes", {runtime("php-8.3.1", "php", "8.3"), runtime("php-8.3.2", "php", "8.3")}}},
       badRuntime},
      {"runtime without version", {{"runtimes", {{{"id", "x"}, {"kind", "php"}, {"compatibilityLine", "8"}}}}},
       badRuntime},
      {"runtime with a bad id", {{"runtimes", {runtime("-x", "php", "8.3")}}}, badRuntime},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir.sub("workspace.json"), c.document.dump());
    auto state = load(dir.path());
    if (c.error.empty()) {
      EXPECT_TRUE(state) << c.name << ": " << state.error().message;
    } else {
      // ASSERT leaves the test here if the document loaded, because the next line may call error()
      // only on a failed result.
      ASSERT_FALSE(state) << c.name;
      EXPECT_EQ(state.error().message, c.error) << c.name;
    }
  }
}

TEST(Load, RefusesMembersOfTheWrongType) {
  // Each text is well-formed JSON in which a member, or the top level, has the wrong type. The
  // service in the first one also lacks a name and more, but decoding fails before validateService
  // could see that.
  for (std::string text : {R"({"services": [{"id": "a", "port": "5000"}]})", R"({"runtimes": {}})",
                           R"({"schemaVersion": 1.5})", R"({"defaults": {"php": 3}})", R"([])"}) {
    TempDir dir;
    writeFile(dir.sub("workspace.json"), text);
    auto state = load(dir.path());
    ASSERT_FALSE(state) << text;
    EXPECT_TRUE(state.error().message.starts_with("invalid JSON: ")) << state.error().message;
  }
}

TEST(Load, RefusesASymbolicLinkEvenToAValidFile) {
  TempDir dir;
  writeFile(dir.sub("elsewhere.json"), "{}");
  // The target would load under its own name, so the link is the sole reason to refuse. ELOOP also
  // shows that load did not take the link for a missing file, which would give the empty state.
  ASSERT_EQ(::symlink(dir.sub("elsewhere.json").c_str(), dir.sub("workspace.json").c_str()), 0);
  auto state = load(dir.path());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code, ELOOP);
}

// The reader that keeps the last state sees every change, however it is
// made and however soon after the previous read.
TEST(StateReader, SeesEveryChange) {
  TempDir dir;
  auto root = dir.path();
  auto file = dir.sub("workspace.json");
  // Ports of four digits keep the document's length the same, so 5000 and 5001 can't be told apart
  // by file size.
  auto text = [](int port) {
    return core::Json{{"schemaVersion", 1}, {"services", {service("a", port)}}}.dump();
  };
  // -1 stands for an error or any count of services but one, so a bad result fails the comparison
  // without being dereferenced.
  auto port = [](const Result<std::shared_ptr<const State>>& state) {
    return state && (*state)->services.size() == 1 ? (*state)->services[0].port : -1;
  };
  StateReader reader(root);
  EXPECT_EQ((*reader.load())->services.size(), 0u);  // no file yet
  writeFile(file, text(5000));
  EXPECT_EQ(port(reader.load()), 5000);
  // The same size rewritten in place at once, within the clock's tick.
  writeFile(file, text(5001));
  EXPECT_EQ(port(reader.load()), 5001);
  EXPECT_EQ(port(reader.load()), 5001);
  // Settled, kept, then rewritten in place again.
  ::usleep(120000);
  EXPECT_EQ(port(reader.load()), 5001);
  // After the pause of 120 ms the previous call could keep its state, so this one can be answered
  // without opening the file.
  EXPECT_EQ(port(reader.load()), 5001);
  writeFile(file, text(5002));
  EXPECT_EQ(port(reader.load()), 5002);
  ::usleep(120000);
  EXPECT_EQ(port(reader.load()), 5002);
  // Kept: the very same state until the file changes.
  auto kept = reader.load();
  ASSERT_TRUE(kept);
  // Compares the pointers, not the contents: an unchanged file has to give the same object.
  EXPECT_EQ(reader.load().value(), *kept);
  // Saved atomically.
  State next;
  auto loaded = load(root);
  ASSERT_TRUE(loaded);
  next = *loaded;
  next.services[0].port = 5003;
  ASSERT_TRUE(save(root, next));
  EXPECT_EQ(port(reader.load()), 5003);
  // kept still owns the old state, so its address can't be reused and a different pointer really
  // means a different object.
  EXPECT_NE(reader.load().value(), *kept);
  // Made readable by others, then hard linked: refused like Load refuses it.
  ::usleep(120000);
  EXPECT_EQ(port(reader.load()), 5003);
  // The content stays the same here; the change of mode must make the kept state unusable, or the
  // reader would go on serving a file that load refuses.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(reader.load().error().message, load(root).error().message);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(port(reader.load()), 5003);
  // A second name raises the link count to 2, which is part of the identity the reader compares.
  ASSERT_EQ(::link(file.c_str(), dir.sub("second").c_str()), 0);
  EXPECT_EQ(reader.load().error().message, load(root).error().message);
  ASSERT_EQ(::unlink(dir.sub("second").c_str()), 0);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ((*reader.load())->services.size(), 0u);
  // A link in its place is refused, not followed, even to the kept file.
  ASSERT_TRUE(save(root, next));
  // Two calls in a row return the same pointer only once the state is kept; until then each reads
  // anew. The loop polls for that for at most 2 seconds instead of relying on a fixed pause.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       std::chrono::steady_clock::now() < until && reader.load().value() != reader.load().value();) {
  }
  EXPECT_EQ(reader.load().value(), reader.load().value());
  EXPECT_EQ(port(reader.load()), 5003);
  // The renamed file is still the one the reader kept, and the relative link leads back to it.
  // lstat sees the link itself, so the kept state doesn't match and the open fails with ELOOP.
  ASSERT_EQ(::rename(file.c_str(), dir.sub("real.json").c_str()), 0);
  ASSERT_EQ(::symlink("real.json", file.c_str()), 0);
  EXPECT_EQ(reader.load().error().code, ELOOP);
}

TEST(Save, WritesTheDocumentInItsFixedForm) {
  TempDir dir;
  State state;
  state.runtimes.push_back({"php-8.3.4", "php", "8.3.4", "8.3"});
  // php comes first here but bun in the file, as std::map sorts its keys. No runtime is registered
  // for bun, which load accepts.
  state.defaults = {{"php", "php-8.3.4"}, {"bun", "bun-1.1.0"}};
  // plain holds the two values that are omitted, 0 and an empty generation; full has both members
  // set.
  Service plain{"0123", "cache", "redis", "redis-7.2.4", "7.2.4", "7.2", 6380, 0, false, ""};
  Service full{"4567", "files", "minio", "minio-1", "1", "1", 9000, 9001, true, "generation-2"};
  state.services = {plain, full};
  ASSERT_TRUE(save(dir.path(), state));

  // Compares every byte, including indentation, member order and the final newline.
  EXPECT_EQ(readFile(dir.sub("workspace.json")), R"({
  "schemaVersion": 1,
  "runtimes": [
    {
      "id": "php-8.3.4",
      "kind": "php",
      "version": "8.3.4",
      "compatibilityLine": "8.3"
    }
  ],
  "defaults": {
    "bun": "bun-1.1.0",
    "php": "php-8.3.4"
  },
  "services": [
    {
      "id": "0123",
      "name": "cache",
      "kind": "redis",
      "packageID": "redis-7.2.4",
      "version": "7.2.4",
      "compatibilityLine": "7.2",
      "port": 6380,
      "autoStart": false
    },
    {
      "id": "4567",
      "name": "files",
      "kind": "minio",
      "packageID": "minio-1",
      "version": "1",
      "compatibilityLine": "1",
      "port": 9000,
      "secondaryPort": 9001,
      "autoStart": true,
      "dataGeneration": "generation-2"
    }
  ]
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("workspace.json").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The members left out for plain must come back as 0 and empty.
  EXPECT_EQ(*loaded, state);
}

TEST(ServiceByName, FindsExactlyOne) {
  State state;
  state.services = {
      {"aaa", "db", "mysql", "p", "8", "8", 3306, 0, false, ""},
      {"bbb", "aaa", "redis", "p", "7", "7", 6379, 0, false, ""},
      {"ccc", "cache", "redis", "p", "7", "7", 6380, 0, false, ""},
  };
  auto byName = serviceByName(state, "cache");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->id, "ccc");
  auto byID = serviceByName(state, "bbb");
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->name, "aaa");
  EXPECT_FALSE(serviceByName(state, "Cache"));

  // One service's name is another's id.
  auto ambiguous = serviceByName(state, "aaa");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message, "service \"aaa\" was not found uniquely");
  // The quote, backslash and newline must come out escaped, so that the message stays on one line.
  auto missing = serviceByName(state, "a\"b\\c\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, R"(service "a\"b\\c\n" was not found uniquely)");
}

TEST(ServiceComparisons, IgnoreOnlyTheirFields) {
  // The strings are filled, both ports are nonzero and autoStart is true, so clearing a field
  // below really alters it.
  const Service base{"aaa", "db", "mysql", "p", "8", "8", 3306, 3307, true, "generation-x"};
  struct Case {
    const char* name;
    void (*change)(Service&);
    bool ignoringAutoStart, ignoringPorts;
  } cases[] = {
      {"nothing", [](Service&) {}, true, true},
      {"autoStart", [](Service& s) { s.autoStart = false; }, true, true},
      {"port", [](Service& s) { s.port = 4000; }, false, true},
      {"secondaryPort", [](Service& s) { s.secondaryPort = 0; }, false, true},
      {"dataGeneration", [](Service& s) { s.dataGeneration = ""; }, false, false},
      {"version", [](Service& s) { s.version = "9"; }, false, false},
      {"name", [](Service& s) { s.name = "other"; }, false, false},
  };
  for (const auto& c : cases) {
    Service other = base;
    c.change(other);
    EXPECT_EQ(sameIgnoringAutoStart(base, other), c.ignoringAutoStart) << c.name;
    EXPECT_EQ(sameIgnoringPorts(base, other), c.ignoringPorts) << c.name;
    // Swapped arguments must agree, though the function copies fields in one direction only.
    EXPECT_EQ(sameIgnoringPorts(other, base), c.ignoringPorts) << c.name;
  }
}

}  // namespace
}  // namespace vqx::workspace
