// What the daemon's account must not take for its own: processes and files
// of root inside the account's directories, and processes that receipts
// name but that are not this data root's to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "internal/control/data_in_use.h"
#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/owned_processes.h"
#include "internal/control/receipts.h"
#include "internal/core/process.h"
#include "internal/core/processes.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"
#include "tests/support/account.h"
#include "tests/support/service_record.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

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

// A daemon start ends what the receipts of its data root name while it is
// still that process: a temporary instance whose data nothing keeps, or an
// initialiser's bootstrap server, at once; a service's engine (or an audit
// instance on its data) by its stop signal, or by SIGKILL after the grace
// period when it ignores that signal. It leaves alone a process whose
// identity no longer matches (its pid reused by the account, by root or by
// another account, another start time or boot), one a receipt of another
// schema names, one another live daemon started, and one that works in
// another data root, whether its receipt was copied into this root or the
// service directory is a link into that root. The initialisers' files
// holding a password are removed from this root's work areas only. The sweep
// runs here as root for the account, so only its own checks keep it from
// signalling root's and another account's processes.
TEST(EarlierProcessesAsRoot, ADaemonStartEndsWhatItsReceiptsNameInItsOwnRootAndNothingElse) {
  using namespace std::chrono_literals;
  auto account = testing::testAccount();
  ASSERT_TRUE(account.has_value()) << account.error().message;
  auto nobody = core::lookupAccountByName("nobody");
  ASSERT_TRUE(nobody.has_value()) << nobody.error().message;
  testing::TempDir dir;
  const std::string root = dir.sub("data"), other = dir.sub("other");
  for (const auto& d : {root, root + "/services", other, other + "/services"}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  auto manager = Manager::create(root);
  manager->options().earlierProcessGrace = 300ms;
  ProcessView asAccount;
  asAccount.user = static_cast<uid_t>(std::stoul(account->uid));

  enum class Owner { account, root, other };
  enum class Place { own, copied, linked };
  struct Case {
    const char* name;
    std::string prefix;
    bool ignoresStop;
    Owner owner;
    Place place;
    bool daemonParent;
    void (*edit)(core::Json&);
    int endedBy;  // 0: left running
  };
  auto same = [](core::Json&) {};
  const Case cases[] = {
      {"service engine", "", false, Owner::account, Place::own, false, same, SIGTERM},
      {"service engine that ignores its stop signal", "", true, Owner::account, Place::own, false, same, SIGKILL},
      {"import instance that ignores SIGTERM", "import-", true, Owner::account, Place::own, false, same, SIGKILL},
      {"validation instance", "validation-", false, Owner::account, Place::own, false, same, SIGKILL},
      {"audit instance that ignores its stop signal", "audit-", true, Owner::account, Place::own, false, same,
       SIGKILL},
      {"bootstrap server that ignores SIGTERM", "initialize-", true, Owner::account, Place::own, false, same,
       SIGKILL},
      {"pid reused by the account", "", false, Owner::account, Place::own, false,
       [](core::Json& r) { r["startTicks"] = "1"; }, 0},
      {"import instance of another start time", "import-", true, Owner::account, Place::own, false,
       [](core::Json& r) { r["startTicks"] = "1"; }, 0},
      {"engine of another boot", "", false, Owner::account, Place::own, false,
       [](core::Json& r) { r["bootID"] = "0f3c9e52-8a1d-4b7e-9c2f-5d6e7a8b9c0d"; }, 0},
      {"receipt of another schema", "", false, Owner::account, Place::own, false,
       [](core::Json& r) { r["schemaVersion"] = 2; }, 0},
      {"pid reused by root", "", false, Owner::root, Place::own, false, same, 0},
      {"pid reused by another account", "", false, Owner::other, Place::own, false, same, 0},
      {"engine of a live daemon", "", false, Owner::account, Place::own, true, same, 0},
      {"receipt copied from another data root", "", false, Owner::account, Place::copied, false, same, 0},
      {"service directory linked into another data root", "import-", false, Owner::account, Place::linked, false,
       same, 0},
  };
  struct StandIn {
    core::Child child;  // what this test started and reaps
    pid_t named = 0;    // the process the receipt names
    core::UniqueFd pidfd;
  };
  std::vector<StandIn> standIns;
  struct Reap {
    std::vector<StandIn>& standIns;
    ~Reap() {
      for (auto& s : standIns) {
        if (s.named != s.child.pid) ::kill(s.named, SIGKILL);
        (void)core::systemProcesses().signal(s.child.pidfd.get(), SIGKILL);
        (void)core::systemProcesses().wait(core::Context::background(), s.child.pidfd.get());
      }
    }
  } reap{standIns};

  std::string linkedDir;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto service = testing::serviceRecord(std::string(31, 'a') + "0123456789abcdef"[i], "db", "mariadb", 3306);
    const std::string here = generationDir(root, service), there = generationDir(other, service);
    const bool elsewhere = c.place != Place::own;
    ASSERT_EQ(::mkdir((elsewhere ? there : here).c_str(), 0700), 0) << c.name;
    ASSERT_EQ(::mkdir(dataDir(elsewhere ? other : root, service).c_str(), 0700), 0) << c.name;
    if (c.place == Place::copied) {
      ASSERT_EQ(::mkdir(here.c_str(), 0700), 0);
    }
    if (c.place == Place::linked) {
      ASSERT_EQ(::symlink(there.c_str(), here.c_str()), 0);
      linkedDir = there;
    }

    const core::Account& owner = c.owner == Owner::other ? *nobody : *account;
    core::SpawnOptions options;
    options.dir = dataDir(elsewhere ? other : root, service);
    if (c.owner != Owner::root) {
      options.argv = {"/usr/bin/setpriv", "--reuid=" + owner.uid, "--regid=" + owner.gid, "--clear-groups", "--"};
    }
    std::string script = c.ignoresStop ? "trap '' TERM; exec sleep 30" : "exec sleep 30";
    core::UniqueFd readEnd;
    if (c.daemonParent) {
      // The shell's own command line ends in "daemon run", as a daemon's does.
      script = "sleep 30 & echo $!; wait";
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      readEnd.reset(fds[0]);
      options.out = core::Stdio::from(fds[1]);
      options.argv.insert(options.argv.end(), {"/bin/sh", "-c", script, "daemon", "run"});
      auto child = core::systemProcesses().start(options);
      ::close(fds[1]);
      ASSERT_TRUE(child) << child.error().message;
      standIns.push_back({std::move(*child), 0, {}});
      char buf[32] = {};
      ASSERT_GT(::read(readEnd.get(), buf, sizeof buf - 1), 0);
      standIns.back().named = std::atoi(buf);
    } else {
      options.argv.insert(options.argv.end(), {"/bin/sh", "-c", script});
      auto child = core::systemProcesses().start(options);
      ASSERT_TRUE(child) << child.error().message;
      const pid_t pid = child->pid;
      standIns.push_back({std::move(*child), pid, {}});
    }
    const pid_t pid = standIns.back().named;
    auto pidfd = core::openPidfd(pid);
    ASSERT_TRUE(pidfd) << c.name;
    standIns.back().pidfd = std::move(*pidfd);
    // Until the shell has run its trap and executed sleep, a stop signal
    // would end it as one that obeys.
    ASSERT_TRUE(testing::waitUntil(
        [pid] { return testing::readFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }))
        << c.name << ": sleep never ran";

    ProcessView view;
    view.user = static_cast<uid_t>(std::stoul(owner.uid));
    if (c.owner == Owner::root) view.user = 0;
    auto identity = processIdentity(pid, view);
    ASSERT_TRUE(identity) << c.name << ": " << identity.error().message;
    auto receipt = toJson(OwnedProcessReceipt{1, service, c.prefix + service.id, pid, identity->startTicks,
                                              identity->bootID});
    c.edit(receipt);
    ASSERT_TRUE(workspace::atomic(core::joinPath(elsewhere && c.place == Place::linked ? there : here, kReceiptFile),
                                  receipt))
        << c.name;
  }
  // What a killed initialisation leaves, in this root and in the other.
  const std::string work = generationDir(root, testing::serviceRecord(std::string(31, 'a') + "0", "db", "mariadb", 3306));
  const std::vector<std::string> secrets = {".mysql-initialize.sql", ".mariadb-initialize.sql", ".init-password",
                                            ".mysql-client-0123456789abcdef.cnf", ".mysql-backup-0123.cnf"};
  for (const auto& name : secrets) testing::writeFile(work + "/" + name, "x", 0600);
  testing::writeFile(work + "/credentials.json", "{}", 0600);
  testing::writeFile(linkedDir + "/.mysql-initialize.sql", "x", 0600);

  endEarlierOwnedProcesses(*manager, core::Context::background(), asAccount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto& s = standIns[i];
    if (c.endedBy == 0) {
      pollfd p{s.pidfd.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 1500), 0) << c.name << " was ended";
      continue;
    }
    auto limit = core::Context::withTimeout(core::Context::background(), testing::allowFor(10s));
    auto status = core::systemProcesses().wait(limit.context, s.child.pidfd.get());
    ASSERT_TRUE(status) << c.name << ": " << status.error().message;
    EXPECT_EQ(status->signal, c.endedBy) << c.name;
  }
  for (const auto& name : secrets) EXPECT_FALSE(core::pathExists(work + "/" + name)) << name;
  EXPECT_TRUE(core::pathExists(work + "/credentials.json"));
  EXPECT_TRUE(core::pathExists(linkedDir + "/.mysql-initialize.sql")) << "another root's file was removed";
}

}  // namespace
}  // namespace vqx::control
