// The command line as a user meets it: help, version, worker modes, option
// errors, the data root and the runtime listing, through the built vqx run as
// the unprivileged test account.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "tests/support/tempdir.h"
#include "tests/support/vqx_run.h"

namespace vqx::testing {
namespace {

// Appends a case's NAME=value strings to its own copy of the base environment, so the settings of
// one run do not reach the next.
std::vector<std::string> withEnv(std::vector<std::string> extra) {
  auto env = baseEnvironment();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Every path below dir with its mode and size, to prove nothing changed.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives an empty map, just like one without entries. Callers
  // that expect an empty result pass a directory they know to exist.
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    auto path = dir + "/" + n;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // The modification time is part of the entry as well, down to the nanosecond, so a file
    // rewritten with the same content and length still shows up. Because of lstat a symbolic link
    // is described itself, not its target, and a FIFO is never opened.
    out[path] = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // A link to a directory is not followed, since lstat reports it as a link. The keys are full
    // paths, so entries from different levels cannot collide in the merge.
    if (S_ISDIR(st.st_mode)) out.merge(snapshot(path));
  }
  ::closedir(d);
  return out;
}

// With lstat a dangling symbolic link also counts as existing, so nothing left at the path is
// missed.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(Help, PrintsTheCommandFormsInOrder) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"help"}, {"--help"}}) {
    auto r = runVqx(args, withEnv({}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("VQX for Linux\n\n  vqx setup")) << r.out.substr(0, 80);
    // The test build is not production-qualified.
    EXPECT_TRUE(r.out.ends_with("\nThis is a development build, not a qualified production release.\n"));
    std::size_t at = 0;
    for (std::string form :
         {"vqx doctor", "vqx daemon start|run|stop|restart|status", "vqx daemon unit", "vqx startup enable",
          "vqx self-update [--check]", "vqx catalog [KIND]", "vqx runtime install php VERSION", "vqx runtimes",
          "vqx php install", "vqx php isolate VERSION", "vqx php unisolate", "vqx debug", "vqx coverage",
          "vqx capture", "vqx mail", "vqx which php|php-fpm", "vqx service add KIND", "vqx update [--check] [--yes]",
          "vqx bunx", "vqx node|npm|npx", "vqx composer", "vqx php extensions", "vqx php settings", "vqx web",
          "vqx site add DOMAIN /absolute/root", "vqx sites", "vqx park", "vqx dns enable|disable|status",
          "vqx site info", "vqx site create", "vqx share", "vqx service detect", "vqx service import",
          "vqx services", "vqx service start", "vqx service restore", "vqx backup key", "vqx backup recover",
          "vqx service update-check", "vqx service rollback SERVICE --yes", "vqx service remove",
          "vqx legacy inspect", "vqx mcp config", "vqx mcp serve [--allow-writes]", "vqx dashboard [--port 7431]",
          "vqx task list DOMAIN", "vqx task start", "vqx tinker DOMAIN", "--json", "rustfs", "VQX_HOME"}) {
      // The search starts after the previous match, which is what enforces the order: a form
      // printed too early is not found from here.
      auto found = r.out.find(form, at);
      // This must stop the case. Adding the length to npos would wrap around, for a form of 10
      // characters to 9, and the next search would start near the top again.
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << form;
      at = found + form.size();
    }
  }
}

// The option --json is accepted by ordinary commands, yet --version and --help refuse it like any
// other extra argument.
TEST(Help, AndVersionRefuseFurtherArguments) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--version"}, 0, "VQX 0.7.0 linux amd64\n", ""},
      {{"--version", "--json"}, 1, "", "vqx: --version does not accept additional arguments\n"},
      {{"help", "doctor"}, 1, "", "vqx: help does not accept additional arguments\n"},
      {{"--help", "--json"}, 1, "", "vqx: help does not accept additional arguments\n"},
  };
  for (const auto& c : cases) {
    auto r = runVqx(c.args, withEnv({}));
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// Most modes are tried with one argument too few and one too many. Sharing, for example, is
// refused with one and with three; the next case passes two and gets past this check.
TEST(WorkerModes, WrongArgumentCountsExit78WithTheirLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"internal-local-dns"}, "vqx: invalid local DNS invocation\n"},
      {{"internal-local-dns", "serve", "extra"}, "vqx: invalid local DNS invocation\n"},
      {{"internal-sharing", "/root"}, "vqx: invalid sharing invocation\n"},
      {{"internal-sharing", "/root", "id", "extra"}, "vqx: invalid sharing invocation\n"},
      {{"internal-project-task", "/root"}, "vqx: invalid project task invocation\n"},
      {{"internal-site-worker", "/root", "revision"}, "vqx: invalid internal worker invocation\n"},
      {{"internal-site-worker", "/root", "revision", "worker", "extra"}, "vqx: invalid internal worker invocation\n"},
  };
  for (const auto& c : cases) {
    // An environment pointing at a data root proves the modes never use it.
    auto r = runVqx(c.args, withEnv({"VQX_HOME=" + dir.sub("root")}), dir.path());
    EXPECT_EQ(r.code, 78) << c.line;
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
  }
  // Looked at once after all the runs: a data root made by any of them would still be here.
  EXPECT_TRUE(snapshot(dir.path()).empty());
}

// The argument counts are right this time, so the errors come from the work of each mode. Only the
// prefix is fixed, as the rest of the message depends on what failed.
TEST(WorkerModes, FailuresCarryTheModePrefixAndExit78) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {{"internal-local-dns", "no-such-action"}, "vqx local DNS: "},
      {{"internal-sharing", dir.sub("root"), "0123"}, "vqx sharing: "},
      {{"internal-project-task", dir.sub("root"), "0123"}, "vqx task: "},
      {{"internal-site-worker", dir.sub("root"), "r1", "w1"}, "vqx worker: "},
  };
  for (const auto& c : cases) {
    auto r = runVqx(c.args, withEnv({}), dir.path());
    EXPECT_EQ(r.code, 78) << c.prefix;
    EXPECT_TRUE(r.err.starts_with(c.prefix)) << r.err;
    // Exactly one line break means the failure is reported as a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Errors found before the data root is resolved leave it uncreated.
TEST(Options, ErrorsLeaveTheDataRootAlone) {
  TempDir dir;
  auto root = dir.sub("root");
  // The position of an option decides the text: --bogus after setup gets the message of setup,
  // before it the general one. A value of blanks counts as missing, and -h is taken for a command,
  // not an option.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"runtimes", "--json", "--json"}, "vqx: duplicate option --json\n"},
      {{"--json", "runtimes", "--json"}, "vqx: duplicate option --json\n"},
      {{"runtimes", "--bogus"}, "vqx: unknown option --bogus\n"},
      {{"runtimes", "--json=yes"}, "vqx: unknown option --json=yes\n"},
      {{"setup", "--bogus"}, "vqx: unsupported setup option; use vqx --help\n"},
      {{"--bogus", "setup"}, "vqx: unknown option --bogus\n"},
      {{"service", "add", "redis", "--name"}, "vqx: missing value for --name\n"},
      {{"service", "add", "redis", "--name", "  "}, "vqx: missing value for --name\n"},
      {{"--json"}, "vqx: missing command\n"},
      {{"-h"}, "vqx: unknown command; run vqx --help\n"},
  };
  for (const auto& c : cases) {
    auto r = runVqx(c.args, withEnv({"VQX_HOME=" + root}), dir.path());
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // All rows share this path, so it has to be absent after each of them.
    EXPECT_FALSE(exists(root)) << c.err;
  }
}

TEST(DataRoot, RelativeVqxHomeIsRefusedEvenWithXdgDataHome) {
  TempDir dir;
  auto r = runVqx({"runtimes"}, withEnv({"VQX_HOME=relative/root", "XDG_DATA_HOME=" + dir.sub("data")}), dir.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vqx: VQX_HOME must be an absolute path\n");
  // A fallback to the valid XDG directory would have left it here.
  EXPECT_TRUE(snapshot(dir.path()).empty());
}

TEST(DataRoot, IsPreparedPrivateFromTheEnvironment) {
  TempDir dir;
  // XDG_DATA_HOME when VQX_HOME is empty; two missing levels are created.
  auto r = runVqx({"runtimes"}, withEnv({"VQX_HOME=", "XDG_DATA_HOME=" + dir.sub("data/share")}), dir.path(),
                  std::chrono::seconds(30));
  ASSERT_EQ(r.code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("data/share/vqx-server").c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so the
  // comparison would also catch one of those.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(dir.sub("data/share").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Listing created no state file.
  EXPECT_FALSE(exists(dir.sub("data/share/vqx-server/workspace.json")));
}

TEST(DataRoot, UpdateCheckNeverCreatesIt) {
  TempDir dir;
  auto root = dir.sub("root");
  // The outcome of the check itself is left open and its message is printed only on failure; what
  // counts is that the root stays absent. The second run shows that the rule on absolute paths
  // holds for this command too.
  auto r = runVqx({"update", "--check"}, withEnv({"VQX_HOME=" + root}), dir.path());
  EXPECT_FALSE(exists(root)) << r.err;
  r = runVqx({"update", "--check"}, withEnv({"VQX_HOME=relative"}), dir.path());
  EXPECT_EQ(r.err, "vqx: VQX_HOME must be an absolute path\n");
}

TEST(DataRoot, ToolInvocationsAreNotParsedButArePrepared) {
  TempDir dir;
  auto root = dir.sub("root");
  // Duplicate and unknown options mean nothing to a tool.
  auto r = runVqx({"php", "--json", "--json", "-v"}, withEnv({"VQX_HOME=" + root}), dir.path());
  // No runtime is registered in this fresh root, so the exit code is not examined, just that the
  // message does not complain about an option.
  EXPECT_EQ(r.err.find("option"), std::string::npos) << r.err;
  // Unlike the option errors above, this run gets as far as preparing the data root.
  EXPECT_TRUE(exists(root));
  r = runVqx({"node", "script.js", "--bogus"}, withEnv({"VQX_HOME=" + root}), dir.path());
  EXPECT_EQ(r.err.find("option"), std::string::npos) << r.err;
}

TEST(DataRoot, ARootOpenToTheGroupIsRefusedUnchanged) {
  TempDir dir;
  auto root = dir.sub("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  // The mode given to mkdir is reduced by the umask; with 022, a request for 0770 would end as
  // 0750. The separate chmod sets the group bits exactly.
  ASSERT_EQ(::chmod(root.c_str(), 0770), 0);
  auto r = runVqx({"runtimes"}, withEnv({"VQX_HOME=" + root}), dir.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vqx: VQX data directory must be private: chmod 700 the directory\n");
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The mode is reported but not repaired, and nothing is written inside.
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_TRUE(snapshot(root).empty());
}

TEST(Runtimes, ListsTheHandWrittenState) {
  TempDir dir;
  auto root = dir.sub("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  // The file has a member vqx does not know and a default for node that names no registered
  // runtime. Neither stops the listing.
  writeFile(root + "/workspace.json", R"({"schemaVersion": 1, "futureMember": true,
    "runtimes": [{"id": "php-8.3.4", "kind": "php", "version": "8.3.4", "compatibilityLine": "8.3"},
                 {"id": "bun-1.1.8", "kind": "bun", "version": "1.1.8", "compatibilityLine": "1"}],
    "defaults": {"php": "php-8.3.4", "bun": "bun-1.1.8", "node": "node-gone"},
    "services": []})");
  // The defaults come out sorted by name, the runtimes in the order of the file: php stays before
  // bun although the defaults begin with bun.
  const std::string want = R"({
  "defaults": {
    "bun": "bun-1.1.8",
    "node": "node-gone",
    "php": "php-8.3.4"
  },
  "installed": [
    {
      "id": "php-8.3.4",
      "kind": "php",
      "version": "8.3.4",
      "compatibilityLine": "8.3"
    },
    {
      "id": "bun-1.1.8",
      "kind": "bun",
      "version": "1.1.8",
      "compatibilityLine": "1"
    }
  ]
}
)";
  auto before = snapshot(root);
  // Both commands print the same bytes with and without --json, wherever the option stands.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"runtimes"}, {"runtimes", "--json"}, {"php", "list"}, {"--json", "php", "list"}}) {
    auto r = runVqx(args, withEnv({"VQX_HOME=" + root}), dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want) << args[0];
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(snapshot(root), before);
}

// A broken state file stops the listing with its exact error and stays as it
// was; a FIFO in its place must not make vqx wait.
TEST(Runtimes, RefusesBadStateFilesUnchanged) {
  // Each make function builds one bad state in an empty root. The oversized file is "{}" followed
  // by 4 MiB of blanks, which is still valid JSON, so its size alone causes the refusal.
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> make;
    std::string err;
  } cases[] = {
      {"symlink",
       [](const std::string& root) {
         // The target would be a readable state file; it is the link that is refused.
         writeFile(root + "/real.json", "{}");
         ASSERT_EQ(::symlink((root + "/real.json").c_str(), (root + "/workspace.json").c_str()), 0);
       },
       "vqx: open {root}/workspace.json: too many levels of symbolic links\n"},
      {"fifo", [](const std::string& root) { ASSERT_EQ(::mkfifo((root + "/workspace.json").c_str(), 0600), 0); },
       "vqx: invalid or oversized state file\n"},
      {"oversized",
       [](const std::string& root) { writeFile(root + "/workspace.json", "{}" + std::string(4 << 20, ' ')); },
       "vqx: invalid or oversized state file\n"},
      {"two values", [](const std::string& root) { writeFile(root + "/workspace.json", "{}\n{}\n"); },
       "vqx: trailing state data\n"},
      {"readable by the group", [](const std::string& root) { writeFile(root + "/workspace.json", "{}", 0640); },
       "vqx: state file is not private to this user\n"},
      {"schema 2",
       [](const std::string& root) { writeFile(root + "/workspace.json", R"({"schemaVersion": 2})"); },
       "vqx: unsupported workspace schema\n"},
      {"runtime line twice",
       [](const std::string& root) {
         writeFile(root + "/workspace.json", R"({"runtimes": [
           {"id": "a", "kind": "php", "version": "8.3.1", "compatibilityLine": "8.3"},
           {"id": "b", "kind": "php", "version": "8.3.2", "compatibilityLine": "8.3"}]})");
       },
       "vqx: invalid runtime registration\n"},
  };
  for (const auto& c : cases) {
    // A new directory for each row, because all of them put something different at the same path.
    TempDir dir;
    auto root = dir.sub("root");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    c.make(root);
    auto before = snapshot(root);
    // Opening a FIFO for reading normally blocks until a writer appears, and here none does. The
    // limit of ten seconds turns such a wait into a failed check instead of a hanging test.
    auto r = runVqx({"runtimes"}, withEnv({"VQX_HOME=" + root}), dir.path(), std::chrono::seconds(10));
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.code, 1) << c.name;
    auto want = c.err;
    // The root is known only at run time, so the table holds a placeholder of 6 characters that is
    // replaced here. Messages without it stay as they are.
    if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, root);
    EXPECT_EQ(r.err, want) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(snapshot(root), before) << c.name;
  }
}

}  // namespace
}  // namespace vqx::testing
