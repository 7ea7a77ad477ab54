// Every reader of the router's JSON (the adapter's output, the running
// configuration, the router's log) takes exactly one document and refuses a
// key given twice: the JSON library alone stops at a NUL byte and keeps the
// last value of a repeated key, so either could make a document mean what
// its reader never saw.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/web/caddyfile.h"
#include "internal/web/generations.h"
#include "internal/web/health.h"
#include "internal/web/manager.h"
#include "tests/support/tempdir.h"

namespace vqx::web {
namespace {

using namespace std::string_literals;

TEST(RouterJSON, EveryReaderRefusesASecondValueAndARepeatedKey) {
  testing::TempDir dir;
  const std::string log = dir.sub("router.json");
  struct Reader {
    std::string name;
    std::function<bool(const std::string&)> accepts;
    std::string document, repeated;
  };
  const State state{.caddyPackageID = "caddy"};
  const std::string server = R"({"apps":{"http":{"servers":{"srv0":{"routes":[]}}}}})";
  const std::vector<Reader> readers = {
      {"the adapter's output", [&](const std::string& text) { return adjustJSON(text, state).has_value(); }, server,
       R"({"apps":{"http":{"servers":{"srv0":{"routes":[]}}}},"apps":{}})"},
      {"the health router's configuration",
       [&](const std::string& text) {
         return healthConfiguration(text, dir.path(), dir.sub("health.sock"), false).has_value();
       },
       server, R"({"apps":{"http":{"servers":{"srv0":{}}}},"apps":{"http":{"servers":{"srv0":{}}}}})"},
      {"the running configuration",
       [&](const std::string& text) { return Manager::sameRouterConfiguration(server, text); }, server,
       R"({"apps":{"http":{"servers":{"srv0":{"routes":[]}}}},"apps":{"http":{"servers":{"srv0":{"routes":[]}}}}})"},
      {"a router log line",
       [&](const std::string& text) {
         testing::writeFile(log, text + "\n");
         return validationDiagnostic(log, std::nullopt) == "bad site";
       },
       R"({"level":"error","msg":"bad site"})", R"({"level":"info","level":"error","msg":"bad site"})"},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.accepts(r.document)) << r.document;
    EXPECT_FALSE(r.accepts(r.document + "\0{}"s));
    EXPECT_FALSE(r.accepts(r.document + "\0"s + r.document));
    EXPECT_FALSE(r.accepts(r.repeated)) << r.repeated;
  }
}

}  // namespace
}  // namespace vqx::web
