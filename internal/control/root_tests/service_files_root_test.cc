// What the daemon's account must not take for its own: processes and files
// of root inside the account's directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/control/data_in_use.h"
#include "internal/core/process.h"
#include "tests/support/account.h"
#include "tests/support/tempdir.h"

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

// The daemon's own checks, run as the account on files root planted in the
// account's directory.
std::string checkAsAccount(const core::Account& account, const std::string& mode, const std::string& path) {
  const char* build = std::getenv("VQX_BUILD_DIR");
  testing::AccountCommand command;
  command.argv = {std::string(build ? build : ".") + "/tests/support/owned_process_probe", mode, path};
  auto r = testing::runAsAccount(account, command);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? r->out : "";
}

TEST(PrivateFileAsRoot, AFileOfRootInTheAccountsDirectoryIsRefused) {
  auto account = testing::testAccount();
  ASSERT_TRUE(account.has_value()) << account.error().message;
  testing::AccountDir dir(*account);
  testing::writeAccountFile(*account, dir.sub("own.json"), "{}");
  testing::writeFile(dir.sub("root.json"), "{}", 0644);
  EXPECT_EQ(checkAsAccount(*account, "private-file", dir.sub("own.json")), "ok\n");
  ASSERT_EQ(::chmod(dir.sub("root.json").c_str(), 0600), 0);
  // Unreadable to the account: the system's refusal comes first, unchanged.
  EXPECT_EQ(checkAsAccount(*account, "private-file", dir.sub("root.json")),
            "open " + dir.sub("root.json") + ": permission denied\n");
  ASSERT_EQ(::chmod(dir.sub("root.json").c_str(), 0604), 0);
  EXPECT_EQ(checkAsAccount(*account, "private-file", dir.sub("root.json")),
            "service file must be private, owned by this user, regular, and not linked\n");
}

TEST(PrivateDirAsRoot, ADirectoryOfRootInTheAccountsDirectoryIsRefused) {
  auto account = testing::testAccount();
  ASSERT_TRUE(account.has_value()) << account.error().message;
  testing::AccountDir dir(*account);
  testing::makeAccountDir(*account, dir.sub("own"));
  ASSERT_EQ(::mkdir(dir.sub("root").c_str(), 0700), 0);
  EXPECT_EQ(checkAsAccount(*account, "private-dir", dir.sub("own")), "ok\n");
  EXPECT_EQ(checkAsAccount(*account, "private-dir", dir.sub("root")),
            "service directory must be private, owned by this user, and not a symbolic link\n");
}

TEST(ScanDataAsRoot, AFileOfRootInTheDataTreeIsRefused) {
  auto account = testing::testAccount();
  ASSERT_TRUE(account.has_value()) << account.error().message;
  testing::AccountDir dir(*account);
  testing::makeAccountDir(*account, dir.sub("data/db"));
  testing::writeAccountFile(*account, dir.sub("data/db/own"), "x");
  EXPECT_EQ(checkAsAccount(*account, "scan-data", dir.sub("data")), "ok\n");
  testing::writeFile(dir.sub("data/db/root"), "x", 0644);
  EXPECT_EQ(checkAsAccount(*account, "scan-data", dir.sub("data")),
            "database files must be owned regular files without symlinks, hardlinks or external tablespaces\n");
}

}  // namespace
}  // namespace vqx::control
