/*
 * Reaches the test account by two routes. One builds a command line for the as-account script and
 * hands it to core::run; the other forks this process, and the child gives up root for good before
 * it calls the test's function. Paths for the account are created as root first and handed over
 * afterwards, and a failed handover is recorded as a test failure, not returned.
 */
#include "tests/support/account.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::testing {

namespace {

// Account ids are kept as decimal text. The result also serves as a group id.
uid_t numeric(const std::string& text) { return static_cast<uid_t>(std::stoul(text)); }

}  // namespace

Result<core::Account> testAccount() {
  const char* name = std::getenv("VQX_TEST_ACCOUNT");
  // A variable that is set but empty counts as unset.
  return core::lookupAccountByName(name && *name ? name : "vqxtest");
}

std::string supportScript(const std::string& name) {
  const char* src = std::getenv("VQX_SOURCE_DIR");
  // Without the variable the path is relative, so it resolves only from the source root.
  return std::string(src && *src ? src : ".") + "/tests/support/" + name;
}

AccountDir::AccountDir(const core::Account& account) {
  std::string tmpl = account.home + "/vqx-test-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so tmpl holds the real name from here on.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a test directory under " << account.home;
    // A constructor cannot return an error, and going on would leave path_ naming nothing.
    std::abort();
  }
  if (::chown(tmpl.c_str(), numeric(account.uid), numeric(account.gid)) != 0 || ::chmod(tmpl.c_str(), 0700) != 0) {
    ADD_FAILURE() << "cannot hand " << tmpl << " to " << account.name;
  }
  path_ = tmpl;
}

AccountDir::~AccountDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void makeAccountDir(const core::Account& account, const std::string& path, unsigned mode) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  // Recurses up to the nearest existing ancestor, so each parent made on the way gets the same
  // owner and mode.
  if (!std::filesystem::exists(parent, ec)) makeAccountDir(account, parent.string(), mode);
  // An existing directory is accepted and still gets the owner and mode below.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "mkdir " << path << ": " << core::errnoText(errno);
    return;
  }
  // The umask can strip bits from mkdir's mode; chmod sets them exactly.
  if (::chown(path.c_str(), numeric(account.uid), numeric(account.gid)) != 0 || ::chmod(path.c_str(), mode) != 0) {
    ADD_FAILURE() << "cannot hand " << path << " to " << account.name;
  }
}

void writeAccountFile(const core::Account& account, const std::string& path, const std::string& content,
                      unsigned mode) {
  writeFile(path, content, mode);
  // The mode comes after the owner because chown can clear set-user-ID and set-group-ID bits.
  if (::chown(path.c_str(), numeric(account.uid), numeric(account.gid)) != 0 || ::chmod(path.c_str(), mode) != 0) {
    ADD_FAILURE() << "cannot hand " << path << " to " << account.name;
  }
}

// With netns "tools" and argv {"vqx", "php"} this gives: as-account --netns tools -- NAME vqx php.
std::vector<std::string> asAccountArgv(const core::Account& account, const AccountCommand& command) {
  std::vector<std::string> argv = {supportScript("as-account")};
  for (auto& [source, target] : command.binds) argv.insert(argv.end(), {"--bind", source, target});
  if (!command.dir.empty()) argv.insert(argv.end(), {"--dir", command.dir});
  for (auto& e : command.env) argv.insert(argv.end(), {"--env", e});
  if (!command.netns.empty()) argv.insert(argv.end(), {"--netns", command.netns});
  if (command.lowPorts) argv.push_back("--low-ports");
  argv.push_back("--");
  argv.push_back(account.name);
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  return argv;
}

Result<core::RunResult> runAsAccount(const core::Account& account, const AccountCommand& command) {
  core::SpawnOptions spawn;
  spawn.argv = asAccountArgv(account, command);
  core::RunOptions limits;
  limits.timeout = allowFor(command.timeout);
  limits.input = command.input;
  limits.maxStdout = 16 << 20;
  limits.maxStderr = 16 << 20;
  return core::run(std::move(spawn), limits);
}

std::string inAccountChild(const core::Account& account, const std::vector<std::pair<std::string, std::string>>& binds,
                           const std::vector<std::string>& env, const std::function<std::string()>& fn) {
  int p[2];
  // Close-on-exec keeps programs started by fn from holding the write end open, which would delay
  // the parent's end of file.
  if (::pipe2(p, O_CLOEXEC) != 0) return "child failed: pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "child failed: fork";
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    // Never returns, so a failed step below cannot fall through to the next. _exit skips the exit
    // handlers inherited from the test process.
    auto report = [&](const std::string& text) {
      std::size_t done = 0;
      while (done < text.size()) {
        auto n = ::write(p[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    };
    if (!binds.empty()) {
      // Private propagation keeps the binds out of the machine's own mount tree. Mounting needs
      // root, so it precedes the account switch.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        report("child failed: mount namespace");
      }
      for (const auto& [source, target] : binds) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          report("child failed: bind " + source + " over " + target);
        }
      }
    }
    uid_t uid = static_cast<uid_t>(std::stoul(account.uid));
    gid_t gid = static_cast<gid_t>(std::stoul(account.gid));
    // The user id goes last: without root the groups could no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      report("child failed: cannot switch account");
    }
    ::clearenv();
    for (const auto& entry : env) {
      auto eq = entry.find('=');
      // Splits at the first '=', so A=b=c sets A to b=c; an entry without one is skipped.
      if (eq != std::string::npos) ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    report(fn());
  }
  ::close(p[1]);
  core::UniqueFd in(p[0]);
  // Read before waitpid, or a child with more text than the pipe holds would block forever.
  auto text = core::readAll(in.get(), 16 << 20);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text ? *text : "child failed: unreadable result";
}

pid_t startInAccountChild(const core::Account& account, const std::vector<std::string>& env,
                          const std::function<void()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    uid_t uid = static_cast<uid_t>(std::stoul(account.uid));
    gid_t gid = static_cast<gid_t>(std::stoul(account.gid));
    // There is no pipe to report through, so a failed switch shows only as exit status 125.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(125);
    }
    ::clearenv();
    for (const auto& entry : env) {
      auto eq = entry.find('=');
      if (eq != std::string::npos) ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    fn();
    ::_exit(0);
  }
  return pid;
}

}  // namespace vqx::testing
