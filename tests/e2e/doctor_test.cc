// vqx doctor, run as the unprivileged test account through the built
// executable with no daemon running.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx {
namespace {

// Runs doctor twice on one data root, first plain and then with --json, and holds both outputs to
// the same JSON report. The uid and name it must print come from looking up the test process's own
// account. The root's permissions are checked once, after both runs.
TEST(Doctor, DescribesHostAndAccountWithNoDaemonRunning) {
  ASSERT_NE(::geteuid(), 0u) << "runs as the test account";
  testing::TempDir dir;
  const std::string root = dir.sub("data");
  auto account = core::lookupAccountByUid(::geteuid());
  ASSERT_TRUE(account) << account.error().message;

  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text mode");
    core::SpawnOptions spawn;
    spawn.argv = {testing::vqxBinary(), "doctor"};
    if (json) spawn.argv.push_back("--json");
    spawn.env = std::vector<std::string>{"HOME=" + std::string(std::getenv("HOME")), "PATH=/usr/bin:/bin",
                                         "VQX_HOME=" + root};
    auto run = core::run(spawn, {.timeout = vqx::testing::allowFor(std::chrono::seconds(30))});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->status.code, 0) << run->err;
    EXPECT_EQ(run->err, "");

    // With exceptions off, malformed output parses to a discarded value, so the is_object check
    // fails and prints what doctor wrote. The ordered type keeps members as they were read, which
    // the dump comparison below relies on.
    auto report = nlohmann::ordered_json::parse(run->out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run->out;
    EXPECT_EQ(report["daemonRunning"], false);
    EXPECT_EQ(report["home"], root);
    // The uid is reported as a string, so uid 1000 must appear as "1000", not as a number.
    EXPECT_EQ(report["uid"], std::to_string(::geteuid()));
    EXPECT_EQ(report["username"], account->name);
    EXPECT_EQ(report["version"], "0.7.0");
    EXPECT_EQ(report["platform"], "linux");
    EXPECT_EQ(report["architecture"], "amd64");
    const auto& host = report["host"];
    EXPECT_EQ(host["platform"], "linux");
    EXPECT_EQ(host["architecture"], "amd64");
    EXPECT_FALSE(host["kernelVersion"].get<std::string>().empty());
    EXPECT_GT(host["pageSize"].get<long>(), 0);
    // Indented, members in name order, one final line feed.
    EXPECT_EQ(run->out, report.dump(2) + "\n");
  }
  // doctor prepares the data root as a private directory.
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The mask drops the file type bits: a directory's 040700 becomes 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vqx
