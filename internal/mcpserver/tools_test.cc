// The tool table, its schemas and the translation of a client's arguments
// into a command line.
#include "internal/mcpserver/tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vqx::mcpserver {
namespace {

// Returns a reference into the caller's vector, so that vector has to outlive it; the tests keep
// theirs in a local for this reason. ADD_FAILURE records the miss but does not stop the test, and
// the static empty Tool gives the caller something valid to go on with.
const Tool& find(const std::vector<Tool>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.name == name) return t;
  }
  static const Tool none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

TEST(Tools, ReadOnlyRowsComeFirstAndWritesOnlyWhenAllowed) {
  // The order is part of what is tested. The first 23 names, vqx_status to vqx_share_info, are the
  // read-only rows, so a new read-only tool belongs inside that block and the 23 below has to grow
  // with it.
  const std::vector<std::string> all = {
      "vqx_status", "vqx_sites", "vqx_runtimes", "vqx_services", "vqx_site_health", "vqx_site_logs",
      "vqx_service_info", "vqx_service_logs", "vqx_service_backups", "vqx_backup_plans", "vqx_backup_status",
      "vqx_available_php", "vqx_available_node", "vqx_php_extensions", "vqx_php_settings", "vqx_project_tasks",
      "vqx_task_logs", "vqx_shares", "vqx_diagnostics", "vqx_diagnostic_event", "vqx_parked_folders",
      "vqx_local_dns", "vqx_share_info", "vqx_start_task", "vqx_stop_task", "vqx_share_site", "vqx_stop_share",
      "vqx_enable_php_extension", "vqx_disable_php_extension", "vqx_start_service", "vqx_stop_service",
      "vqx_restart_service", "vqx_backup_service", "vqx_update_service", "vqx_start_site", "vqx_stop_site",
      "vqx_restart_site", "vqx_add_site", "vqx_run_backup_plan"};
  auto names = [](const std::vector<Tool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
  };
  EXPECT_EQ(names(availableTools(true)), all);
  EXPECT_EQ(names(availableTools(false)), std::vector<std::string>(all.begin(), all.begin() + 23));
  // These checks tie each row's flags to the hints a client sees. The two size checks fail when a
  // hint or schema member is added or dropped without a matching change here.
  for (const auto& t : availableTools(true)) {
    SCOPED_TRACE(t.name);
    EXPECT_FALSE(t.description.empty());
    EXPECT_EQ(t.annotations["idempotentHint"], t.annotations["readOnlyHint"]);
    EXPECT_EQ(t.annotations["readOnlyHint"].get<bool>(), t.readOnly);
    EXPECT_EQ(t.annotations["destructiveHint"].get<bool>(), t.destructive);
    EXPECT_EQ(t.annotations.size(), 4u);
    EXPECT_EQ(t.inputSchema.size(), 4u);
  }
}

TEST(Tools, SchemasAndHints) {
  auto tools = availableTools(true);
  auto stop = find(tools, "vqx_stop_service");
  // Both sides are parsed into plain nlohmann::json, whose objects compare without regard to
  // member order. Arrays still compare in order, so service has to come before confirm in
  // required.
  EXPECT_EQ(nlohmann::json::parse(stop.inputSchema.dump()), nlohmann::json::parse(R"({
    "type": "object",
    "properties": {
      "service": {"type": "string", "minLength": 1, "maxLength": 4096},
      "confirm": {"type": "string", "enum": ["yes"],
                  "description": "yes only after the user explicitly authorizes this operation"}
    },
    "required": ["service", "confirm"],
    "additionalProperties": false})"));
  auto start = find(tools, "vqx_start_service");
  EXPECT_EQ(start.inputSchema["required"].dump(), R"(["service"])");
  EXPECT_FALSE(start.inputSchema["properties"].contains("confirm"));
  // A tool without arguments must still dump an empty array and an empty object; a JSON value that
  // was never filled would dump as null and fail here.
  EXPECT_EQ(find(tools, "vqx_sites").inputSchema["required"].dump(), "[]");
  EXPECT_EQ(find(tools, "vqx_sites").inputSchema["properties"].dump(), "{}");
  EXPECT_EQ(nlohmann::json::parse(find(tools, "vqx_add_site").annotations.dump()),
            nlohmann::json::parse(R"({"readOnlyHint":false,"idempotentHint":false,"destructiveHint":true,
                                      "openWorldHint":true})"));
  // The open-world hint is independent of the read-only one: vqx_available_php is among the
  // read-only rows and still carries it.
  EXPECT_TRUE(find(tools, "vqx_available_php").annotations["openWorldHint"].get<bool>());
  EXPECT_FALSE(find(tools, "vqx_status").annotations["openWorldHint"].get<bool>());
  // The schema uses the argument name healthPath, while the command line spells the option
  // --health-path, as a case in the next test shows.
  EXPECT_TRUE(find(tools, "vqx_add_site").inputSchema["properties"].contains("healthPath"));
}

TEST(Tools, ArgumentsBecomeACommandLine) {
  auto tools = availableTools(true);
  struct Case {
    std::string tool, raw;
    // An empty list can mark a refusal because an accepted command line is never empty: it ends in
    // --json at the least.
    std::vector<std::string> words;  // empty: the error below
    std::string error;
  };
  // One byte more than the maxLength the schemas announce.
  const std::string big(4097, 'a');
  // In the first case site and root become bare words in positional order, php becomes --php 8.3,
  // and confirm is checked but not passed on. An empty optional value such as tls is dropped,
  // while an empty required one counts as missing. Confirm has to be exactly yes, so YES is
  // refused, and a tool that does not ask for it treats it as unknown.
  const std::vector<Case> cases = {
      {"vqx_add_site", R"({"site":"shop.test","root":"/srv/shop","php":"8.3","confirm":"yes"})",
       {"site", "add", "shop.test", "/srv/shop", "--php", "8.3", "--json"}, ""},
      {"vqx_add_site", R"({"site":"a.test","root":"/r","healthPath":"/up","confirm":"yes","tls":""})",
       {"site", "add", "a.test", "/r", "--health-path", "/up", "--json"}, ""},
      {"vqx_php_settings", R"({"version":"8.3"})", {"php", "settings", "--version", "8.3", "--json"}, ""},
      {"vqx_php_settings", "", {"php", "settings", "--json"}, ""},
      {"vqx_php_settings", " null ", {"php", "settings", "--json"}, ""},
      {"vqx_php_settings", "{}", {"php", "settings", "--json"}, ""},
      {"vqx_share_site", R"({"site":"a.test","confirm":"yes"})", {"share", "start", "--yes", "a.test", "--json"}, ""},
      {"vqx_start_service", R"({"service":"db"})", {"service", "start", "db", "--json"}, ""},
      {"vqx_service_info", "{}", {}, "missing argument service"},
      {"vqx_service_info", R"({"service":""})", {}, "missing argument service"},
      {"vqx_task_logs", R"({"site":"a.test"})", {}, "missing argument kind"},
      {"vqx_sites", R"({"x":"1"})", {}, "unknown argument x"},
      {"vqx_sites", R"({"x":1})", {}, "tool arguments must be an object of strings"},
      {"vqx_sites", R"(["x"])", {}, "tool arguments must be an object of strings"},
      {"vqx_sites", R"("x")", {}, "tool arguments must be an object of strings"},
      {"vqx_start_service", R"({"service":"db","confirm":"yes"})", {}, "unknown argument confirm"},
      {"vqx_stop_service", R"({"service":"db"})", {}, "missing argument confirm"},
      {"vqx_stop_service", R"({"service":"db","confirm":"YES"})", {},
       "confirm must be yes after explicit user authorization"},
      {"vqx_stop_service", R"({"service":"--x","confirm":"yes"})", {}, "invalid positional argument"},
      {"vqx_service_info", R"({"service":")" + big + R"("})", {}, "invalid tool argument"},
      {"vqx_service_info", R"({"service":"a\u0000b"})", {}, "invalid tool argument"},
      {"vqx_service_info", "{\"service\":\"\xff\"}", {}, "invalid tool argument"},
  };
  for (const auto& c : cases) {
    // The raw text is cut to 80 bytes so that a failure in the oversized case does not print
    // thousands of letters.
    SCOPED_TRACE(c.tool + " " + c.raw.substr(0, 80));
    auto words = find(tools, c.tool).arguments(c.raw);
    if (c.words.empty()) {
      // The ASSERT forms guard the access that follows, since reading error() from a success or
      // the value from a failure is undefined. They also leave the test, so later cases do not run
      // after such a failure.
      ASSERT_FALSE(words.has_value());
      EXPECT_EQ(words.error().message, c.error);
    } else {
      ASSERT_TRUE(words.has_value()) << words.error().message;
      EXPECT_EQ(*words, c.words);
    }
  }
  // 4096 bytes is still an argument.
  auto edge = find(tools, "vqx_service_info").arguments(R"({"service":")" + std::string(4096, 'a') + R"("})");
  EXPECT_TRUE(edge.has_value());
}

}  // namespace
}  // namespace vqx::mcpserver
