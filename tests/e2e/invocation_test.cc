// Refusals of the invocation grammar through the built vqx: the exact line,
// exit status 1, and a data root that was never created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"

namespace vqx::testing {
namespace {

// Uses lstat, which examines the path itself, so even a dangling symbolic link at the data root
// counts as existing. Any lstat failure reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(Invocation, RefusalsTouchNothing) {
  TempDir dir;
  // This test never creates the directory: a root that exists after a run fails the check at the
  // end of the loop.
  auto root = dir.sub("root");
  auto env = baseEnvironment();
  env.push_back("VQX_HOME=" + root);
  // err holds the message without the "vqx: " prefix and the final newline, which the loop adds:
  // {"dns"} must print "vqx: use vqx dns enable|disable|status\n".
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"service", "add", "mysql", "--port", "80", "--preview"}, "choose a service port from 1024 to 65535"},
      {{"service", "add", "minio", "--port", "9000", "--secondary-port", "9000"},
       "choose a secondary port from 1024 to 65535, different from the primary port"},
      {{"service", "restore", "db", "b1"},
       "restore and rollback replace the service's current data; review its backup first, then add --yes to confirm"},
      {{"service", "frob", "db"}, "unknown service action"},
      {{"which", "php", "--json"}, "--json is not valid for this command"},
      {{"daemon", "run", "--json"}, "--json is not valid for this command"},
      {{"node", "install", "22", "--preview"}, "--preview is not valid for this command"},
      {{"runtime", "install", "node", "22"},
       "use vqx runtime install|default php|bun VERSION, or vqx node install|use VERSION"},
      {{"catalog", "php", "node"}, "catalog accepts at most one runtime or service kind"},
      {{"dns", "status", "--yes"}, "--yes is not valid for local DNS"},
      {{"dns"}, "use vqx dns enable|disable|status"},
      {{"update", "now"}, "use vqx update [--check] [--yes] [--json]"},
      {{"site", "add", "a.test", "/srv/a", "--health-status", "204"},
       "specify --health-path when configuring a new site's health check"},
      {{"site", "update", "a.test", "--health-path", "off", "--health-timeout", "5"},
       "--health-path off cannot be combined with a health status or timeout"},
      {{"legacy", "migrate"}, "use vqx legacy inspect"},
      {{"startup", "disable", "--session-only"}, "--session-only is not valid for this command"},
      {{"frobnicate"}, "unknown command; run vqx --help"},
  };
  // The cases share one root and nothing removes it between runs, so a command that creates it
  // also fails the existence check for the cases after it. The first failure names the culprit.
  for (const auto& c : cases) {
    auto r = runVqx(c.args, env, dir.path());
    EXPECT_EQ(r.code, 1) << c.err;
    // The whole of stderr is compared, so an extra line of diagnostics fails the case as well.
    EXPECT_EQ(r.err, "vqx: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(root)) << c.err;
  }
}

TEST(Invocation, PhpListIsAManagementCommandButPhpFlagsAreNot) {
  TempDir dir;
  auto root = dir.sub("root");
  auto env = baseEnvironment();
  env.push_back("VQX_HOME=" + root);
  // Only the wording of stderr is checked here; the exit status is left open.
  auto r = runVqx({"php", "frob"}, env, dir.path());
  // php followed by a word that is no management action goes to PHP itself,
  // so no grammar message can appear.
  EXPECT_EQ(r.err.find("management command"), std::string::npos) << r.err;
  // Runs over the same root as the command above, so the empty defaults and installed list also
  // show that it registered no runtime there.
  r = runVqx({"php", "list", "--json"}, env, dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"defaults\": {},\n  \"installed\": []\n}\n");
}

TEST(Dns, StatusPrintsTheRecordInBothModes) {
  TempDir dir;
  auto env = baseEnvironment();
  env.push_back("VQX_HOME=" + dir.sub("root"));
  // The raw string keeps the newline before its closing delimiter, so the final line end, key
  // order and indentation are all part of the comparison.
  const std::string record = R"({
  "installed": false,
  "running": false,
  "routing": false,
  "address": "127.0.0.2:53",
  "domain": "~test",
  "message": "Local DNS is not installed."
}
)";
  // The first element spells out its type because the list's element type cannot be deduced from a
  // bare braced list; the second then converts to it. Both must print the same record, with or
  // without --json.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"dns", "status"}, {"dns", "status", "--json"}}) {
    auto r = runVqx(args, env, dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, record);
  }
}

}  // namespace
}  // namespace vqx::testing
