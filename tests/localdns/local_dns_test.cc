// The local DNS system integration as root in private mount and network
// namespaces that the whole test program enters before main: /usr/bin is an
// overlay whose upper layer holds the systemctl, resolvectl and ip
// stand-ins; /usr/local/lib, /etc/systemd/system and /etc/sudoers.d are
// private root-owned directories and /var/lib a root-owned tmpfs; /sys shows
// the namespace's own links; everything lives on a tmpfs over /srv. Nothing
// of the host changes.
#include <fcntl.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/localdns/localdns.h"
#include "internal/localdns/route.h"
#include "internal/localdns/system.h"
#include "tests/support/account.h"
#include "tests/support/context.h"
#include "tests/support/wait.h"

namespace vqx::localdns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The root of the tmpfs tree. The overlay options, the wrapper for mv and the sudoers rules spell
// "/srv" out again in literals, so changing this constant alone would split the tree in two.
const std::string kSrv = "/srv";
const std::string kStandin = kSrv + "/standin";
const std::string kUnitState = "/etc/systemd/system/.vqx-standin";

// A missing or unreadable file reads as empty text. Helpers such as resolvedSetting and unitFile
// depend on that, since a setting that was reverted has no file left to read.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed before the chmod that follows. That chmod
// sets the exact mode whatever the umask is, and lets a file of mode 0000 still receive its text.
void put(const std::string& path, const std::string& text, unsigned mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The result is the raw wait status and not an exit code; callers compare it with 0 or ignore it.
int shell(const std::string& command) { return std::system(command.c_str()); }

// Where entering the namespaces failed, or empty.
std::string& setupError() {
  // Built on first use, so the string exists when the initialiser of kEntered writes to it before
  // main.
  static std::string e;
  return e;
}

// Runs before main, while the program has one thread (a multi-threaded
// process cannot leave its mount namespace).
void enterPrivateSystem() {
  // Reads errno, so it has to be called straight after the failing call. It returns void, which
  // lets the caller report and leave in one return statement.
  auto failed = [](const std::string& what) { setupError() = what + ": " + core::errnoText(errno); };
  const char* build = std::getenv("VQX_BUILD_DIR");
  const char* source = std::getenv("VQX_SOURCE_DIR");
  const char* bin = std::getenv("VQX_BIN");
  // Checked before anything is mounted. The outcome is kept as text because no test is running yet
  // that could report it; SetUp compares it with the empty string later.
  if (::geteuid() != 0 || !build || !source || !bin) {
    setupError() = "run as root by CTest";
    return;
  }
  // The new network namespace starts with nothing but a loopback link that is down, which is why
  // lo is brought up further on.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failed("unshare");
  // Has to come before the other mounts: where / is mounted shared, as systemd does it, they would
  // otherwise propagate back to the namespace this process came from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("make / private");
  if (::mount("tmpfs", kSrv.c_str(), "tmpfs", 0, "mode=0755") != 0) return failed("mount /srv");
  // "upper" and "work" have to be on one filesystem for the overlay, and both are on this tmpfs.
  // The chmod below is needed because create_directories follows the umask, and the path rule
  // looks at modes.
  for (const auto* d : {"standin", "upper", "work", "locallib", "units", "units/.vqx-standin", "sudoers", "bin", "trees"}) {
    fs::create_directories(kSrv + "/" + d);
    ::chmod((kSrv + "/" + d).c_str(), 0755);
  }
  fs::copy_file("/usr/bin/ip", kStandin + "/ip.real");
  // The account's commands run this copy, and the sudoers rules in allowSudo name its path
  // literally.
  fs::copy_file(std::string(bin), kSrv + "/bin/vqx");
  fs::copy_file(std::string(build) + "/tests/support/vqx_system_systemctl", kSrv + "/upper/systemctl");
  fs::copy_file(std::string(source) + "/tests/localdns/ip", kSrv + "/upper/ip");
  fs::copy_file(std::string(source) + "/tests/localdns/resolvectl", kSrv + "/upper/resolvectl");
  if (shell("/usr/bin/ip link set lo up") != 0) return failed("loopback up");
  // The namespace's own links in /sys/class/net, for the stand-ins.
  if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return failed("mount /sys");
  // The lower directory is looked up before the mount covers it, so /usr/bin can be laid over
  // itself. A test that replaces /usr/bin/mv writes to the tmpfs and leaves the lower file alone.
  if (::mount("overlay", "/usr/bin", "overlay", 0, "lowerdir=/usr/bin,upperdir=/srv/upper,workdir=/srv/work") != 0) {
    return failed("overlay /usr/bin");
  }
  // Bind mounts put directories from the tmpfs at the fixed paths the program uses, so the tests
  // can use those same absolute paths.
  for (const auto& [from, to] : {std::pair{kSrv + "/locallib", std::string("/usr/local/lib")},
                                 std::pair{kSrv + "/units", std::string("/etc/systemd/system")},
                                 std::pair{kSrv + "/sudoers", std::string("/etc/sudoers.d")}}) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("bind " + to);
  }
  // Hides what the machine has under /var/lib, so /var/lib/vqx-local-dns does not exist until a
  // test or the helper makes it. Mode 0755 keeps the parent acceptable to the path rule.
  if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) return failed("mount /var/lib");
}

// Initialising this constant is what runs the setup before main. It has to stay below kSrv,
// kStandin and kUnitState: namespace-scope objects in one source file are initialised in order of
// definition, and the setup reads kSrv and kStandin.
const int kEntered = (enterPrivateSystem(), 0);

// Fixture whose tests share one private system for the life of the process. What reset does not
// clear carries over to the next test, notably the helpers in /usr/local/lib and the trees under
// /srv/trees, so a test that damages a shared helper has to restore it.
class LocalDns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setupError(), "");
    reset();
  }
  void TearDown() override { reset(); }

  // Back to a machine without local DNS and with an active systemd-resolved.
  static void reset() {
    // The units are stopped while their files still exist, because the files are removed just
    // below. The result is ignored, as a test may have left a unit half installed.
    for (const auto* unit : {"vqx-local-dns-route.service", "vqx-local-dns.service"}) {
      if (fs::exists(std::string("/etc/systemd/system/") + unit)) {
        core::SpawnOptions o;
        o.argv = {"/usr/bin/systemctl", "stop", unit};
        (void)core::run(o);
      }
    }
    // Deletes both links with the real ip, whatever the stop above achieved and even if a test
    // left fail-ip set. other0 is the peer of the veth some tests create and goes away with its
    // twin, so the second command often finds nothing.
    shell("/srv/standin/ip.real link delete dev vqxdns 2>/dev/null; /srv/standin/ip.real link delete dev other0 2>/dev/null");
    // With an error code the iterator becomes the end iterator when a directory cannot be opened,
    // so a missing directory is simply skipped instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/etc/systemd/system", ec)) {
      if (e.path().filename() != ".vqx-standin") fs::remove_all(e.path());
    }
    for (const auto& e : fs::directory_iterator(kUnitState, ec)) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(kStandin, ec)) {
      if (e.path().filename() != "ip.real") fs::remove_all(e.path());
    }
    fs::remove_all("/var/lib/vqx-local-dns");
    for (const auto& e : fs::directory_iterator("/etc/sudoers.d", ec)) fs::remove_all(e.path());
    put(kUnitState + "/systemd-resolved.service.active", "\n");
    fs::create_directories(kStandin + "/resolved");
  }

  // A helper copy of the built vqx, as Enable installs it.
  static Helper installHelper() {
    // The file name carries the digest of the contents, so a path stands for one exact set of
    // bytes and another build gets another path.
    auto sum = catalog::sha256Hex(slurp(kSrv + "/bin/vqx"));
    std::string path = std::string(kHelperPrefix) + sum;
    // A copy made by an earlier test is reused, since reset leaves /usr/local/lib alone.
    if (!fs::exists(path)) {
      fs::copy_file(kSrv + "/bin/vqx", path);
      ::chmod(path.c_str(), 0755);
    }
    return {path, sum};
  }

  static std::string calls() { return slurp(kStandin + "/calls"); }
};

// ---- the trusted path rule, the tool runner and the record -------------

TEST_F(LocalDns, TrustsOnlyRootOwnedPathsNoOtherAccountCanChange) {
  // Builds a tree in which each refused file has one thing wrong with it or with a directory above
  // it. Modes are set by chmod after creation, as the umask would otherwise strip the group and
  // other write bits under test.
  std::string t = kSrv + "/trees/t";
  fs::create_directories(t + "/ok/dir");
  fs::create_directories(t + "/groupw/dir");
  ::chmod((t + "/groupw").c_str(), 0775);
  fs::create_directories(t + "/sticky");
  ::chmod((t + "/sticky").c_str(), 01777);
  put(t + "/sticky/file", "x");
  fs::create_directories(t + "/nobody");
  ::chown((t + "/nobody").c_str(), 65534, 65534);
  put(t + "/nobody/file", "x");
  put(t + "/ok/file", "x");
  put(t + "/ok/tool", "#!/bin/sh\n", 0755);
  put(t + "/ok/plain", "x", 0644);
  put(t + "/ok/linked", "x");
  // Two names for one file: a plain file with a second link is refused as an unexpected type,
  // while tool2, linked the same way, is accepted when checked as a tool.
  fs::create_hard_link(t + "/ok/linked", t + "/ok/linked2");
  put(t + "/ok/tool2", "#!/bin/sh\n", 0755);
  fs::create_hard_link(t + "/ok/tool2", t + "/ok/tool2b");
  fs::create_symlink(t + "/ok/file", t + "/ok/symlink");
  put(t + "/groupw/dir/file", "x");
  put(t + "/ok/groupw-file", "x", 0664);
  fs::create_directories(t + "/ok/dir-for-file");
  std::string refused = "refusing unsafe system path ";
  std::string owner = ": must be root-owned and not writable by another account";
  struct Case {
    std::string path;
    bool directory, tool;
    std::string error;  // empty: trusted
  };
  // The message names the component that broke the rule, not the path asked for. For example,
  // /srv/trees/t/groupw/dir/file is itself 0644, but is refused for /srv/trees/t/groupw, which is
  // 0775. Relative, empty, ".." and trailing-slash paths get an error that names no component.
  std::vector<Case> cases = {
      {t + "/ok/file", false, false, ""},
      {t + "/ok/dir", true, false, ""},
      {t + "/ok/tool", false, true, ""},
      {t + "/ok/tool2", false, true, ""},  // tools may have several links
      {t + "/ok/linked", false, false, refused + t + "/ok/linked: unexpected system path type"},
      {t + "/ok/plain", false, true, refused + t + "/ok/plain: system tool must be an executable regular file"},
      {t + "/ok/dir", false, false, refused + t + "/ok/dir: unexpected system path type"},
      {t + "/ok/file", true, false, refused + t + "/ok/file: unexpected system path type"},
      {t + "/ok/symlink", false, false, refused + t + "/ok/symlink" + owner},
      {t + "/ok/groupw-file", false, false, refused + t + "/ok/groupw-file" + owner},
      {t + "/groupw/dir/file", false, false, refused + t + "/groupw" + owner},
      {t + "/sticky/file", false, false, refused + t + "/sticky" + owner},  // no sticky exception
      {t + "/nobody/file", false, false, refused + t + "/nobody" + owner},
      {t + "/ok/file/x", false, false, "lstat " + t + "/ok/file/x: not a directory"},
      {t + "/ok/missing", false, false, "lstat " + t + "/ok/missing: no such file or directory"},
      {t + "/ok/../ok/file", false, false, "invalid trusted system path"},
      {t + "/ok/file/", false, false, "invalid trusted system path"},
      {"relative/file", false, false, "invalid trusted system path"},
      {"", false, false, "invalid trusted system path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = trustedPathPolicy(c.path, c.directory, c.tool);
    EXPECT_EQ(r ? "" : r.error().message, c.error);
  }
  // The error keeps its errno beside the text, so a caller can tell a path that is absent from one
  // that is refused.
  auto missing = trustedPathPolicy(t + "/ok/missing", false, false);
  EXPECT_TRUE(!missing && missing.error().is(ENOENT));
}

TEST_F(LocalDns, RunsOnlyTheFixedToolsWithAFixedEnvironmentAndBoundedOutput) {
  // /usr/bin/ip as a link to a root-owned tool elsewhere is accepted, and so
  // is the tool's resolved path.
  auto ip = toolPath("ip");
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(*ip, "/usr/bin/ip");
  // Names are checked against a fixed set before any path is built, so a real program such as sh
  // is refused and "../bin/ip" does not pass as ip.
  EXPECT_EQ(toolPath("sh").error().message, "unsupported system command");
  EXPECT_EQ(toolPath("../bin/ip").error().message, "unsupported system command");

  // mv stands in for any tool here; it is put back at the end. Changes go
  // through the overlay (its upper layer must not change under it).
  std::string realMv = kSrv + "/trees/mv.real";
  fs::copy_file("/usr/bin/mv", realMv, fs::copy_options::overwrite_existing);
  // A destructor does the restoring, so it also happens when a failed ASSERT returns from the test
  // early.
  struct Restore {
    std::string from;
    ~Restore() {
      // At the end of the test this path is a symbolic link. Removing it first keeps the copy from
      // meeting the link or writing to its target.
      fs::remove("/usr/bin/mv");
      fs::copy_file(from, "/usr/bin/mv");
      ::chmod("/usr/bin/mv", 0755);
    }
  } restore{realMv};
  fs::remove("/usr/bin/mv");
  // The wrapper passes its arguments to /srv/standin/tool, where the first one picks the
  // behaviour. Both the wrapper and the tool are root-owned 0755 files, so the runner accepts
  // them.
  put("/usr/bin/mv", "#!/bin/sh\nexec /srv/standin/tool \"$@\"\n", 0755);
  put(kStandin + "/tool",
      "#!/bin/sh\ncase $1 in\n"
      "env) env; if read x; then echo got-input; fi ;;\n"
      "big) head -c $2 /dev/zero ;;\n"
      "quiet-fail) exit 3 ;;\n"
      "noisy-fail) echo '  to out  '; echo 'to err  ' >&2; exit 4 ;;\n"
      "esac\n",
      0755);
  auto env = run(testing::background(), "mv", {"env"});
  ASSERT_TRUE(env) << env.error().message;
  std::vector<std::string> lines;
  // PWD, SHLVL and _ can be set by the shell that interprets the script, so they say nothing about
  // the environment the runner passed and are left out of the comparison.
  for (const auto& l : core::split(*env, '\n')) {
    if (!l.empty() && l.rfind("PWD=", 0) != 0 && l.rfind("SHLVL=", 0) != 0 && l.rfind("_=", 0) != 0) lines.push_back(l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C", "LC_ALL=C"})) << *env;
  // The script prints got-input when read gets a line, so its absence shows that read met end of
  // file or a closed descriptor.
  EXPECT_EQ(env->find("got-input"), std::string::npos) << "no standard input";

  // The limit is inclusive: 65536 bytes of output are returned whole, and one byte more turns the
  // run into an error instead of a shortened result.
  auto exact = run(testing::background(), "mv", {"big", "65536"});
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), 65536u);
  auto over = run(testing::background(), "mv", {"big", "65537"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "system command response exceeded limit");
  EXPECT_EQ(run(testing::background(), "mv", {"quiet-fail"}).error().message, "mv failed: ");
  // Standard output is followed by standard error and the outer white space is trimmed: "  to out
  // \n" and "to err  \n" become "to out  \nto err", with the two inner spaces kept.
  EXPECT_EQ(run(testing::background(), "mv", {"noisy-fail"}).error().message, "mv failed: to out  \nto err");

  // Linked to a root-owned tool elsewhere: the resolved tool is run.
  fs::remove("/usr/bin/mv");
  fs::create_directories(kSrv + "/trees/tools");
  fs::copy_file(kStandin + "/tool", kSrv + "/trees/tools/mv", fs::copy_options::overwrite_existing);
  fs::create_symlink(kSrv + "/trees/tools/mv", "/usr/bin/mv");
  auto linked = toolPath("mv");
  // For a link the resolved target is returned, so that file is what gets run, and it is the
  // target's directories that the path rule judges.
  EXPECT_EQ(linked ? *linked : linked.error().message, kSrv + "/trees/tools/mv");
  // The output is three NUL bytes, which also shows that it is kept by length and not cut at the
  // first NUL.
  EXPECT_EQ(run(testing::background(), "mv", {"big", "3"}).value_or("failed"), std::string(3, '\0'));

  // A tool in a directory another account could write is refused.
  fs::remove("/usr/bin/mv");
  // The script itself is root-owned and 0755. The refusal comes from its directory, which is
  // group-writable and would let another account swap the file.
  fs::create_directories(kSrv + "/trees/shared");
  ::chmod((kSrv + "/trees/shared").c_str(), 0775);
  put(kSrv + "/trees/shared/mv", "#!/bin/sh\n", 0755);
  fs::create_symlink(kSrv + "/trees/shared/mv", "/usr/bin/mv");
  auto unsafe = run(testing::background(), "mv", {"x"});
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message,
            "refusing unsafe system path /srv/trees/shared: must be root-owned and not writable by another account");
}

TEST_F(LocalDns, ReadsOnlyAnExactRecordOfAnUnchangedHelperAndUnits) {
  auto helper = installHelper();
  fs::create_directories("/var/lib/vqx-local-dns");
  // The unit texts contain the helper's path, so a new helper means new texts and new digests in
  // the record.
  std::string responder = responderUnitText(helper.path), route = routeUnitText(helper.path);
  put("/etc/systemd/system/vqx-local-dns.service", responder);
  put("/etc/systemd/system/vqx-local-dns-route.service", route);
  // The record ties together the schema number, the helper's path and digest, and the digest of
  // each unit file. The units are listed responder first, and units[1] below relies on that order.
  Receipt good{1, helper.path, helper.sha256,
               {{"vqx-local-dns.service", hash(responder)}, {"vqx-local-dns-route.service", hash(route)}}};
  std::string record = "/var/lib/vqx-local-dns/ownership.json";

  auto missing = readReceipt();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(receiptMissing(missing.error())) << missing.error().message;

  put(record, encodeReceipt(good));
  // Pins the exact bytes: no spaces, fixed key order, no final newline. The edits below search for
  // pieces of this text, so a change of layout breaks them too.
  EXPECT_EQ(slurp(record), "{\"schema\":1,\"helper\":\"" + helper.path + "\",\"sha256\":\"" + helper.sha256 +
                               "\",\"units\":{\"vqx-local-dns.service\":\"" + hash(responder) +
                               "\",\"vqx-local-dns-route.service\":\"" + hash(route) + "\"}}");
  auto read = readReceipt();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->helper, helper.path);

  std::string text = encodeReceipt(good);
  // Edits the first occurrence in a fresh copy of the valid text. The searched piece has to be
  // there, because replace throws when find returns npos.
  auto replaced = [&](const std::string& from, const std::string& to) {
    auto s = text;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string upper = helper.sha256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string record;
  };
  // Several of these would pass a lenient parser. One that keeps the last of two equal keys would
  // read schema 2 and then 1 as valid, and one that stops at a NUL byte or after the first value
  // would miss the trailing {}.
  std::vector<Case> invalid = {
      {"an extra key", replaced("{\"schema\":1", "{\"schema\":1,\"extra\":true")},
      {"a second value", text + " {}"},
      {"a second value after a NUL byte", text + std::string(1, '\0') + "{}"},
      {"a repeated key", replaced("{\"schema\":1", "{\"schema\":2,\"schema\":1")},
      {"upper-case hex", replaced("\"sha256\":\"" + helper.sha256, "\"sha256\":\"" + upper)},
      {"three units", replaced("}}", ",\"other.service\":\"" + hash("") + "\"}}")},
      {"one unit", encodeReceipt(Receipt{1, helper.path, helper.sha256, {{"vqx-local-dns.service", hash(responder)}}})},
      {"schema 2", replaced("\"schema\":1", "\"schema\":2")},
      {"helper elsewhere", replaced("\"helper\":\"/usr/local/lib/", "\"helper\":\"/usr/lib/")},
      {"not JSON", "{"},
      {"too long", text + std::string(16385 - text.size(), ' ')},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.what);
    put(record, c.record);
    auto r = readReceipt();
    EXPECT_EQ(r ? "accepted" : r.error().message, "invalid local DNS ownership receipt");
  }
  // Padded with spaces to exactly 16384 bytes the record is still read. The "too long" case above
  // has 16385 and is refused.
  put(record, text + std::string(16384 - text.size(), ' '));
  EXPECT_TRUE(readReceipt()) << "white space up to the limit";

  put(record, text);
  // The header line is swapped and the rest of the unit kept, so the file no longer matches the
  // digest in the record.
  put("/etc/systemd/system/vqx-local-dns-route.service", "# VQX local DNS v1. Owned system integration!\n" + route.substr(47));
  EXPECT_EQ(readReceipt().error().message, "local DNS system unit was changed; left untouched");
  // A matching digest is not enough: the unit must carry the header line.
  put("/etc/systemd/system/vqx-local-dns-route.service", "x" + route.substr(1));
  Receipt h = good;
  h.units[1].second = hash("x" + route.substr(1));
  put(record, encodeReceipt(h));
  EXPECT_EQ(readReceipt().error().message, "local DNS system unit was changed; left untouched");
  put("/etc/systemd/system/vqx-local-dns-route.service", route);
  put(record, text);
  // Checks that the restored files are accepted again, so the next failure can come from the
  // helper alone.
  ASSERT_TRUE(readReceipt());
  std::string copy = kSrv + "/trees/helper-copy";
  // Saved so that the helper can be put back. Later tests reuse the file at this path without
  // looking at its contents, and appended bytes would make them fail.
  fs::copy_file(helper.path, copy);
  // The name still carries the old digest while the contents no longer match it, so the contents
  // must be hashed again and the name is not proof enough.
  std::ofstream(helper.path, std::ios::app) << "changed";
  EXPECT_EQ(readReceipt().error().message, "installed local DNS helper was changed");
  fs::copy_file(copy, helper.path, fs::copy_options::overwrite_existing);
  ::chmod("/var/lib/vqx-local-dns", 0775);
  EXPECT_EQ(readReceipt().error().message,
            "refusing unsafe system path /var/lib/vqx-local-dns: must be root-owned and not writable by another account");
  ::chmod("/var/lib/vqx-local-dns", 0755);
  EXPECT_TRUE(readReceipt());
}

TEST_F(LocalDns, TakesTheHelperLockOnlyOnceAndWritesSystemFilesAtomically) {
  // The lock file lives in this directory, so the directory has to exist before withLock is
  // called; installIn takes the same step.
  fs::create_directories("/var/lib/vqx-local-dns");
  int runs = 0;
  // The outer call gets the lock and runs its callback, the nested call is refused, and the outer
  // one hands that error on. So the result is a failure although the lock was taken, and runs
  // stays 1 because the nested callback did not start.
  auto inner = withLock([&]() -> Status {
    runs++;
    // A second operation meanwhile, as another process would try it.
    return withLock([&]() -> Status {
      runs++;
      return core::ok();
    });
  });
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message, "another local DNS operation is running");
  EXPECT_EQ(runs, 1);
  struct stat st {};
  ASSERT_EQ(::lstat("/var/lib/vqx-local-dns/lock", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(withLock([] { return core::ok(); })) << "released after the first";
  // A lock file that is a link to elsewhere is not followed.
  fs::remove("/var/lib/vqx-local-dns/lock");
  put(kSrv + "/trees/elsewhere", "");
  fs::create_symlink(kSrv + "/trees/elsewhere", "/var/lib/vqx-local-dns/lock");
  EXPECT_FALSE(withLock([&]() -> Status {
    runs++;
    return core::ok();
  }));
  EXPECT_EQ(runs, 1);
  fs::remove("/var/lib/vqx-local-dns/lock");

  std::string target = "/var/lib/vqx-local-dns/ownership.json";
  ::umask(077);
  ASSERT_TRUE(atomic(target, "first", 0644));
  ::umask(022);
  ASSERT_TRUE(atomic(target, "second", 0644));
  EXPECT_EQ(slurp(target), "second");
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Two ways to fail: the parent directory is missing, or the target is itself a directory that a
  // file cannot replace. The loop below then checks that neither attempt left its temporary
  // behind.
  auto failed = atomic("/var/lib/vqx-local-dns/missing-dir/file", "x", 0644);
  EXPECT_FALSE(failed);
  fs::create_directories("/var/lib/vqx-local-dns/a-directory");
  EXPECT_FALSE(atomic("/var/lib/vqx-local-dns/a-directory", "x", 0644));
  // Temporaries start with ".vqx-dns-". Searching backwards from position 0 matches just at the
  // start of the name, so a result of 0 means a leftover.
  for (const auto& e : fs::directory_iterator("/var/lib/vqx-local-dns")) {
    EXPECT_NE(e.path().filename().string().rfind(".vqx-dns-", 0), 0u) << "temporary left: " << e.path();
  }
}

// ---- the route ----------------------------------------------------------

std::string realIp(const std::string& args) {
  core::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", kStandin + "/ip.real " + args};
  auto r = core::run(o);
  return r ? r->out : "";
}

// Asks the kernel directly, in this process's network namespace; index 0 means that no link has
// the name.
bool linkExists() { return ::if_nametoindex("vqxdns") != 0; }

std::string resolvedSetting(const std::string& name) {
  auto t = slurp(kStandin + "/resolved/vqxdns." + name);
  return core::trimSpace(t);
}

std::string digTest(const std::string& name) {
  core::SpawnOptions o;
  o.argv = {"/usr/bin/dig", "+time=2", "+tries=1", "@127.0.0.2", name, "A"};
  auto r = core::run(o);
  return r ? r->out + r->err : r.error().message;
}

TEST_F(LocalDns, RouteStartIsRepeatableAndRouteStopRemovesTheLink) {
  ASSERT_TRUE(routeStart(testing::background()));
  ASSERT_TRUE(routeStart(testing::background())) << "again on the owned link";
  auto addresses = realIp("-o -4 address show dev vqxdns");
  EXPECT_EQ(core::split(core::trimSpace(addresses), '\n').size(), 2u) << addresses;
  EXPECT_NE(addresses.find("192.0.2.53/32"), std::string::npos);
  EXPECT_NE(addresses.find("127.0.0.2/32"), std::string::npos);
  // The comma matters: the flags also list LOWER_UP, which ",UP" does not match.
  EXPECT_NE(realIp("-o link show dev vqxdns").find(",UP"), std::string::npos);
  EXPECT_NE(realIp("-details link show dev vqxdns").find("alias VQX local DNS v1: only .test"), std::string::npos);
  EXPECT_EQ(resolvedSetting("dns"), "127.0.0.2");
  // The tilde makes this a routing domain in systemd-resolved: names under .test go to this link's
  // server, but "test" is not used as a search suffix. With default-route set to no, other names
  // are not sent here by default.
  EXPECT_EQ(resolvedSetting("domain"), "~test");
  EXPECT_EQ(resolvedSetting("default-route"), "no");
  EXPECT_EQ(resolvedSetting("dnsovertls"), "no");
  EXPECT_EQ(resolvedSetting("dnssec"), "no");
  auto owned = ownedLink(testing::background());
  ASSERT_TRUE(owned);
  EXPECT_TRUE(*owned);

  ASSERT_TRUE(routeStop(testing::background()));
  EXPECT_FALSE(linkExists());
  EXPECT_EQ(resolvedSetting("dns"), "") << "settings reverted";
  EXPECT_TRUE(routeStop(testing::background())) << "nothing left to stop";
}

TEST_F(LocalDns, RouteStartRemovesALinkItCreatedWhenALaterStepFails) {
  // The file holds the argument line of the one command that has to fail. The alias is set after
  // the link is created, so this failure leaves a new link to take back.
  put(kStandin + "/fail-ip", "link set dev vqxdns alias VQX local DNS v1: only .test");
  auto alias = routeStart(testing::background());
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().message, "ip failed: RTNETLINK answers: Operation not permitted");
  EXPECT_FALSE(linkExists()) << "the created link is removed";
  // A missing link alone could also mean that it was never created; the logged delete shows that
  // it was created and then removed.
  EXPECT_NE(calls().find("ip link delete dev vqxdns"), std::string::npos);

  // "none" matches no ip command, so ip works again and the failure now comes from a late
  // resolvectl step.
  put(kStandin + "/fail-ip", "none");
  put(kStandin + "/fail-resolvectl", "dnssec vqxdns no");
  auto late = routeStart(testing::background());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "resolvectl failed: Failed to resolve: injected failure");
  EXPECT_FALSE(linkExists());

  // An existing owned link keeps what was applied before the failure.
  fs::remove(kStandin + "/fail-resolvectl");
  ASSERT_TRUE(routeStart(testing::background()));
  put(kStandin + "/fail-resolvectl", "dnssec vqxdns no");
  // The rollback covers a link made by the same call. This one was there before, so it stays
  // although the start fails; deleting it would break a route that already worked.
  EXPECT_FALSE(routeStart(testing::background()));
  EXPECT_TRUE(linkExists());
  EXPECT_EQ(resolvedSetting("domain"), "~test");
}

TEST_F(LocalDns, LeavesAForeignLinkOrRouteAlone) {
  const std::string foreign = "the vqxdns network link belongs to another configuration; left untouched";
  // A veth with our very alias is still not ours: its kind differs.
  ASSERT_EQ(realIp("link add vqxdns type veth peer name other0"), "");
  ASSERT_EQ(realIp("link set dev vqxdns alias 'VQX local DNS v1: only .test'"), "");
  EXPECT_EQ(routeStart(testing::background()).error().message, foreign);
  EXPECT_EQ(routeStop(testing::background()).error().message, foreign);
  EXPECT_EQ(ownedLink(testing::background()).error().message, foreign);
  EXPECT_TRUE(linkExists());
  realIp("link delete dev vqxdns");

  put(kStandin + "/foreign-domains", "Link 9 (other0): ~test\n");
  EXPECT_EQ(routeStart(testing::background()).error().message,
            "another systemd-resolved route already handles .test; disable that local development DNS integration first");
  EXPECT_FALSE(linkExists());
  fs::remove(kStandin + "/foreign-domains");

  fs::remove(kUnitState + "/systemd-resolved.service.active");
  EXPECT_EQ(routeStart(testing::background()).error().message,
            "local DNS requires Linux with active systemd-resolved; no system DNS settings were changed");
  EXPECT_FALSE(linkExists());
}

// ---- install and remove, in-process -----------------------------------

std::string systemctl(const std::vector<std::string>& args) {
  // Returns the trimmed output, so a silent command gives an empty string. If the program cannot
  // be run, the error text is returned and shows up in the failed comparison.
  core::SpawnOptions o;
  o.argv = {"/usr/bin/systemctl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = core::run(o);
  return r ? core::trimSpace(r->out) : r.error().message;
}

std::string unitFile(const char* unit) { return slurp(std::string("/etc/systemd/system/") + unit); }

// The uid of a running unit's main process.
std::string mainUid(const std::string& unit) {
  // The Uid line lists the real, effective, saved and filesystem ids separated by tabs. Cutting
  // "Uid:" and trimming leaves the real one first, so "Uid:\t61234\t61234..." gives "61234".
  // Without a running process there is no status file and the result is empty.
  auto pid = systemctl({"show", unit, "--property=MainPID", "--value"});
  for (const auto& line : core::split(slurp("/proc/" + pid + "/status"), '\n')) {
    if (line.rfind("Uid:", 0) == 0) return core::split(core::trimSpace(line.substr(4)), '\t')[0];
  }
  return "";
}

// Follows the order the lock needs: make the state directory, take the lock, then install. The
// readiness time bounds the wait for the first .test answer; tests where no answer can come pass
// 600ms to keep that wait short.
Status installIn(const Helper& h, std::chrono::milliseconds readiness = 10s) {
  if (!fs::exists("/var/lib/vqx-local-dns")) fs::create_directory("/var/lib/vqx-local-dns");
  return withLock([&] { return install(testing::background(), h.path, h.sha256, readiness); });
}

// Another helper: the same program with bytes appended, so another hash.
Helper secondHelper() {
  // The ELF loader ignores bytes after the end of the program, so this copy still runs while its
  // digest, and with it its path, differs.
  std::string bytes = slurp(kSrv + "/bin/vqx") + "second";
  auto sum = catalog::sha256Hex(bytes);
  std::string path = std::string(kHelperPrefix) + sum;
  if (!fs::exists(path)) put(path, bytes, 0755);
  return {path, sum};
}

TEST_F(LocalDns, InstallsUpgradesAndRemovesTheOwnedUnits) {
  auto h = installHelper();
  ASSERT_TRUE(installIn(h));
  EXPECT_EQ(unitFile("vqx-local-dns.service"), responderUnitText(h.path));
  EXPECT_EQ(unitFile("vqx-local-dns-route.service"), routeUnitText(h.path));
  auto record = readReceipt();
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->helper, h.path);
  EXPECT_EQ(systemctl({"show", "vqx-local-dns.service", "--property=ActiveState", "--value"}), "active");
  EXPECT_EQ(systemctl({"show", "vqx-local-dns-route.service", "--property=UnitFileState", "--value"}), "enabled");
  EXPECT_EQ(mainUid("vqx-local-dns.service"), "61234") << "the responder runs as the unit's dynamic user";
  auto answer = digTest("shop.test");
  // The semicolon straight after rd pins the whole flag list: the answer is authoritative and does
  // not offer recursion, as ra would appear here.
  EXPECT_NE(answer.find("flags: qr aa rd;"), std::string::npos) << answer;
  EXPECT_NE(answer.find("shop.test.\t\t30\tIN\tA\t127.0.0.1"), std::string::npos) << answer;
  EXPECT_TRUE(linkExists());

  // An upgrade to another helper rewrites both units and the record.
  auto next = secondHelper();
  ASSERT_TRUE(installIn(next));
  EXPECT_EQ(unitFile("vqx-local-dns.service"), responderUnitText(next.path));
  EXPECT_EQ(readReceipt()->helper, next.path);
  EXPECT_NE(digTest("a.b.test").find("127.0.0.1"), std::string::npos);

  // Only the recorded helper removes.
  EXPECT_EQ(withLock([&] { return remove(testing::background(), h.path); }).error().message,
            "wrong DNS helper for removal");
  ASSERT_TRUE(withLock([&] { return remove(testing::background(), next.path); }));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/vqx-local-dns.service"));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/vqx-local-dns-route.service"));
  EXPECT_FALSE(fs::exists("/var/lib/vqx-local-dns/ownership.json"));
  EXPECT_FALSE(linkExists()) << "stopping the route unit removed the link";
  // The lock file stays after removal. If it were deleted, a process still holding the old file
  // and one opening a new file of that name could both have a lock.
  EXPECT_TRUE(fs::exists("/var/lib/vqx-local-dns/lock"));
  EXPECT_TRUE(fs::exists(next.path));
  EXPECT_EQ(systemctl({"show", "vqx-local-dns.service", "--property=ActiveState", "--value"}), "inactive");
  EXPECT_TRUE(ensurePortAvailable()) << "the responder stopped";
}

TEST_F(LocalDns, AFreshInstallThatNeverResolvesIsUndone) {
  auto h = installHelper();
  // Just the final readiness query fails. Units, link and record are all in place by then, so the
  // undo has to take back the whole installation.
  put(kStandin + "/fail-resolvectl", "query --type=A vqx-dns-check.test");
  auto r = installIn(h, 600ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "local .test resolution did not become ready: resolvectl failed: Failed to resolve: injected failure");
  EXPECT_FALSE(fs::exists("/etc/systemd/system/vqx-local-dns.service"));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/vqx-local-dns-route.service"));
  EXPECT_FALSE(fs::exists("/var/lib/vqx-local-dns/ownership.json"));
  EXPECT_FALSE(fs::exists(kUnitState + "/vqx-local-dns.service.enabled"));
  EXPECT_FALSE(fs::exists(kUnitState + "/vqx-local-dns-route.service.enabled"));
  EXPECT_FALSE(fs::exists(kUnitState + "/vqx-local-dns-route.service.oneshot")) << "route stopped";
  EXPECT_FALSE(linkExists());
  EXPECT_TRUE(ensurePortAvailable()) << "the responder stopped";
}

TEST_F(LocalDns, AnUpgradeThatNeverResolvesPutsBackWhatWasThere) {
  auto h = installHelper();
  ASSERT_TRUE(installIn(h));
  // The route unit was disabled and stopped by hand before the upgrade.
  ASSERT_EQ(systemctl({"disable", "--now", "vqx-local-dns-route.service"}), "");
  // Kept as raw bytes, so the comparison after the rollback also notices a record that was written
  // again with other contents.
  auto oldRecord = slurp("/var/lib/vqx-local-dns/ownership.json");
  put(kStandin + "/fail-resolvectl", "query --type=A vqx-dns-check.test");
  auto r = installIn(secondHelper(), 600ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("local .test resolution did not become ready: "), std::string::npos);
  EXPECT_EQ(unitFile("vqx-local-dns.service"), responderUnitText(h.path));
  EXPECT_EQ(unitFile("vqx-local-dns-route.service"), routeUnitText(h.path));
  EXPECT_EQ(slurp("/var/lib/vqx-local-dns/ownership.json"), oldRecord);
  EXPECT_EQ(systemctl({"show", "vqx-local-dns.service", "--property=ActiveState", "--value"}), "active");
  EXPECT_EQ(systemctl({"show", "vqx-local-dns.service", "--property=UnitFileState", "--value"}), "enabled");
  EXPECT_EQ(systemctl({"show", "vqx-local-dns-route.service", "--property=ActiveState", "--value"}), "inactive");
  EXPECT_EQ(systemctl({"show", "vqx-local-dns-route.service", "--property=UnitFileState", "--value"}), "disabled");
  EXPECT_EQ(mainUid("vqx-local-dns.service"), "61234");
}

TEST_F(LocalDns, RefusesToInstallOverWhatItDoesNotOwnBeforeChangingAnything) {
  auto h = installHelper();
  // One refusal: arrange sets up the obstacle just before the install, error is the exact message,
  // and upgrade marks cases that need an existing installation.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
    bool upgrade = false;
  };
  // Keeps the port taken after arrange has returned; a descriptor local to the callback would be
  // closed before install looks at the port.
  core::UniqueFd held;
  std::vector<Case> cases = {
      {"resolved inactive", [] { fs::remove(kUnitState + "/systemd-resolved.service.active"); },
       "local DNS requires Linux with active systemd-resolved; no system DNS settings were changed"},
      {"foreign route", [] { put(kStandin + "/foreign-domains", "Link 4 (other0): ~test\n"); },
       "another systemd-resolved route already handles .test; disable that local development DNS integration first"},
      {"foreign link", [] { realIp("link add vqxdns type veth peer name other0"); },
       "the vqxdns network link belongs to another configuration; left untouched"},
      {"an empty unit file", [] { put("/etc/systemd/system/vqx-local-dns.service", ""); },
       "a DNS unit already exists without VQX ownership; left untouched"},
      {"a stray state file",
       [] {
         fs::create_directories("/var/lib/vqx-local-dns");
         put("/var/lib/vqx-local-dns/old.json", "{}");
       },
       "DNS state directory is not empty and has no valid ownership receipt"},
      {"TCP port taken",
       [&] {
         held = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_in sa{AF_INET, htons(53), {htonl(0x7f000002)}, {}};
         ::bind(held.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
         ::listen(held.get(), 1);
       },
       "127.0.0.2:53 is occupied; existing DNS service was left untouched"},
      {"UDP port taken",
       [&] {
         // Bound without listening, as UDP has no listen step. With the TCP case this shows that
         // the port is tried for both protocols.
         held = core::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
         sockaddr_in sa{AF_INET, htons(53), {htonl(0x7f000002)}, {}};
         ::bind(held.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
       },
       "127.0.0.2:53 is occupied; existing DNS service was left untouched"},
      {"a unit activating", [] { put(kUnitState + "/vqx-local-dns-route.service.activating", ""); },
       "wait for the existing VQX DNS service operation to finish", true},
      {"a masked unit", [] { put(kUnitState + "/vqx-local-dns.service.unitfilestate", "masked\n"); },
       "existing VQX DNS enablement is not a managed state; left untouched", true},
      {"a static unit", [] { put(kUnitState + "/vqx-local-dns-route.service.unitfilestate", "static\n"); },
       "existing VQX DNS enablement is not a managed state; left untouched", true},
      {"a changed unit",
       [] { std::ofstream("/etc/systemd/system/vqx-local-dns.service", std::ios::app) << "# mine\n"; },
       "local DNS system unit was changed; left untouched", true},
  };
  // The upgrade cases share one installation; each takes its marker back.
  bool installed = false;
  // The order of the table matters. Fresh cases come first because reset wipes the installation
  // while installed would stay true, and "a changed unit" comes last because its edit is not taken
  // back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.upgrade) reset();
    if (c.upgrade && !installed) {
      ASSERT_TRUE(installIn(h));
      installed = true;
    }
    for (const auto* marker : {"vqx-local-dns-route.service.activating", "vqx-local-dns.service.unitfilestate",
                               "vqx-local-dns-route.service.unitfilestate"}) {
      fs::remove(kUnitState + "/" + marker);
    }
    // Read before arrange runs, so that an upgrade case can show that the refused install left the
    // earlier unit and record as they were.
    auto units = unitFile("vqx-local-dns.service");
    auto record = slurp("/var/lib/vqx-local-dns/ownership.json");
    c.arrange();
    // Both logs are cleared after the arranging and any first installation, so the checks below
    // see just the calls of the refused install.
    fs::remove(kStandin + "/calls");
    fs::remove(kUnitState + "/calls");
    auto r = installIn(h);
    // Frees the port before the assertions, so the next case does not meet it still taken.
    held.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    if (!c.upgrade) {
      // Just the route unit is checked here, because the empty-unit case creates the responder's
      // file itself.
      EXPECT_EQ(fs::exists("/etc/systemd/system/vqx-local-dns-route.service"), false);
      EXPECT_FALSE(fs::exists("/var/lib/vqx-local-dns/ownership.json"));
    } else if (std::string(c.what) != "a changed unit") {
      EXPECT_EQ(unitFile("vqx-local-dns.service"), units);
      EXPECT_EQ(slurp("/var/lib/vqx-local-dns/ownership.json"), record);
    }
    auto made = calls();
    for (const auto* change : {"ip link add", "resolvectl dns", "systemctl"}) {
      EXPECT_EQ(made.find(change), std::string::npos) << made;
    }
    std::string systemctlCalls = slurp(kUnitState + "/calls");
    // The spaces keep these to whole command words in the log. Queries such as show are allowed; a
    // refusal may look at the system but not change it.
    for (const auto* change : {" stop ", " enable ", " daemon-reload"}) {
      EXPECT_EQ(systemctlCalls.find(change), std::string::npos) << systemctlCalls;
    }
  }
}

// ---- end to end: the account's dns command through sudo ---------------

struct Outcome {
  // Stays -1 when the command could not be started at all, with the reason in err, so it cannot be
  // mistaken for an exit code.
  int code = -1;
  std::string out, err;
};

Outcome asAccount(const std::vector<std::string>& argv) {
  auto account = testing::testAccount();
  if (!account) return {-1, "", account.error().message};
  testing::AccountCommand c;
  c.argv = argv;
  auto r = testing::runAsAccount(*account, c);
  if (!r) return {-1, "", r.error().message};
  return {r->status.code, r->out, r->err};
}

Outcome asRoot(const std::vector<std::string>& argv) {
  core::SpawnOptions o;
  o.argv = argv;
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C", "HOME=/root"};
  auto r = core::run(o);
  if (!r) return {-1, "", r.error().message};
  return {r->status.code, r->out, r->err};
}

// NOPASSWD rules for exactly the commands the account's dns command runs
// through sudo, the staging name and the hash matched by wildcards.
void allowSudo() {
  auto account = testing::testAccount();
  ASSERT_TRUE(account);
  std::string who = account->name + " ALL=(root) NOPASSWD: ";
  // The rules follow the order of an enable: copy to a staging name as root, rename with mv -n so
  // that an existing helper is not replaced, then run the installed helper. sudo matches the
  // arguments too, so a change to these commands in the program needs the same change here.
  std::string helper = std::string(kHelperPrefix) + "*";
  put("/etc/sudoers.d/vqx-local-dns-test",
      who + "/usr/bin/install -o root -g root -m 0755 -- /srv/bin/vqx " + helper + ".new-*\n" +
          who + "/usr/bin/mv -n -- " + helper + ".new-* " + helper + "\n" +
          who + helper + " internal-local-dns install\n" + who + helper + " internal-local-dns remove\n",
      0440);
}

nlohmann::json status() {
  auto r = asAccount({kSrv + "/bin/vqx", "dns", "status", "--json"});
  // Parsing without exceptions gives a discarded value for bad JSON, so the expectation below can
  // show what the command printed.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
  return j;
}

TEST_F(LocalDns, TheAccountEnablesAndDisablesLocalDnsThroughSudo) {
  allowSudo();
  auto helper = std::string(kHelperPrefix) + catalog::sha256Hex(slurp(kSrv + "/bin/vqx"));
  // An earlier test may have left this very helper behind. Removing it makes enable go through the
  // copy and rename.
  fs::remove(helper);

  auto enabled = asAccount({kSrv + "/bin/vqx", "dns", "enable"});
  ASSERT_EQ(enabled.code, 0) << enabled.out << enabled.err;
  struct stat st {};
  ASSERT_EQ(::lstat(helper.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(slurp(helper), slurp(kSrv + "/bin/vqx"));
  for (const auto& e : fs::directory_iterator("/usr/local/lib")) {
    EXPECT_EQ(e.path().string().find(".new-"), std::string::npos) << "staging copy left: " << e.path();
  }
  EXPECT_EQ(unitFile("vqx-local-dns.service"), responderUnitText(helper));
  EXPECT_EQ(unitFile("vqx-local-dns-route.service"), routeUnitText(helper));
  EXPECT_EQ(mainUid("vqx-local-dns.service"), "61234");
  auto s = status();
  // Compares the whole object, so an additional key, such as the message shown when nothing is
  // installed, fails the test as well.
  EXPECT_EQ(s, nlohmann::json::parse(R"({"installed":true,"running":true,"routing":true,
                                         "address":"127.0.0.2:53","domain":"~test"})"));
  auto answer = digTest("shop.test");
  EXPECT_NE(answer.find("flags: qr aa rd;"), std::string::npos) << answer;
  EXPECT_NE(answer.find("shop.test.\t\t30\tIN\tA\t127.0.0.1"), std::string::npos) << answer;

  // The same executable again: nothing copied, the units upgraded in place.
  auto again = asAccount({kSrv + "/bin/vqx", "dns", "enable"});
  ASSERT_EQ(again.code, 0) << again.err;
  struct stat after {};
  ASSERT_EQ(::lstat(helper.c_str(), &after), 0);
  // The same inode number shows that the helper file was not replaced.
  EXPECT_EQ(after.st_ino, st.st_ino);
  EXPECT_EQ(status()["running"], true);

  // What only the helper decides, run as root by hand.
  auto second = secondHelper();
  // The bytes are right but the path is not the one named after their digest under /usr/local/lib,
  // and that is enough for the helper to refuse.
  auto foreign = asRoot({kSrv + "/bin/vqx", "internal-local-dns", "install"});
  EXPECT_EQ(foreign.code, 78);
  EXPECT_EQ(foreign.err, "vqx local DNS: DNS helper must run from its immutable root-owned installation\n");
  // The second helper is correctly named and root-owned, yet the record names the first, so
  // remove, serve and route-start each refuse it.
  EXPECT_EQ(asRoot({second.path, "internal-local-dns", "remove"}).err, "vqx local DNS: wrong DNS helper for removal\n");
  EXPECT_EQ(asRoot({second.path, "internal-local-dns", "serve"}).err, "vqx local DNS: DNS helper receipt mismatch\n");
  EXPECT_EQ(asRoot({second.path, "internal-local-dns", "route-start"}).err,
            "vqx local DNS: DNS route helper receipt mismatch\n");
  // Mode 0755 lets the account start the helper directly, so the helper has to check for root
  // itself.
  EXPECT_EQ(asAccount({helper, "internal-local-dns", "install"}).err,
            "vqx local DNS: the local DNS system helper requires root\n");
  {
    // The test takes the lock through its own descriptor, standing in for another running
    // operation. The block limits how long it is held, so that the later disable can lock again.
    auto lock = core::openFile("/var/lib/vqx-local-dns/lock", O_RDWR);
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock->get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(asRoot({helper, "internal-local-dns", "install"}).err,
              "vqx local DNS: another local DNS operation is running\n");
  }
  EXPECT_EQ(asRoot({helper, "internal-local-dns", "other"}).err, "vqx local DNS: unknown local DNS helper action\n");
  auto asRootCommand = asRoot({kSrv + "/bin/vqx", "dns", "enable"});
  EXPECT_EQ(asRootCommand.err,
            "vqx: run vqx dns enable as your normal Linux account; sudo is requested for its system integration\n");

  auto disabled = asAccount({kSrv + "/bin/vqx", "dns", "disable"});
  ASSERT_EQ(disabled.code, 0) << disabled.err;
  EXPECT_FALSE(fs::exists("/etc/systemd/system/vqx-local-dns.service"));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/vqx-local-dns-route.service"));
  EXPECT_FALSE(fs::exists("/var/lib/vqx-local-dns/ownership.json"));
  EXPECT_FALSE(linkExists());
  EXPECT_TRUE(fs::exists(helper));
  EXPECT_TRUE(fs::exists("/var/lib/vqx-local-dns/lock"));
  EXPECT_EQ(status(), nlohmann::json::parse(R"({"installed":false,"running":false,"routing":false,
      "address":"127.0.0.2:53","domain":"~test","message":"Local DNS is not installed."})"));
  auto none = asAccount({kSrv + "/bin/vqx", "dns", "disable"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "vqx: lstat /var/lib/vqx-local-dns/ownership.json: no such file or directory\n");

  // Without an active systemd-resolved nothing is asked of sudo.
  fs::remove(kUnitState + "/systemd-resolved.service.active");
  auto inactive = asAccount({kSrv + "/bin/vqx", "dns", "enable"});
  EXPECT_EQ(inactive.err,
            "vqx: local DNS requires Linux with active systemd-resolved; no system DNS settings were changed\n");
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // A value outside 07777, so a path that cannot be examined matches no expected mode.
  if (::lstat(path.c_str(), &st) != 0) return 01000000;
  return st.st_mode & 07777;
}

// sudo hands the account's umask on (with 022 added): whatever it is, what
// the helper makes gets its own mode and the responder, a dynamic user,
// reads the record. A state directory an earlier helper left unreadable is
// named by status and repaired by the next enable, unless it holds what the
// helper did not write.
TEST_F(LocalDns, EnablesWhateverTheAccountsUmaskAndRepairsItsStateDirectory) {
  const std::string vqx = kSrv + "/bin/vqx";
  const std::string state = "/var/lib/vqx-local-dns";
  auto withMask = [&](const std::string& mask, const std::string& action) {
    // The vqx path is the argument after the script and so becomes $0, which needs no further
    // quoting. exec replaces the shell, so the exit code is that of vqx.
    return asAccount({"/bin/sh", "-c", "umask " + mask + "; exec \"$0\" dns " + action, vqx});
  };
  // 0077 would leave a new directory at 0700, which the responder's account cannot enter. 0777
  // removes every permission bit, so a mode passed at creation has no effect and has to be set
  // afterwards.
  for (const std::string mask : {"0077", "0777"}) {
    SCOPED_TRACE(mask);
    reset();
    // Has to follow reset, which empties /etc/sudoers.d.
    allowSudo();
    auto enabled = withMask(mask, "enable");
    ASSERT_EQ(enabled.code, 0) << enabled.out << enabled.err;
    EXPECT_EQ(modeOf(state), 0755u);
    EXPECT_EQ(modeOf(state + "/ownership.json"), 0644u);
    EXPECT_EQ(modeOf(state + "/lock"), 0600u);
    EXPECT_EQ(modeOf("/etc/systemd/system/vqx-local-dns.service"), 0644u);
    EXPECT_EQ(modeOf("/etc/systemd/system/vqx-local-dns-route.service"), 0644u);
    EXPECT_EQ(status()["running"], true);
    EXPECT_NE(digTest("shop.test").find("127.0.0.1"), std::string::npos);
    auto disabled = withMask(mask, "disable");
    EXPECT_EQ(disabled.code, 0) << disabled.err;
    EXPECT_EQ(status()["installed"], false);
  }

  // Left 0700, its lock 0000, by a helper that ran under the account's umask.
  reset();
  allowSudo();
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ::chmod(state.c_str(), 0700);
  put(state + "/lock", "", 0000);
  // The account cannot look into a root-owned 0700 directory, so it cannot tell whether a record
  // exists. Status therefore fails and names the directory instead of reporting that nothing is
  // installed.
  auto broken = asAccount({vqx, "dns", "status"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err, "vqx: " + state + " cannot be read by this account; run vqx dns enable to repair it\n");
  auto repaired = asAccount({vqx, "dns", "enable"});
  ASSERT_EQ(repaired.code, 0) << repaired.out << repaired.err;
  EXPECT_EQ(modeOf(state), 0755u);
  EXPECT_EQ(modeOf(state + "/lock"), 0600u);
  EXPECT_EQ(status()["running"], true);
  ASSERT_EQ(asAccount({vqx, "dns", "disable"}).code, 0);

  // Holding a file the helper did not write, it is left as it is.
  reset();
  allowSudo();
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ::chmod(state.c_str(), 0700);
  // One unknown file turns the repair into a refusal. The directory's mode is checked afterwards,
  // because widening 0700 to 0755 before refusing would already have exposed it to other accounts.
  put(state + "/notes", "mine", 0600);
  auto refused = asAccount({vqx, "dns", "enable"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find(state + " holds \"notes\", which VQX did not write"), std::string::npos) << refused.err;
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(slurp(state + "/notes"), "mine");
  EXPECT_FALSE(fs::exists("/etc/systemd/system/vqx-local-dns.service"));
}

// The responder's whole life under strace: the sandbox of its unit allows
// only AF_INET sockets, no memory both writable and executable, and no
// writes, none of which the stand-in manager enforces.
TEST_F(LocalDns, TheServePathStaysInsideTheResponderSandbox) {
  auto h = installHelper();
  ASSERT_TRUE(installIn(h));
  ASSERT_EQ(systemctl({"stop", "vqx-local-dns.service"}), "");
  std::string trace = kSrv + "/trees/serve.strace";
  core::SpawnOptions o;
  // With -f and an output file, strace starts each line with the process id. The code below
  // depends on that, both to find the responder and for the space in front of the call names.
  o.argv = {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e",
            "trace=socket,socketpair,mmap,mprotect,pkey_mprotect,open,openat,openat2,creat,mkdir,unlink,rename",
            h.path, "internal-local-dns", "serve"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto pid = core::spawn(o);
  ASSERT_TRUE(pid) << pid.error().message;
  // Waiting for an answer means that the sockets are open and the trace has content before it is
  // read.
  EXPECT_TRUE(testing::waitUntil([] { return digTest("shop.test").find("127.0.0.1") != std::string::npos; }));
  // The traced responder is the first process in the trace.
  auto text = slurp(trace);
  // Takes the digits at the start of the first line. An empty trace gives 0, and the check below
  // stops the test there, because kill with 0 would signal the test's whole process group.
  pid_t responder = std::atoi(text.c_str());
  ASSERT_GT(responder, 1) << text;
  ::kill(responder, SIGTERM);
  // This waits for strace, which ends with the exit status of the program it traced. The signal
  // went to the responder itself, so its shutdown is traced as well.
  auto ended = core::waitChild(*pid);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << "the responder ends cleanly on SIGTERM";
  // Read again, since the first read stopped before the shutdown and the rules apply to the whole
  // life of the process.
  text = slurp(trace);
  int sockets = 0;
  for (const auto& line : core::split(text, '\n')) {
    if (line.find(" socket(") != std::string::npos) {
      sockets++;
      EXPECT_NE(line.find("socket(AF_INET,"), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("socketpair("), std::string::npos) << line;
    // Looks at both protections within one call, such as an mmap with
    // PROT_READ|PROT_WRITE|PROT_EXEC.
    bool writable = line.find("PROT_WRITE") != std::string::npos;
    EXPECT_FALSE(writable && line.find("PROT_EXEC") != std::string::npos) << line;
    // " open" also covers openat and openat2. The write flags count just on these lines.
    bool opens = line.find(" open") != std::string::npos || line.find(" creat(") != std::string::npos;
    for (const auto* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"}) {
      EXPECT_FALSE(opens && line.find(flag) != std::string::npos) << line;
    }
    for (const auto* call : {" mkdir(", " unlink(", " rename("}) EXPECT_EQ(line.find(call), std::string::npos) << line;
  }
  EXPECT_EQ(sockets, 2) << "one UDP and one TCP socket\n" << text;
}

}  // namespace
}  // namespace vqx::localdns
