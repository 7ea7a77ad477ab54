// Commands that read the committed web configuration, through the built vqx
// run as the unprivileged test account: on a data root where routing was
// never enabled, and on one whose committed configuration fails validation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"

namespace vqx::testing {
namespace {

const std::string kEnableFirst = "vqx: enable web routing first with vqx web enable --email <address>\n";

std::vector<std::string> withRoot(const std::string& root) {
  auto env = baseEnvironment();
  env.push_back("VQX_HOME=" + root);
  return env;
}

void makeDirectory(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }

// Every command that needs the committed configuration says in one line
// that routing is not enabled and what to run, and never names the link it
// looked for.
TEST(WebStateCommands, NeedRoutingEnabledFirst) {
  TempDir dir;
  const std::string root = dir.sub("root");
  const std::vector<std::vector<std::string>> commands = {
      {"capture", "site", "app.test", "off"},
      {"site", "info", "app.test"},
      {"site", "logs", "app.test"},
      {"site", "stop", "app.test"},
      {"site", "remove", "app.test"},
      {"site", "health", "app.test"},
      {"web", "configure", "--email", "ops@example.com"},
      {"web", "reload"},
      {"web", "update"},
      {"share", "start", "app.test", "--yes"},
      {"task", "list", "app.test"},
      {"tinker", "app.test"},
      {"php", "settings", "--site", "app.test"},
  };
  for (const auto& args : commands) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    auto r = runVqx(args, withRoot(root), dir.path(), std::chrono::seconds(60));
    EXPECT_EQ(r.code, 1) << shown << r.out << r.err;
    EXPECT_EQ(r.err, kEnableFirst) << shown;
    EXPECT_EQ(r.err.find("readlink"), std::string::npos) << shown << r.err;
  }
  // The status commands describe the unconfigured state instead.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sites"}, {"web", "status"}}) {
    auto r = runVqx(args, withRoot(root), dir.path());
    EXPECT_EQ(r.code, 0) << args[0] << r.err;
    EXPECT_NE(r.out.find("Run vqx web enable --email <address> to enable routing."), std::string::npos) << r.out;
  }
}

// A committed configuration that fails validation (a static site asking for
// automatic diagnostics) is refused with the validation's own error by the
// status commands as by the site commands.
TEST(WebStateCommands, RefuseACommittedConfigurationThatFailsValidation) {
  TempDir dir;
  const std::string root = dir.sub("root");
  const std::string revision(32, 'a');
  makeDirectory(root);
  makeDirectory(root + "/web");
  makeDirectory(root + "/web/generations");
  makeDirectory(root + "/web/generations/" + revision);
  makeDirectory(dir.sub("static"));
  writeFile(root + "/web/generations/" + revision + "/state.json",
            R"({"schemaVersion":1,"revision":")" + revision +
                R"(","caddyPackageID":"caddy-2.6.2-linux-amd64","sites":[{"id":")" + std::string(32, '1') +
                R"(","domain":"static.test","kind":"static","root":")" + dir.sub("static") +
                R"(","tls":"off","enabled":true,"capture":true}]})",
            0600);
  ASSERT_EQ(::symlink(("generations/" + revision).c_str(), (root + "/web/current").c_str()), 0);

  const std::vector<std::vector<std::string>> commands = {
      {"sites"}, {"web", "status"}, {"sites", "--json"}, {"site", "info", "static.test"},
      {"site", "stop", "static.test"}, {"site", "remove", "static.test"}, {"web", "reload"},
  };
  for (const auto& args : commands) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    auto r = runVqx(args, withRoot(root), dir.path(), std::chrono::seconds(60));
    EXPECT_EQ(r.code, 1) << shown << r.out;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, "vqx: automatic diagnostics require a PHP site\n") << shown;
  }
}

}  // namespace
}  // namespace vqx::testing
