// vqx composer end to end: the built vqx, run as the test account, fetches
// Composer over HTTPS from the test build's Composer origin, where this test
// serves a small PHAR built with the kit's PHP, and runs it with that PHP.
// The stand-in's certificate is trusted only through the system authority
// bundle bound over the machine's in the tested program's private mount
// namespace, so the product's own trust path is the one exercised. Root only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "tests/support/account.h"
#include "tests/support/download_server.h"
#include "tests/support/tempdir.h"

namespace vqx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

// The stand-in's PHAR: prints what it was started with as JSON.
constexpr const char* kBuildPhar = R"php(<?php
$phar = new Phar($argv[1]);
$phar->addFromString('main.php', '<?php echo json_encode(["argv" => array_slice($argv, 1), "php" => PHP_VERSION, "phar" => Phar::running(false), "env" => getenv()]), "\n";');
$phar->setStub('<?php Phar::mapPhar("composer.phar"); require "phar://composer.phar/main.php"; __HALT_COMPILER();');
)php";

class ComposerCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto account = testAccount();
    ASSERT_TRUE(account) << account.error().message;
    account_ = new core::Account(*account);
    dir_ = new AccountDir(*account_);
    vqx_ = dir_->sub("vqx");
    fs::copy_file(vqxBinary(), vqx_);
    ASSERT_EQ(::chmod(vqx_.c_str(), 0755), 0);

    // The kit's PHP from the build's download origin; it also builds the PHAR.
    auto install = as({"php", "install", "8.2"}, root(), 5min, false);
    ASSERT_EQ(install.status.code, 0) << install.err;
    writeAccountFile(*account_, dir_->sub("build.php"), kBuildPhar);
    auto build = as({"php", "-d", "phar.readonly=0", dir_->sub("build.php"), dir_->sub("composer.phar")}, root(), 60s,
                    false);
    ASSERT_EQ(build.status.code, 0) << build.out << build.err;
    phar_ = new std::string(readFile(dir_->sub("composer.phar")));
    auto which = as({"which", "php"}, root(), 30s, false);
    ASSERT_EQ(which.status.code, 0) << which.err;
    phpBin_ = new std::string(fs::path(which.out.substr(0, which.out.find('\n'))).parent_path());

    server_ = new DownloadServer(DownloadServer::Options{.https = true, .port = COMPOSER_TEST_PORT});
    // The machine's authorities plus the stand-in's certificate.
    std::string bundle = readFile(kBundle);
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    writeFile(dir_->sub("ca-bundle.crt"), bundle + server_->certificatePem(), 0644);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete phar_;
    delete phpBin_;
    delete dir_;
    delete account_;
  }

  static std::string root() { return dir_->sub("data"); }

  // Announces version as the latest release, serving body and the checksum
  // file naming sum.
  static void serve(const std::string& version, const std::string& body, const std::string& sum) {
    const std::string path = "/download/" + version + "/composer.phar";
    json versions = {{"stable", json::array({{{"version", version}, {"path", path}}})}};
    server_->setRule("/versions", {.body = versions.dump()});
    server_->setRule(path, {.body = body});
    server_->setRule(path + ".sha256sum", {.body = sum + "  composer.phar\n"});
  }

  // vqx run as the account against a data root; trusted: with the stand-in's
  // certificate in the bundle its namespace sees.
  static core::RunResult as(std::vector<std::string> args, const std::string& dataRoot,
                            std::chrono::milliseconds timeout = 60s, bool trusted = true,
                            const std::vector<std::string>& extra = {}) {
    args.insert(args.begin(), vqx_);
    AccountCommand command{.argv = args, .env = {"VQX_HOME=" + dataRoot}, .timeout = timeout};
    command.env.insert(command.env.end(), extra.begin(), extra.end());
    if (trusted) command.binds = {{dir_->sub("ca-bundle.crt"), kBundle}};
    auto r = runAsAccount(*account_, command);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : core::RunResult{};
  }

  static json seen(const core::RunResult& r) {
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
  }

  static inline core::Account* account_ = nullptr;
  static inline AccountDir* dir_ = nullptr;
  static inline std::string vqx_;
  static inline std::string* phar_ = nullptr;
  static inline std::string* phpBin_ = nullptr;
  static inline DownloadServer* server_ = nullptr;
};

TEST_F(ComposerCommand, FirstUseInstallsThenRunsTheVerifiedPharWithThePhpToolEnvironment) {
  const std::string sum = catalog::sha256Hex(*phar_);
  serve("2.8.10", *phar_, sum);
  const std::string installed = root() + "/tools/composer/2.8.10-" + sum + ".phar";

  // Without the stand-in in the system bundle the download is refused.
  auto untrusted = as({"composer", "--version"}, root(), 60s, false);
  EXPECT_EQ(untrusted.status.code, 1);
  EXPECT_EQ(untrusted.err,
            "Downloading and verifying Composer from 127.0.0.1.\n"
            "vqx: could not reach the official Composer download service\n");
  EXPECT_FALSE(fs::exists(root() + "/tools/composer/current.json"));

  auto fresh = as({"composer", "check-update"}, root());
  ASSERT_EQ(fresh.status.code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "{\n  \"installed\": \"\",\n  \"available\": \"2.8.10\",\n  \"updateAvailable\": true\n}\n");

  auto first = as({"composer", "install", "--no-dev"}, root(), 60s, true,
                  {"LD_PRELOAD=/nonexistent/preload.so", "LD_LIBRARY_PATH=/nonexistent"});
  ASSERT_EQ(first.status.code, 0) << first.err;
  EXPECT_EQ(first.err, "Downloading and verifying Composer from 127.0.0.1.\n");
  json ran = seen(first);
  EXPECT_EQ(ran["argv"], json::array({"install", "--no-dev"}));
  EXPECT_EQ(ran["phar"], installed);
  EXPECT_TRUE(ran["php"].get<std::string>().starts_with("8.2.")) << ran["php"];
  const std::string packageDir = fs::path(*phpBin_).parent_path();
  EXPECT_EQ(ran["env"]["LD_LIBRARY_PATH"], packageDir + "/lib");
  EXPECT_FALSE(ran["env"].contains("LD_PRELOAD"));
  EXPECT_TRUE(ran["env"]["PATH"].get<std::string>().starts_with(*phpBin_ + ":")) << ran["env"]["PATH"];
  EXPECT_EQ(ran["env"]["VQX_HOME"], root());

  struct stat st {};
  ASSERT_EQ(::lstat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::to_string(st.st_uid), account_->uid);
  EXPECT_EQ(readFile(installed), *phar_);
  json receipt = json::parse(readFile(root() + "/tools/composer/current.json"));
  EXPECT_EQ(receipt["version"], "2.8.10");
  EXPECT_EQ(receipt["path"], "/download/2.8.10/composer.phar");
  EXPECT_EQ(receipt["sha256"], sum);

  // A second run uses what is installed: nothing printed of its own, nothing
  // fetched.
  const int hits = server_->totalHits();
  auto second = as({"composer"}, root());
  ASSERT_EQ(second.status.code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(seen(second)["argv"], json::array());
  EXPECT_EQ(server_->totalHits(), hits);
  auto which = as({"composer", "which"}, root());
  ASSERT_EQ(which.status.code, 0) << which.err;
  EXPECT_EQ(which.out, installed + "\n");

  // One changed byte: every run is refused and nothing downloads a
  // replacement, until setup installs the same release again.
  {
    std::fstream f(installed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(phar_->size() / 2));
    f.put(static_cast<char>((*phar_)[phar_->size() / 2] ^ 1));
  }
  for (int i = 0; i < 2; ++i) {
    auto damaged = as({"composer", "--version"}, root());
    EXPECT_EQ(damaged.status.code, 1);
    EXPECT_EQ(damaged.err, "vqx: installed Composer does not match its official checksum\n");
    EXPECT_EQ(damaged.out, "");
  }
  EXPECT_EQ(server_->totalHits(), hits);
  auto setup = as({"composer", "setup", "--json"}, root());
  ASSERT_EQ(setup.status.code, 0) << setup.err;
  EXPECT_EQ(seen(setup)["sha256"], sum);
  EXPECT_EQ(readFile(installed), *phar_);
  auto repaired = as({"composer", "--version"}, root());
  ASSERT_EQ(repaired.status.code, 0) << repaired.err;
  EXPECT_EQ(seen(repaired)["argv"], json::array({"--version"}));
}

TEST_F(ComposerCommand, AChecksumMismatchAtTheOriginInstallsNothing) {
  // A PHAR one byte off the checksum the service publishes for it.
  std::string changed = *phar_;
  changed[changed.size() / 2] ^= 1;
  const std::string sum = catalog::sha256Hex(*phar_);

  // First use on a fresh data root.
  const std::string fresh = dir_->sub("fresh");
  serve("2.8.10", changed, sum);
  auto first = as({"composer", "--version"}, fresh);
  EXPECT_EQ(first.status.code, 1);
  EXPECT_EQ(first.err,
            "Downloading and verifying Composer from 127.0.0.1.\n"
            "vqx: Composer download failed its official SHA-256 check\n");
  EXPECT_EQ(first.out, "");
  EXPECT_FALSE(fs::exists(fresh + "/tools/composer")) << "nothing is written before the checksum passed";

  // An update over a good installation leaves it as it was.
  const std::string kept = dir_->sub("kept");
  serve("2.8.10", *phar_, sum);
  auto setup = as({"composer", "setup"}, kept);
  ASSERT_EQ(setup.status.code, 0) << setup.err;
  const std::string receipt = readFile(kept + "/tools/composer/current.json");
  serve("2.8.11", changed, sum);
  auto update = as({"composer", "self-update"}, kept);
  EXPECT_EQ(update.status.code, 1);
  EXPECT_EQ(update.err, "vqx: Composer download failed its official SHA-256 check\n");
  EXPECT_EQ(readFile(kept + "/tools/composer/current.json"), receipt);
  EXPECT_EQ(readFile(kept + "/tools/composer/2.8.10-" + sum + ".phar"), *phar_);
  for (const auto& e : fs::directory_iterator(kept + "/tools/composer")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("2.8.11")) << e.path();
  }
}

}  // namespace
}  // namespace vqx::testing
