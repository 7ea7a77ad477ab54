// Unattended setup through the built vqx on one data root: PHP from the
// catalog kit, the real daemon, Redis and PostgreSQL added and started
// through it; then the same run again, which keeps everything and probes no
// port (the running engines hold them).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/vqx/setup.h"
#include "internal/catalog/version.h"
#include "tests/support/ports.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/vqx_run.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Fixture for runs on a private data root without systemd. The daemon that setup starts outlives
// the command, so TearDown has to end it.
class SetupUnattended : public ::testing::Test {
 protected:
  std::vector<std::string> env() {
    auto e = baseEnvironment();
    e.push_back("VQX_HOME=" + root);
    return e;
  }
  // Runs the program to its end with empty input. The default of 60 seconds suits short queries;
  // the setup runs pass longer limits.
  VqxOutcome vqx(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s) {
    return runVqx(args, env(), "", timeout);
  }
  void TearDown() override {
    (void)vqx({"daemon", "stop"});
    // The socket's disappearance shows that the daemon has let go of the data root. The wait comes
    // before dir is destroyed, so the directory is not removed under a live daemon. If no daemon
    // ever ran, the condition holds at once.
    waitUntil([&] { return !fs::exists(root + "/control.sock"); }, 60s);
  }

  TempDir dir;
  // Initialized from dir, so it must stay declared after it.
  std::string root = dir.sub("data");
};

TEST_F(SetupUnattended, AddsRuntimeManagerAndServicesThenKeepsThem) {
  const std::string p1 = std::to_string(freePort()), p2 = std::to_string(freePort());
  // PHP is given as a line, 8.2, and setup picks the patch release. The ports are explicit so that
  // the engines do not depend on default ports being free.
  const std::vector<std::string> args{"setup", "--yes", "--mode", "development", "--php", "8.2", "--node", "skip",
                                      "--bun", "skip", "--service", "redis:" + p1 + ",postgresql:" + p2,
                                      "--startup", "skip"};
  // The same selections are run in both output forms; only the flag differs.
  auto withJson = args;
  withJson.push_back("--json");

  auto first = vqx(withJson, 300s);
  ASSERT_EQ(first.code, 0) << first.err;
  json report = json::parse(first.out);
  EXPECT_EQ(report["complete"], true);
  // The order is fixed: the runtime, then the manager, then the services as they were listed in
  // --service.
  ASSERT_EQ(report["completed"].size(), 4u) << first.out;
  // Holds the kind and the full version, such as "php 8.2.10". The progress, kept and catalog
  // checks below all build on this text.
  const std::string php = report["completed"][0];
  EXPECT_TRUE(std::regex_match(php, std::regex(R"(php 8\.2\.[0-9]+)"))) << php;
  EXPECT_EQ(report["completed"][1], "VQX manager started");
  EXPECT_EQ(report["completed"][2], "service redis initialized and started");
  EXPECT_EQ(report["completed"][3], "service postgresql initialized and started");
  EXPECT_EQ(report["preserved"], json::array());
  // Progress went to standard error, a tenth at most once.
  EXPECT_NE(first.err.find("Installing signed " + php + "\u2026\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("  php download 100%\n"), std::string::npos) << first.err;
  // Each percentage is cut to its tenth by integer division: 9 gives 0, 10 gives 1, 100 gives 10.
  std::regex tenth("  php download ([0-9]+)%\n");
  std::vector<int> tenths;
  for (auto it = std::sregex_iterator(first.err.begin(), first.err.end(), tenth); it != std::sregex_iterator(); ++it) {
    tenths.push_back(std::stoi((*it)[1]) / 10);
  }
  // adjacent_find looks for a neighbouring pair whose left value is not smaller than the right, so
  // finding none means the tenths strictly rise. Output of 10%, 14%, 20% would give 1, 1, 2 and
  // fail on the first pair. An empty list would pass, but the 100% line was required above.
  EXPECT_TRUE(std::adjacent_find(tenths.begin(), tenths.end(), std::greater_equal<int>()) == tenths.end())
      << first.err;

  auto listed = vqx({"services", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  json services = json::parse(listed.out)["data"];
  ASSERT_EQ(services.size(), 2u) << listed.out;
  for (const auto& s : services) {
    EXPECT_EQ(s["status"], "running") << s;
    EXPECT_EQ(s["autoStart"], false) << s;
    // No name was given, so each service is called after its kind.
    EXPECT_EQ(s["name"], s["kind"]);
  }
  // Reads the saved state itself: one runtime, and a default that refers to it by id.
  json state = json::parse(readFile(root + "/workspace.json"));
  ASSERT_EQ(state["runtimes"].size(), 1u);
  EXPECT_EQ(state["runtimes"][0]["kind"], "php");
  EXPECT_EQ(state["defaults"]["php"], state["runtimes"][0]["id"]);

  // Again: everything is kept, nothing is probed (the engines hold the ports).
  auto second = vqx(withJson, 120s);
  ASSERT_EQ(second.code, 0) << second.err;
  json again = json::parse(second.out);
  EXPECT_EQ(again["completed"], json::array());
  // Kept items are listed with the services first and PHP last, unlike the completed list of the
  // first run.
  EXPECT_EQ(again["preserved"],
            json({"service redis (data, credentials, ports and running state unchanged)",
                  "service postgresql (data, credentials, ports and running state unchanged)",
                  php + " and existing default"}));
  EXPECT_EQ(again["complete"], true);

  // A third run, without --json. It too changes nothing, so its whole text can be compared.
  auto text = vqx(args, 120s);
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Kept: service redis (data, credentials, ports and running state unchanged)\n"
            "Kept: service postgresql (data, credentials, ports and running state unchanged)\n"
            "Kept: " + php + " and existing default\n"
            "Setup complete. Next steps:\n"
            "  vqx doctor\n"
            "  vqx dashboard\n"
            "  vqx service info redis  # start explicitly if needed\n"
            "  vqx service info postgresql  # start explicitly if needed\n"
            "  vqx web enable --email EMAIL\n"
            "  vqx park add /absolute/projects\n"
            "  vqx startup enable  # explicit boot setup; may restart an existing manager\n"
            "The dashboard stays private on loopback; for a remote server, use its printed SSH tunnel instructions.\n");

  // The install step on its own: the same package again changes nothing;
  // another package on the registered line is refused, never replaced.
  auto ops = cli::setupRealOperations(root, stderr);
  auto ctx = core::Context::background();
  auto manifest = ops.catalog(ctx);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // substr(4) drops "php " and leaves the full version, so the selected package is the very one
  // already installed.
  auto package = catalog::select("php", php.substr(4), "amd64", *manifest);
  ASSERT_TRUE(package) << package.error().message;
  // Kept as raw bytes, so that even a rewrite with equal content but other formatting would show.
  const std::string before = readFile(root + "/workspace.json");
  EXPECT_EQ(outcome(ops.install(ctx, *package)), "ok");
  EXPECT_EQ(readFile(root + "/workspace.json"), before);
  json edited = json::parse(before);
  // The id is changed in the runtime and in the default alike, so the default still refers to a
  // registered runtime. The line is then taken by something other than the package being
  // installed.
  edited["runtimes"][0]["id"] = "php-elsewhere";
  edited["defaults"]["php"] = "php-elsewhere";
  writeFile(root + "/workspace.json", edited.dump(2) + "\n", 0600);
  EXPECT_EQ(outcome(ops.install(ctx, *package)),
            "an installed runtime line already exists; use its explicit install/update command instead");
  // Compared as parsed JSON: the refused install must leave the foreign id in place in both spots.
  EXPECT_EQ(json::parse(readFile(root + "/workspace.json")), edited);
}

}  // namespace
}  // namespace vqx::testing
