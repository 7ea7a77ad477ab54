// What the daemon's account must not take for its own: processes and files
// of root inside the account's directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "internal/control/data_in_use.h"
#include "internal/core/process.h"
#include "tests/support/account.h"

namespace vqx::control {
namespace {

TEST(DataInUseAsRoot, AnotherAccountsProcessInTheDataDirectoryIsIgnored) {
  ASSERT_EQ(::geteuid(), 0u) << "this program runs as root";
  auto account = testing::testAccount();
  ASSERT_TRUE(account.has_value()) << account.error().message;
  testing::AccountDir dir(*account);
  const std::string data = dir.sub("data");
  testing::makeAccountDir(*account, data);

  core::SpawnOptions options;
  options.argv = {"/bin/sleep", "30"};
  options.dir = data;
  auto root = core::spawn(options);
  ASSERT_TRUE(root.has_value()) << root.error().message;

  ProcessView asAccount;
  asAccount.user = static_cast<uid_t>(std::stoul(account->uid));
  auto found = dataInUse(data, dir.sub("redis.conf"), asAccount);
  ProcessView asRoot;
  auto foundByRoot = dataInUse(data, dir.sub("redis.conf"), asRoot);
  ::kill(*root, SIGKILL);
  (void)core::waitChild(*root);

  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(*found, 0) << "root's process is not the account's to judge";
  ASSERT_TRUE(foundByRoot.has_value());
  EXPECT_EQ(*foundByRoot, *root) << "the same search by its owner finds it";
}

}  // namespace
}  // namespace vqx::control
