// Self-update end to end: the built vqx, run as the test account from its own
// copy in a bin directory laid out as ~/.local/bin is, checks and installs a
// release from the stand-in download server on the build's download port in
// a private network namespace. Feeds are signed with the build's test key.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "tests/support/account.h"
#include "tests/support/archive.h"
#include "tests/support/netns.h"
#include "tests/support/signing.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "vqx/build_info.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Falls back to the current directory when VQX_BUILD_DIR is unset, so a run by hand has to start
// in the build directory.
std::string buildDir() {
  const char* d = std::getenv("VQX_BUILD_DIR");
  return d ? d : ".";
}

std::string port() {
  std::string origin = build::kDownloadOrigin;
  return origin.substr(origin.rfind(':') + 1);
}

// The stand-in server in the namespace, serving the given files.
class Origin {
 public:
  Origin(const NetworkNamespace& ns, const std::string& dir, const std::vector<std::string>& files) {
    const std::string originFile = dir + "/origin";
    // The file's existence is the readiness signal below, so one left by an earlier server in the
    // same directory would make this one look ready at once.
    fs::remove(originFile);
    fs::create_directories(dir + "/empty");
    // The namespace's own command comes first and the server's is appended to it, so the server
    // starts inside the namespace where vqx will look for it.
    std::vector<std::string> argv = ns.enter();
    argv.insert(argv.end(), {buildDir() + "/tests/support/vqx_download_server", "--root", dir + "/empty", "--port",
                             port(), "--origin-file", originFile});
    for (const auto& f : files) argv.insert(argv.end(), {"--file", f});
    auto pid = core::spawn({.argv = argv, .out = core::Stdio::inherit(), .err = core::Stdio::inherit()});
    // A failed spawn leaves -1, which skips the 30 s wait and keeps ready_ false.
    pid_ = pid ? *pid : -1;
    ready_ = pid_ > 0 && waitUntil([&] { return fs::exists(originFile); }, 30s);
  }
  ~Origin() {
    // Needed because kill(-1) would signal every process that root may signal. After a real start,
    // waitpid reaps the child, so the port is released before the destructor returns.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// GoogleTest builds a new fixture for each test, so none sees another's executable or files.
// Members initialise in declaration order, and exe_ needs bin_, which needs dir_, which needs
// account_; keep that order.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u);
    auto signer = Signer::configured();
    // Without the test key no feed can be signed that this build would accept, so the test is
    // skipped before anything is laid out.
    if (!signer) GTEST_SKIP() << "this build has a real signing key";
    signer_.emplace(std::move(*signer));
    makeAccountDir(account_, bin_, 0755);
    writeAccountFile(account_, exe_, readFile(vqxBinary()), 0755);
    // Kept as a member so that a test can alter the bytes before it calls serve().
    program_ = readFile(buildDir() + "/tests/support/vqx_release_standin");
  }

  // Serves a feed of version (with the stand-in as its amd64 executable).
  std::unique_ptr<Origin> serve(const std::string& version) {
    const std::string top = "vqx-" + version + "-linux-amd64";
    std::string archive = gzip(TarBuilder().dir(top + "/").file(top + "/vqx", program_, 0755).end().bytes());
    // Path, hash and size all come from the bytes given, so even an archive with a damaged program
    // inside matches its own entry.
    auto entry = [&](const std::string& arch, const std::string& bytes) {
      std::string sha = catalog::sha256Hex(bytes);
      return nlohmann::json{
          {"arch", arch},
          {"version", version},
          {"archive",
           {{"path", fmt::format("releases/linux-cli/{}/{}/{}/vqx-{}-linux-{}.tar.gz", version, arch, sha, version, arch)},
            {"sha256", sha},
            {"size", bytes.size()}}}};
    };
    auto amd64 = entry("amd64", archive);
    // The feed is dated an hour back and expires in 7 * 86400 = 604800 seconds, so the present
    // falls well inside its validity.
    std::time_t now = std::time(nullptr);
    nlohmann::json payload = {{"schemaVersion", 1},
                              {"platform", "linux-cli"},
                              {"version", version},
                              {"generatedAt", core::formatUTC(now - 3600)},
                              {"expiresAt", core::formatUTC(now + 7 * 86400)},
                              {"productionQualified", true},
                              {"packages", {amd64, entry("arm64", "arm64 archive")}}};
    writeFile(files_.sub("feed.json"), signer_->envelope(payload.dump()), 0644);
    writeFile(files_.sub("archive.tar.gz"), archive, 0644);
    // Each string pairs a URL path with a local file. The arm64 archive is listed in the feed but
    // not served.
    auto origin = std::make_unique<Origin>(
        ns_, files_.path(),
        std::vector<std::string>{"linux/v1/cli-stable.json=" + files_.sub("feed.json"),
                                 amd64["archive"]["path"].get<std::string>() + "=" + files_.sub("archive.tar.gz")});
    // Not an ASSERT, which cannot be used in a function that returns a value. The caller must hold
    // the returned pointer, since dropping it stops the server.
    EXPECT_TRUE(origin->ready());
    return origin;
  }

  core::RunResult vqx(const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runAsAccount(account_, {.argv = argv, .env = {"VQX_HOME=" + dir_.sub("root")}, .netns = ns_.name()});
    // Checks only that the command could be run; a non-zero exit still gives a result, which the
    // tests judge by status.
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : core::RunResult{};
  }

  core::Account account_ = testAccount().value();
  AccountDir dir_{account_};
  std::string bin_ = dir_.sub("bin");
  std::string exe_ = bin_ + "/vqx";
  TempDir files_;
  NetworkNamespace ns_{"selfupdate"};
  std::optional<Signer> signer_;
  std::string program_;
};

TEST_F(SelfUpdate, CurrentReleaseLeavesTheExecutableAlone) {
  auto origin = serve("0.7.0");
  auto check = vqx({"self-update", "--check"});
  EXPECT_EQ(check.out, "{\n  \"version\": \"0.7.0\",\n  \"architecture\": \"amd64\",\n  \"updateAvailable\": false\n}\n")
      << check.err;
  auto update = vqx({"self-update"});
  EXPECT_EQ(update.out, "VQX is up to date.\n") << update.err;
  EXPECT_TRUE(update.status.success());
  // An update that finds nothing newer leaves no lock file, while a completed one does, as the
  // next test shows.
  EXPECT_FALSE(fs::exists(exe_ + ".update.lock"));
  EXPECT_EQ(readFile(exe_), readFile(vqxBinary()));
}

TEST_F(SelfUpdate, NewerReleaseReplacesTheAccountsCopy) {
  auto origin = serve("0.7.1");
  const std::string shown = "{\n  \"version\": \"0.7.1\",\n  \"architecture\": \"amd64\",\n  \"updateAvailable\": true\n}\n";
  EXPECT_EQ(vqx({"self-update", "--check"}).out, shown);
  EXPECT_EQ(vqx({"self-update", "--check", "--json"}).out, shown);

  // A copy the account does not own is refused before anything is fetched.
  ASSERT_EQ(::chown(exe_.c_str(), 0, 0), 0);
  auto refused = vqx({"self-update"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.err,
            "vqx: VQX must be a regular executable owned by this account; install it in ~/.local/bin before using "
            "self-update\n");
  // Ownership goes back to the account, or the update below would be refused in the same way.
  ASSERT_EQ(::chown(exe_.c_str(), std::stoi(account_.uid), std::stoi(account_.gid)), 0);

  auto update = vqx({"self-update"});
  EXPECT_EQ(update.out,
            "VQX CLI updated to 0.7.1. Running services were left uninterrupted. Run vqx daemon restart when you are "
            "ready to apply the new manager.\n")
      << update.err;
  EXPECT_EQ(readFile(exe_), program_);
  auto ran = vqx({});
  EXPECT_EQ(ran.out, "vqx release stand-in " + exe_ + "\n");
  struct stat st {};
  // lstat does not follow a symbolic link, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat((exe_ + ".update.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A signed release whose executable was cut short is refused before the
// rename; what killed updates left beside the executable is gone after it.
TEST_F(SelfUpdate, TruncatedReleaseIsRefusedAndKilledUpdatesLeftoversGo) {
  writeAccountFile(account_, bin_ + "/.vqx-update-0123456789abcdef", program_.substr(0, 4096), 0755);
  // Cut to 65536 bytes before serve(), so the archive is hashed and signed with the short program
  // and the fault shows only when it is run.
  program_ = program_.substr(0, 64 << 10);
  auto origin = serve("0.7.1");
  auto update = vqx({"self-update"});
  EXPECT_EQ(update.status.code, 1);
  // Only the start is compared, as the reason in the parentheses is left open.
  const std::string want = "vqx: the new VQX executable does not run as release 0.7.1 (";
  EXPECT_EQ(update.err.substr(0, want.size()), want) << update.err;
  EXPECT_EQ(update.out, "");
  EXPECT_EQ(readFile(exe_), readFile(vqxBinary()));
  std::vector<std::string> left;
  // Covers both the leftover planted above and the file of the refused update itself.
  for (const auto& e : fs::directory_iterator(bin_)) {
    if (core::hasPrefix(e.path().filename().string(), ".vqx-update-")) left.push_back(e.path());
  }
  // The message is evaluated only on failure, when left has at least one element.
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(vqx({"--version"}).out, std::string("VQX ") + build::kVersion + " linux amd64\n");
}

}  // namespace
}  // namespace vqx::testing
