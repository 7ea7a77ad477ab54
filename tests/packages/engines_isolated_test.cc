// The engines of this distribution run from their packages alone: the
// engine package test runs again as the test account in a private mount
// namespace where the system trees the PostgreSQL and MariaDB packages were
// copied from are covered by empty directories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/account.h"

namespace vqx::catalog {
namespace {

using namespace std::chrono_literals;

TEST(IsolatedEngines, RunWithTheSystemCopiesHidden) {
  auto account = vqx::testing::testAccount();
  ASSERT_TRUE(account) << account.error().message;
  const char* build = std::getenv("VQX_BUILD_DIR");
  const char* source = std::getenv("VQX_SOURCE_DIR");
  ASSERT_TRUE(build && source);
  vqx::testing::AccountDir dir(*account);
  std::string empty = dir.sub("empty");
  vqx::testing::makeAccountDir(*account, empty, 0755);
  vqx::testing::AccountCommand command;
  command.argv = {std::string(build) + "/tests/packages/engine_packages_test",
                  "--gtest_filter=DebianEngines.RunFromTheirPackagesAndAnswerTheirClients"};
  command.env = {std::string("VQX_BUILD_DIR=") + build, std::string("VQX_SOURCE_DIR=") + source,
                 "VQX_EXPECT_HIDDEN_SYSTEM_TREES=1"};
  for (const char* tree : {"/usr/lib/postgresql", "/usr/share/postgresql", "/usr/share/mysql"})
    command.binds.emplace_back(empty, tree);
  command.timeout = 5min;
  auto r = vqx::testing::runAsAccount(*account, command);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->status.success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test."), std::string::npos) << r->out;
}

}  // namespace
}  // namespace vqx::catalog
