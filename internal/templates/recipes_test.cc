#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/core/json.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/templates/builder.h"
#include "tests/support/account.h"
#include "tests/support/context.h"
#include "tests/support/download_server.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"

namespace vqx::templates {
namespace {

namespace fs = std::filesystem;
using testing::background;
using testing::DownloadServer;
using testing::TempDir;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Fixtures made once: the release archives and a stand-in Composer PHAR
// per skeleton variant, built with Debian's PHP.
class TemplateRecipes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir();
    auto made = core::run({.argv = {"/usr/bin/python3", testing::supportScript("template-archives.py"), fixtures_->path()}},
                          {.stderrMode = core::RunOptions::Stderr::Merge});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->out : made.error().message);
    for (std::string variant : {"full", "no-manifest", "branch"}) {
      auto phar = core::run({.argv = {"/usr/bin/php8.2", "-d", "phar.readonly=0", testing::supportScript("fake-composer.php"),
                                      fixtures_->sub(variant + ".phar"), testing::supportScript("laravel-skeleton"),
                                      variant}},
                            {.stderrMode = core::RunOptions::Stderr::Merge});
      ASSERT_TRUE(phar && phar->status.success()) << (phar ? phar->out : phar.error().message);
    }
    // npm as the builder starts it, leaving the arguments of every run.
    testing::writeFile(fixtures_->sub("npm"), "#!/bin/sh\necho \"$*\" >> \"$PWD/npm-arguments.log\"\nexec /usr/bin/npm \"$@\"\n",
                       0755);
  }
  static void TearDownTestSuite() { delete fixtures_; }

  void SetUp() override {
    projects_ = dir_.sub("projects");
    fs::create_directories(projects_);
    builder_ = New(dir_.sub("data"));
  }

  Options laravel(const std::string& name, const std::string& variant, const std::string& tls = "auto") {
    return {.Template = "laravel", .Domain = "app.example.com", .Destination = projects_ + "/" + name, .TLS = tls,
            .PHP = "/usr/bin/php8.2", .PHPVersion = "8.2.29", .Node = "/usr/bin/node", .NPM = fixtures_->sub("npm"),
            .Composer = fixtures_->sub(variant + ".phar")};
  }
  bool workDirsGone() { return fs::is_empty(dir_.sub("data/tools/templates")); }

  static TempDir* fixtures_;
  TempDir dir_;
  std::string projects_;
  Builder builder_;
};
TempDir* TemplateRecipes::fixtures_ = nullptr;

TEST_F(TemplateRecipes, LaravelInstallsConfiguresAndBuildsTheSkeleton) {
  auto o = laravel("app", "full");
  auto made = builder_.Create(background(), o);
  ASSERT_TRUE(made) << made.error().message;
  const std::string& dest = o.Destination;
  EXPECT_EQ(made->Version, "11.9.2");
  EXPECT_EQ(made->DocumentRoot, dest + "/public");
  EXPECT_TRUE(made->Sources.empty());
  EXPECT_TRUE(workDirsGone());

  EXPECT_EQ(core::parseJSON(readWhole(dest + "/composer-arguments.json"))->dump(),
            core::Json({"create-project", "--no-interaction", "--prefer-dist", "--no-dev", "--no-scripts",
                        "--no-plugins", "laravel/laravel", dest})
                .dump());
  auto env = linesOf(readWhole(dest + "/.env"));
  ASSERT_EQ(env.size(), 12u);
  EXPECT_TRUE(env[2].starts_with("APP_KEY=base64:") && env[2].size() > 30) << "artisan filled the key: " << env[2];
  env[2] = "APP_KEY=";
  EXPECT_EQ(env, (std::vector<std::string>{"APP_NAME=Laravel", "APP_ENV=production", "APP_KEY=", "APP_DEBUG=false",
                                           "APP_URL=https://app.example.com", "LOG_CHANNEL=stderr", "LOG_LEVEL=warning",
                                           "DB_CONNECTION=sqlite", "SESSION_DRIVER=database", "CACHE_STORE=database",
                                           "QUEUE_CONNECTION=database", "MAIL_MAILER=log"}));
  EXPECT_EQ(modeOf(dest + "/.env"), 0600u);
  EXPECT_EQ(modeOf(dest + "/database/database.sqlite"), 0600u);
  EXPECT_EQ(fs::file_size(dest + "/database/database.sqlite"), 0u);
  EXPECT_TRUE(fs::exists(dest + "/packages-discovered"));
  EXPECT_TRUE(fs::exists(dest + "/migrated"));
  EXPECT_EQ(readWhole(dest + "/npm-arguments.log"), "ci --no-audit --no-fund\nrun build\n");
  EXPECT_TRUE(fs::exists(dest + "/public/build/manifest.json"));
  auto record = core::parseJSON(readWhole(dest + "/.vqx-template.json"));
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->contains("sources"));
  EXPECT_EQ((*record)["documentRoot"], dest + "/public");
}

TEST_F(TemplateRecipes, LaravelRefusesWhatItCannotVerify) {
  struct Case {
    std::string variant, want;
  } cases[] = {
      {"no-manifest", "Laravel frontend build did not produce its production manifest"},
      {"branch", "Laravel framework version could not be verified"},
  };
  for (const auto& c : cases) {
    auto o = laravel(c.variant, c.variant, "off");
    EXPECT_EQ(testing::outcome(builder_.Create(background(), o)), c.want) << c.variant;
    EXPECT_EQ(linesOf(readWhole(o.Destination + "/.env"))[4], "APP_URL=http://app.example.com") << c.variant;
    // The skeleton without a lock file is installed, the other one installed
    // cleanly from its lock file.
    EXPECT_EQ(readWhole(o.Destination + "/npm-arguments.log"),
              (c.variant == "no-manifest" ? "install" : "ci") + std::string(" --no-audit --no-fund\nrun build\n"))
        << c.variant;
    EXPECT_TRUE(fs::exists(o.Destination + "/artisan")) << c.variant << ": the project is kept";
    EXPECT_FALSE(fs::exists(o.Destination + "/.vqx-template.json")) << c.variant;
    EXPECT_TRUE(workDirsGone()) << c.variant;
  }
}

class PhpMyAdminRecipe : public TemplateRecipes {
 protected:
  void SetUp() override {
    TemplateRecipes::SetUp();
    server_ = std::make_unique<DownloadServer>(DownloadServer::Options{.https = true});
    builder_.origins.PhpMyAdminWebsite = builder_.origins.PhpMyAdminFiles = server_->origin();
    auto options = clientOptions(builder_.origins);
    options.trustRoots = server_->certificatePem();
    builder_.HTTPClient = http::Client(options);
    archive_ = readWhole(fixtures_->sub("phpMyAdmin-5.2.1-all-languages.tar.gz"));
    serve("5.2.1", archive_, digest(archive_) + "  phpMyAdmin-5.2.1-all-languages.tar.gz\n");
  }
  void serve(const std::string& version, const std::string& archive, const std::string& checksum) {
    server_->setRule("/home_page/version.json", {.body = R"({"version":")" + version + R"(","date":"2024-01-21"})"});
    server_->setRule(releasePath() , {.body = archive});
    server_->setRule(releasePath() + ".sha256", {.body = checksum});
  }
  static std::string releasePath() { return "/phpMyAdmin/5.2.1/phpMyAdmin-5.2.1-all-languages.tar.gz"; }
  Options options(const std::string& name) {
    return {.Template = "phpmyadmin", .Domain = "pma.test", .Destination = projects_ + "/" + name, .TLS = "local",
            .PHP = "/usr/bin/php8.2", .PHPVersion = "8.3.6"};
  }

  std::unique_ptr<DownloadServer> server_;
  std::string archive_;
};

TEST_F(PhpMyAdminRecipe, InstallsTheVerifiedRelease) {
  auto o = options("pma");
  auto made = builder_.Create(background(), o);
  ASSERT_TRUE(made) << made.error().message;
  const std::string& dest = o.Destination;
  EXPECT_EQ(made->Version, "5.2.1");
  EXPECT_EQ(made->DocumentRoot, dest);
  ASSERT_EQ(made->Sources.size(), 1u);
  EXPECT_EQ(made->Sources[0].URL, server_->origin() + releasePath());
  EXPECT_EQ(made->Sources[0].SHA256, digest(archive_));
  EXPECT_EQ(readWhole(dest + "/index.php"), "<?php echo 'phpMyAdmin';\n");
  EXPECT_FALSE(fs::exists(dest + "/setup"));
  EXPECT_EQ(modeOf(dest + "/.vqx-private/tmp"), 0700u);
  EXPECT_EQ(modeOf(dest + "/config.inc.php"), 0600u);
  auto config = linesOf(readWhole(dest + "/config.inc.php"));
  ASSERT_EQ(config.size(), 10u);
  const std::string secretLine = "$cfg['blowfish_secret'] = '";
  ASSERT_TRUE(config[1].starts_with(secretLine) && config[1].ends_with("';")) << config[1];
  std::string secret = config[1].substr(secretLine.size(), config[1].size() - secretLine.size() - 2);
  EXPECT_TRUE(core::isLowerHex(secret, 32)) << secret;
  config[1] = "secret";
  EXPECT_EQ(config, (std::vector<std::string>{"<?php", "secret", "$i = 1;", "$cfg['Servers'][$i]['auth_type'] = 'cookie';",
                                              "$cfg['Servers'][$i]['host'] = '127.0.0.1';",
                                              "$cfg['Servers'][$i]['port'] = '3306';",
                                              "$cfg['Servers'][$i]['AllowNoPassword'] = false;",
                                              "$cfg['AllowArbitraryServer'] = false;",
                                              "$cfg['TempDir'] = __DIR__ . '/.vqx-private/tmp';",
                                              "$cfg['SendErrorReports'] = 'never';"}));
  auto record = core::parseJSON(readWhole(dest + "/.vqx-template.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["sources"].size(), 1u);

  // Each project gets its own secret.
  auto again = options("pma2");
  ASSERT_TRUE(builder_.Create(background(), again));
  EXPECT_NE(linesOf(readWhole(again.Destination + "/config.inc.php"))[1],
            linesOf(readWhole(dest + "/config.inc.php"))[1]);
}

TEST_F(PhpMyAdminRecipe, RefusesUnreviewedReleasesAndUnverifiedArchives) {
  std::string changed = archive_;
  changed[changed.size() / 2] ^= 1;
  const std::string sum = digest(archive_);
  std::string upper = core::toLower(sum);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, version, archive, checksum, want;
    int requests;  // made before the refusal
  } cases[] = {
      {"5.3.0", "5.3.0", archive_, sum, "official phpMyAdmin release requires a new compatibility review", 1},
      {"6.0.0", "6.0.0", archive_, sum, "official phpMyAdmin release requires a new compatibility review", 1},
      {"5.2", "5.2", archive_, sum, "official phpMyAdmin release requires a new compatibility review", 1},
      {"an upper-case checksum", "5.2.1", archive_, upper, "invalid official phpMyAdmin checksum", 2},
      {"a short checksum", "5.2.1", archive_, sum.substr(1), "invalid official phpMyAdmin checksum", 2},
      {"no checksum", "5.2.1", archive_, " \n", "invalid official phpMyAdmin checksum", 2},
      {"one changed byte", "5.2.1", changed, sum, "phpMyAdmin failed its official SHA-256 verification", 3},
  };
  int i = 0;
  for (const auto& c : cases) {
    serve(c.version, c.archive, c.checksum);
    int before = server_->totalHits();
    auto o = options("refused" + std::to_string(i++));
    EXPECT_EQ(testing::outcome(builder_.Create(background(), o)), c.want) << c.name;
    EXPECT_EQ(server_->totalHits() - before, c.requests) << c.name;
    EXPECT_TRUE(fs::is_empty(o.Destination)) << c.name << ": nothing is unpacked";
    EXPECT_TRUE(workDirsGone()) << c.name;
  }
}

}  // namespace
}  // namespace vqx::templates
