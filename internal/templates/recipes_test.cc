/*
 * Runs the Laravel, phpMyAdmin and WordPress recipes through Builder::create and checks the files,
 * records and error texts they leave. A shared base fixture makes archives and fake Composer
 * programs once per suite, and gives each test its own project and data directories. The
 * phpMyAdmin tests download from a local HTTPS server, while the WordPress tests replace the
 * builder's fetcher and runner with lambdas that log every call. Those logs let a test prove how
 * far a recipe came before it refused. WordPress setup is also called again inside one test, so it
 * has to be repeatable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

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

// A missing file reads as an empty string, so a comparison with expected text fails instead of
// throwing.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks at the entry itself and not at what a link leads to. A missing path gives 0, which matches
// none of the modes expected below.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A final newline adds no extra element: "a\nb\n" gives two lines. The line counts asserted below
// depend on this.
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
  // GoogleTest calls this once for each suite, and the derived fixtures inherit it, so every suite
  // that uses this base builds its own set and deletes it at the end.
  static void SetUpTestSuite() {
    fixtures_ = new TempDir();
    // Merging standard error into the output puts the script's own complaint into the assertion
    // message.
    auto made = core::run({.argv = {"/usr/bin/python3", testing::supportScript("template-archives.py"), fixtures_->path()}},
                          {.stderrMode = core::RunOptions::Stderr::merge});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->out : made.error().message);
    for (std::string variant : {"full", "no-manifest", "branch"}) {
      // PHP refuses to write PHAR files by default, so the read-only setting is switched off for
      // this one process.
      auto phar = core::run({.argv = {"/usr/bin/php8.2", "-d", "phar.readonly=0", testing::supportScript("fake-composer.php"),
                                      fixtures_->sub(variant + ".phar"), testing::supportScript("laravel-skeleton"),
                                      variant}},
                            {.stderrMode = core::RunOptions::Stderr::merge});
      ASSERT_TRUE(phar && phar->status.success()) << (phar ? phar->out : phar.error().message);
    }
    // npm as the builder starts it, leaving the arguments of every run.
    testing::writeFile(fixtures_->sub("npm"), "#!/bin/sh\necho \"$*\" >> \"$PWD/npm-arguments.log\"\nexec /usr/bin/npm \"$@\"\n",
                       0755);
  }
  static void TearDownTestSuite() { delete fixtures_; }

  // Derived fixtures call this first and then adjust the builder. It may run twice on one object:
  // create_directories accepts an existing directory, and the builder is simply replaced.
  void SetUp() override {
    projects_ = dir_.sub("projects");
    fs::create_directories(projects_);
    builder_ = newBuilder(dir_.sub("data"));
  }

  // The name picks the project directory and the variant picks the Composer PHAR, so one test can
  // run several variants side by side. The npm used is the logging wrapper from the suite setup.
  Options laravel(const std::string& name, const std::string& variant, const std::string& tls = "auto") {
    return {.templateName = "laravel", .domain = "app.example.com", .destination = projects_ + "/" + name, .tls = tls,
            .php = "/usr/bin/php8.2", .phpVersion = "8.2.29", .node = "/usr/bin/node", .npm = fixtures_->sub("npm"),
            .composer = fixtures_->sub(variant + ".phar")};
  }
  // Needs the directory to exist, because is_empty throws on a missing path. True therefore means
  // that the builder made its work area and left nothing in it.
  bool workDirsGone() { return fs::is_empty(dir_.sub("data/tools/templates")); }

  // Static because it is filled before any test object exists. The other members belong to one
  // test and start fresh with it.
  static TempDir* fixtures_;
  TempDir dir_;
  std::string projects_;
  Builder builder_;
};
TempDir* TemplateRecipes::fixtures_ = nullptr;

// Follows a complete installation and checks its traces: the Composer arguments, the environment
// file, the database file, the npm runs and the final record.
TEST_F(TemplateRecipes, LaravelInstallsConfiguresAndBuildsTheSkeleton) {
  auto o = laravel("app", "full");
  auto made = builder_.create(background(), o);
  ASSERT_TRUE(made) << made.error().message;
  const std::string& dest = o.destination;
  EXPECT_EQ(made->version, "11.9.2");
  EXPECT_EQ(made->documentRoot, dest + "/public");
  // An empty source list is also left out of the written record, as the contains check near the
  // end of this test requires.
  EXPECT_TRUE(made->sources.empty());
  EXPECT_TRUE(workDirsGone());

  // The arguments are read back from a file in the new project. Comparing the dumps checks their
  // order as well, with the destination last.
  EXPECT_EQ(core::parseJSON(readWhole(dest + "/composer-arguments.json"))->dump(),
            core::Json({"create-project", "--no-interaction", "--prefer-dist", "--no-dev", "--no-scripts",
                        "--no-plugins", "laravel/laravel", dest})
                .dump());
  auto env = linesOf(readWhole(dest + "/.env"));
  // Has to be an assertion, because the next lines index into the vector.
  ASSERT_EQ(env.size(), 12u);
  // The prefix is 15 characters long, so a line of more than 30 carries at least 16 characters of
  // key.
  EXPECT_TRUE(env[2].starts_with("APP_KEY=base64:") && env[2].size() > 30) << "artisan filled the key: " << env[2];
  // The key differs from run to run. Blanking it after its own check lets the whole file be
  // compared in one step, including the order of its lines.
  env[2] = "APP_KEY=";
  EXPECT_EQ(env, (std::vector<std::string>{"APP_NAME=Laravel", "APP_ENV=production", "APP_KEY=", "APP_DEBUG=false",
                                           "APP_URL=https://app.example.com", "LOG_CHANNEL=stderr", "LOG_LEVEL=warning",
                                           "DB_CONNECTION=sqlite", "SESSION_DRIVER=database", "CACHE_STORE=database",
                                           "QUEUE_CONNECTION=database", "MAIL_MAILER=log"}));
  // The environment file holds the application key and the database will hold user data, so both
  // must be readable by the owner alone.
  EXPECT_EQ(modeOf(dest + "/.env"), 0600u);
  EXPECT_EQ(modeOf(dest + "/database/database.sqlite"), 0600u);
  // SQLite accepts a zero-length file as an empty database, so creating the file is enough
  // preparation for the migration.
  EXPECT_EQ(fs::file_size(dest + "/database/database.sqlite"), 0u);
  // Composer ran with --no-scripts, so package discovery has to happen as a step of its own. These
  // two files are the evidence for it and for the migration.
  EXPECT_TRUE(fs::exists(dest + "/packages-discovered"));
  EXPECT_TRUE(fs::exists(dest + "/migrated"));
  // The wrapper appends one line per run, so this fixes both the number of npm runs and their
  // order: install first, then build.
  EXPECT_EQ(readWhole(dest + "/npm-arguments.log"), "ci --no-audit --no-fund\nrun build\n");
  EXPECT_TRUE(fs::exists(dest + "/public/build/manifest.json"));
  auto record = core::parseJSON(readWhole(dest + "/.vqx-template.json"));
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->contains("sources"));
  EXPECT_EQ((*record)["documentRoot"], dest + "/public");
}

// Both variants get through Composer and npm and are refused only afterwards. The project must
// then stay on disk for inspection, but without the record that marks a finished installation.
TEST_F(TemplateRecipes, LaravelRefusesWhatItCannotVerify) {
  struct Case {
    std::string variant, want;
  } cases[] = {
      {"no-manifest", "Laravel frontend build did not produce its production manifest"},
      {"branch", "Laravel framework version could not be verified"},
  };
  for (const auto& c : cases) {
    auto o = laravel(c.variant, c.variant, "off");
    EXPECT_EQ(testing::outcome(builder_.create(background(), o)), c.want) << c.variant;
    // Index 4 is the fifth line of the environment file, the same place as in the test above. With
    // TLS off the address starts with http.
    EXPECT_EQ(linesOf(readWhole(o.destination + "/.env"))[4], "APP_URL=http://app.example.com") << c.variant;
    // The skeleton without a lock file is installed, the other one installed
    // cleanly from its lock file.
    EXPECT_EQ(readWhole(o.destination + "/npm-arguments.log"),
              (c.variant == "no-manifest" ? "install" : "ci") + std::string(" --no-audit --no-fund\nrun build\n"))
        << c.variant;
    EXPECT_TRUE(fs::exists(o.destination + "/artisan")) << c.variant << ": the project is kept";
    // The record's absence is what tells a kept but refused project from a finished one.
    EXPECT_FALSE(fs::exists(o.destination + "/.vqx-template.json")) << c.variant;
    EXPECT_TRUE(workDirsGone()) << c.variant;
  }
}

// Lets the recipe use its real HTTP client against a local server, so that addresses, certificate
// checks and the number of requests are all exercised.
class PhpMyAdminRecipe : public TemplateRecipes {
 protected:
  void SetUp() override {
    TemplateRecipes::SetUp();
    server_ = std::make_unique<DownloadServer>(DownloadServer::Options{.https = true});
    // One server plays both the website and the file host. Their paths do not overlap, so the
    // rules cannot collide.
    builder_.origins.phpMyAdminWebsite = builder_.origins.phpMyAdminFiles = server_->origin();
    // The options are derived from the origins, so this has to follow the assignment above. The
    // server's own certificate is then added as a trust root, without which the TLS handshake
    // would fail.
    auto options = clientOptions(builder_.origins);
    options.trustRoots = server_->certificatePem();
    builder_.httpClient = http::Client(options);
    archive_ = readWhole(fixtures_->sub("phpMyAdmin-5.2.1-all-languages.tar.gz"));
    // The body has the usual form of digest, two spaces and file name, so the recipe must cut the
    // name off before it checks the digest.
    serve("5.2.1", archive_, digest(archive_) + "  phpMyAdmin-5.2.1-all-languages.tar.gz\n");
  }
  // Only the announced version varies. The archive and checksum always sit at the 5.2.1 path,
  // which is enough because other versions are refused before either is requested.
  void serve(const std::string& version, const std::string& archive, const std::string& checksum) {
    server_->setRule("/home_page/version.json", {.body = R"({"version":")" + version + R"(","date":"2024-01-21"})"});
    server_->setRule(releasePath() , {.body = archive});
    server_->setRule(releasePath() + ".sha256", {.body = checksum});
  }
  static std::string releasePath() { return "/phpMyAdmin/5.2.1/phpMyAdmin-5.2.1-all-languages.tar.gz"; }
  // The name becomes the project directory, so tests that create several projects must pass
  // different names.
  Options options(const std::string& name) {
    return {.templateName = "phpmyadmin", .domain = "pma.test", .destination = projects_ + "/" + name, .tls = "local",
            .php = "/usr/bin/php8.2", .phpVersion = "8.3.6"};
  }

  std::unique_ptr<DownloadServer> server_;
  std::string archive_;
};

// Checks the unpacked files, the private modes and the generated configuration, and that the
// record names the address and digest actually used.
TEST_F(PhpMyAdminRecipe, InstallsTheVerifiedRelease) {
  auto o = options("pma");
  auto made = builder_.create(background(), o);
  ASSERT_TRUE(made) << made.error().message;
  const std::string& dest = o.destination;
  EXPECT_EQ(made->version, "5.2.1");
  EXPECT_EQ(made->documentRoot, dest);
  ASSERT_EQ(made->sources.size(), 1u);
  EXPECT_EQ(made->sources[0].url, server_->origin() + releasePath());
  EXPECT_EQ(made->sources[0].sha256, digest(archive_));
  EXPECT_EQ(readWhole(dest + "/index.php"), "<?php echo 'phpMyAdmin';\n");
  // The recipe deletes the setup directory after unpacking, so it must not be reachable in the
  // finished project.
  EXPECT_FALSE(fs::exists(dest + "/setup"));
  EXPECT_EQ(modeOf(dest + "/.vqx-private/tmp"), 0700u);
  EXPECT_EQ(modeOf(dest + "/config.inc.php"), 0600u);
  auto config = linesOf(readWhole(dest + "/config.inc.php"));
  ASSERT_EQ(config.size(), 10u);
  const std::string secretLine = "$cfg['blowfish_secret'] = '";
  ASSERT_TRUE(config[1].starts_with(secretLine) && config[1].ends_with("';")) << config[1];
  // Cuts off the 27-character prefix and the two closing characters. A line of 61 characters
  // leaves 61 - 27 - 2 = 32, the length the next check demands.
  std::string secret = config[1].substr(secretLine.size(), config[1].size() - secretLine.size() - 2);
  EXPECT_TRUE(core::isLowerHex(secret, 32)) << secret;
  // Replaced by a fixed word after its own check, so that the rest of the file can be compared
  // literally.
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
  ASSERT_TRUE(builder_.create(background(), again));
  EXPECT_NE(linesOf(readWhole(again.destination + "/config.inc.php"))[1],
            linesOf(readWhole(dest + "/config.inc.php"))[1]);
}

// Each case breaks one link of the chain of version, checksum and archive. The request count shows
// that the recipe stopped at that link and did not download what follows.
TEST_F(PhpMyAdminRecipe, RefusesUnreviewedReleasesAndUnverifiedArchives) {
  std::string changed = archive_;
  // Flips the lowest bit of the middle byte. The size stays the same, so the digest is what gives
  // the change away.
  changed[changed.size() / 2] ^= 1;
  const std::string sum = digest(archive_);
  std::string upper = core::toLower(sum);
  // The same digest in capitals would match if case were ignored. The recipe wants lower case, so
  // it is refused before the archive is fetched.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, version, archive, checksum, want;
    // 1 is the version file alone, 2 adds the checksum and 3 adds the archive.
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
    // The server counts over its whole life, so each case compares with the count just before its
    // own run.
    int before = server_->totalHits();
    auto o = options("refused" + std::to_string(i++));
    EXPECT_EQ(testing::outcome(builder_.create(background(), o)), c.want) << c.name;
    EXPECT_EQ(server_->totalHits() - before, c.requests) << c.name;
    // Needs the directory to exist, so this also shows that the builder had already made the
    // destination when the recipe refused.
    EXPECT_TRUE(fs::is_empty(o.destination)) << c.name << ": nothing is unpacked";
    EXPECT_TRUE(workDirsGone()) << c.name;
  }
}

}  // namespace
}  // namespace vqx::templates

namespace vqx::templates {
namespace {

// The WordPress recipe with its downloads and programs answered by the
// builder's seams: what real servers cannot be made to do, and the exact
// arguments and standard input of every program.
class WordPressRecipe : public TemplateRecipes {
 protected:
  // One program start as the builder asked for it. Arguments, environment and standard input are
  // kept apart so that a test can tell where a password went.
  struct Ran {
    std::string program;
    std::vector<std::string> args, env;
    std::string input;
  };

  // Also called by hand for every case of the refusal test. It restores the preflight answer, the
  // four served addresses, both seams and the options, but does not empty the two call logs.
  void SetUp() override {
    TemplateRecipes::SetUp();
    preflight_ = "EMPTY\n";
    builder_.origins.wordPressAPI = "https://api.example.org";
    builder_.origins.wordPressDownload = "https://downloads.example.org";
    builder_.origins.codeHost = "https://code.example.org";
    zip_ = readWhole(fixtures_->sub("good.zip"));
    // The fixture is the bare map of file names to checksums. It is wrapped under "checksums"
    // below, where the recipe looks for it.
    auto inventory = core::parseJSON(readWhole(fixtures_->sub("good.json")));
    served_[offersURL()] = R"({"offers":[{"response":"upgrade","version":"6.8.1","packages":{"full":")" +
                           releaseURL("6.8.1") + R"("}}]})";
    served_[inventoryURL("6.8.1")] = core::dumpCompact(core::Json{{"checksums", *inventory}});
    served_[releaseURL("6.8.1")] = zip_;
    wpcli_ = readWhole(testing::supportScript("fake-wp-cli.php"));
    served_[wpcliURL()] = wpcli_;
    // Answers from the map and ignores the size limit it is given. The lambda holds a pointer to
    // this fixture, so the builder must not be used after the test object is gone.
    builder_.fetcher = [this](const core::Context&, const std::string& url, std::uint64_t) -> Result<std::string> {
      // Logged before the lookup, so a request for an address that is not served counts as well.
      fetched_.push_back(url);
      auto it = served_.find(url);
      if (it == served_.end()) return core::fail("official template source returned an unexpected response");
      return it->second;
    };
    builder_.runner = [this](const core::Context&, const std::string& program, const std::vector<std::string>& args,
                             const std::string&, const std::vector<std::string>& env,
                             const std::string& input) -> Result<std::string> {
      ran_.push_back({program, args, env, input});
      // The entry was pushed just above, so a size of 1 means the first run, which is the
      // preflight. The log must therefore be empty whenever a new installation starts.
      if (ran_.size() == 1) return preflight_;
      return std::string("Success\n");
    };
    o_ = {.templateName = "wordpress", .domain = "blog.test", .destination = projects_ + "/blog", .tls = "local",
          .php = "/usr/bin/php8.2", .phpVersion = "8.2.29", .databaseFile = dir_.sub("db.json"),
          .adminFile = dir_.sub("admin.json")};
    // The port differs from MySQL's usual 3306, so a hard-coded port would show. The quote in the
    // password tests the escaping in the PHP configuration.
    testing::writeFile(o_.databaseFile,
                       R"({"host":"127.0.0.1","port":3307,"name":"wp","username":"vqx","password":"db-se'cret"})");
    // Both passwords contain the word "secret", which lets a test search arguments and environment
    // for either of them at once.
    testing::writeFile(o_.adminFile,
                       R"({"username":"admin","password":"admin-secret-1","email":"me@example.com","title":"My Blog"})");
  }
  std::string offersURL() { return "https://api.example.org/core/version-check/1.7/"; }
  std::string inventoryURL(const std::string& v) {
    return "https://api.example.org/core/checksums/1.0/?version=" + v + "&locale=en_US";
  }
  std::string releaseURL(const std::string& v) { return "https://downloads.example.org/release/wordpress-" + v + ".zip"; }
  std::string wpcliURL() {
    return "https://code.example.org/wp-cli/wp-cli/releases/download/v2.12.0/wp-cli-2.12.0.phar";
  }
  // Reduces the result to text: "ok" for success, otherwise the error message.
  std::string create() { return testing::outcome(builder_.create(background(), o_)); }

  std::map<std::string, std::string> served_;
  std::vector<std::string> fetched_;
  std::vector<Ran> ran_;
  std::string preflight_ = "EMPTY\n";
  std::string zip_, wpcli_;
  Options o_;
};

// Besides the result, this fixes the order of downloads, the exact command lines and the one
// channel by which each password may travel.
TEST_F(WordPressRecipe, InstallsTheVerifiedReleaseWithPasswordsOnStandardInputOnly) {
  auto made = builder_.create(background(), o_);
  ASSERT_TRUE(made) << made.error().message;
  const std::string& dest = o_.destination;
  EXPECT_EQ(made->version, "6.8.1");
  EXPECT_EQ(made->documentRoot, dest);
  EXPECT_EQ(made->sources, (std::vector<Source>{{releaseURL("6.8.1"), digest(zip_)}, {wpcliURL(), digest(wpcli_)}}));
  EXPECT_EQ(builder_.pinnedWPCLI, digest(wpcli_)) << "this build pins the stand-in";
  // The inventory comes before the archive because unpacking needs it.
  EXPECT_EQ(fetched_, (std::vector<std::string>{offersURL(), inventoryURL("6.8.1"), releaseURL("6.8.1"), wpcliURL()}));
  EXPECT_EQ(readWhole(dest + "/index.php"), "<?php echo 'hello';\n");

  // Preflight, administrator initialization and installation verification, in this order. The
  // later indices rely on the count.
  ASSERT_EQ(ran_.size(), 3u);
  // Drops the five characters of "HOME=" and leaves the work directory, whose name is not known in
  // advance. The preflight script and the WP-CLI PHAR are both expected inside it.
  std::string home = ran_[0].env[0].substr(5);
  EXPECT_EQ(ran_[0].args, std::vector<std::string>{home + "/database-preflight.php"});
  // Compared as parsed JSON, so key order does not matter but types do: the port has to arrive as
  // a number.
  EXPECT_EQ(*core::parseJSON(ran_[0].input),
            core::Json({{"host", "127.0.0.1"}, {"port", 3307}, {"name", "wp"}, {"username", "vqx"},
                        {"password", "db-se'cret"}}));
  // The last argument makes WP-CLI ask for the password, which keeps it off the command line that
  // other local users could list.
  EXPECT_EQ(ran_[1].args,
            (std::vector<std::string>{home + "/wp-cli.phar", "--path=" + dest, "--no-color", "--skip-plugins",
                                      "--skip-themes", "--skip-packages", "core", "install", "--url=https://blog.test",
                                      "--title=My Blog", "--admin_user=admin", "--admin_email=me@example.com",
                                      "--skip-email", "--prompt=admin_password"}));
  // The newline ends the answer to the prompt.
  EXPECT_EQ(ran_[1].input, "admin-secret-1\n");
  EXPECT_EQ(ran_[2].args, (std::vector<std::string>{home + "/wp-cli.phar", "--path=" + dest, "--skip-plugins",
                                                    "--skip-themes", "--skip-packages", "core", "is-installed"}));
  EXPECT_EQ(ran_[2].input, "");
  // Covers every run, so a password that moves into an argument or environment variable of any of
  // the three is caught.
  for (const auto& r : ran_) {
    EXPECT_EQ(r.program, "/usr/bin/php8.2");
    for (const auto& text : r.args) {
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    for (const auto& text : r.env) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
  // WP-CLI belongs in the temporary work directory. Inside the document root the web server could
  // reach it.
  EXPECT_FALSE(fs::exists(dest + "/wp-cli.phar"));
  EXPECT_TRUE(workDirsGone());

  EXPECT_EQ(modeOf(dest + "/wp-config.php"), 0600u);
  auto config = linesOf(readWhole(dest + "/wp-config.php"));
  // The 23 lines are ten fixed ones, eight salts and five closing ones, which is how the following
  // checks divide the file.
  ASSERT_EQ(config.size(), 23u);
  EXPECT_EQ(std::vector<std::string>(config.begin(), config.begin() + 10),
            (std::vector<std::string>{"<?php", "define('DB_NAME', 'wp');", "define('DB_USER', 'vqx');",
                                      "define('DB_PASSWORD', 'db-se\\'cret');", "define('DB_HOST', '127.0.0.1:3307');",
                                      "define('DB_CHARSET', 'utf8mb4');", "define('DB_COLLATE', '');",
                                      "define('WP_HOME', 'https://blog.test');",
                                      "define('WP_SITEURL', 'https://blog.test');",
                                      "define('WP_ENVIRONMENT_TYPE', 'production');"}));
  // A set drops duplicates, so eight entries at the end mean that no two keys share a value.
  std::set<std::string> salts;
  const char* keys[] = {"AUTH_KEY", "SECURE_AUTH_KEY", "LOGGED_IN_KEY", "NONCE_KEY",
                        "AUTH_SALT", "SECURE_AUTH_SALT", "LOGGED_IN_SALT", "NONCE_SALT"};
  for (int i = 0; i < 8; i++) {
    std::string prefix = "define('" + std::string(keys[i]) + "', '";
    const std::string& line = config[10 + i];
    // The salts start at index 10 and must follow the order of the key list.
    ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("');")) << line;
    std::string salt = line.substr(prefix.size(), 64);
    EXPECT_TRUE(core::isLowerHex(salt, 64)) << line;
    salts.insert(salt);
  }
  EXPECT_EQ(salts.size(), 8u) << "every salt is its own";
  EXPECT_EQ(std::vector<std::string>(config.begin() + 18, config.end()),
            (std::vector<std::string>{"define('WP_DEBUG', false);", "define('DISALLOW_FILE_EDIT', true);",
                                      "$table_prefix = 'wp_';",
                                      "if (!defined('ABSPATH')) { define('ABSPATH', __DIR__ . '/'); }",
                                      "require_once ABSPATH . 'wp-settings.php';"}));
  auto record = core::parseJSON(readWhole(dest + "/.vqx-template.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["sources"][0]["url"], releaseURL("6.8.1"));
  EXPECT_EQ((*record)["sources"][1]["sha256"], digest(wpcli_));
}

// Both addresses in the configuration and the one given to WP-CLI must agree on the scheme. Index
// 8 is the --url argument, after the PHAR, the path, four flags and the two command words.
TEST_F(WordPressRecipe, PlainHTTPWhenTLSIsOff) {
  o_.tls = "off";
  ASSERT_EQ(create(), "ok");
  auto config = readWhole(o_.destination + "/wp-config.php");
  EXPECT_NE(config.find("define('WP_HOME', 'http://blog.test');"), std::string::npos);
  EXPECT_NE(config.find("define('WP_SITEURL', 'http://blog.test');"), std::string::npos);
  EXPECT_EQ(ran_[1].args[8], "--url=http://blog.test");
}

// The first three offers each fail in a different way: not an upgrade, an address on another host,
// and a version with a suffix whose address is otherwise right. The fourth is the first to pass,
// and the valid fifth must not replace it.
TEST_F(WordPressRecipe, ChoosesTheFirstOfficialUpgradeOffer) {
  served_[offersURL()] = R"({"offers":[
    {"response":"latest","version":"6.9.0","packages":{"full":")" + releaseURL("6.9.0") + R"("}},
    {"response":"upgrade","version":"6.9","packages":{"full":"https://elsewhere.example.org/release/wordpress-6.9.zip"}},
    {"response":"upgrade","version":"6.9.1-beta","packages":{"full":")" + releaseURL("6.9.1-beta") + R"("}},
    {"response":"upgrade","version":"6.8.1","packages":{"full":")" + releaseURL("6.8.1") + R"("}},
    {"response":"upgrade","version":"6.7.2","packages":{"full":")" + releaseURL("6.7.2") + R"("}}]})";
  ASSERT_EQ(create(), "ok");
  // The first two requests are the offers and the inventory, so index 2 is the archive.
  EXPECT_EQ(fetched_[2], releaseURL("6.8.1"));
}

// The cases follow the order of the recipe's steps. The counts of downloads and program runs prove
// that each refusal came at its own step and that WP-CLI was not started.
TEST_F(WordPressRecipe, RefusalsKeepTheDatabaseAndDownloadsUntouched) {
  // Builds 20,001 entries, f0 to f20000, one more than the recipe accepts. The second text is cut
  // before f20000 and so holds exactly 20,000, which passes the size check and fails only when the
  // archive is compared with it.
  std::string many = R"({"checksums":{)";
  for (int i = 0; i < 20001; i++) many += (i ? "," : "") + std::string("\"f") + std::to_string(i) + "\":\"00\"";
  std::string exactly = many.substr(0, many.rfind(",\"f20000\"")) + "}}";
  many += "}}";
  // A single added space is enough to change the digest.
  std::string offWPCLI = wpcli_ + " ";
  struct Case {
    std::string name;
    // Run after SetUp, which would otherwise overwrite the change. The lambdas capture by
    // reference and are used only while these locals live.
    std::function<void()> arrange;
    std::string want;
    std::size_t fetches, runs;
  } cases[] = {
      {"a preflight printing something else", [&] { preflight_ = "EMPTY?\n"; },
       "WordPress requires an empty accessible database; no database changes were made", 0, 1},
      {"no upgrade offer",
       [&] { served_[offersURL()] = R"({"offers":[{"response":"latest","version":"6.8.1","packages":{"full":")" +
                                    releaseURL("6.8.1") + R"("}}]})"; },
       "no authenticated stable WordPress release was offered", 1, 1},
      {"offers that are not JSON", [&] { served_[offersURL()] = "<html>"; }, "invalid official WordPress version metadata",
       1, 1},
      {"an empty inventory", [&] { served_[inventoryURL("6.8.1")] = R"({"checksums":{}})"; },
       "invalid official WordPress checksum inventory", 2, 1},
      {"an inventory of 20,001 files", [&] { served_[inventoryURL("6.8.1")] = many; },
       "invalid official WordPress checksum inventory", 2, 1},
      {"an inventory of 20,000 files", [&] { served_[inventoryURL("6.8.1")] = exactly; },
       "official WordPress inventory did not match index.php", 3, 1},
      {"WP-CLI one byte off", [&] { served_[wpcliURL()] = offWPCLI; },
       "WP-CLI failed its pinned official SHA-256 verification", 4, 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Undoes the previous case: every served address and the preflight answer are written afresh.
    SetUp();
    // A refused project stays on disk, so each case gets a directory of its own.
    o_.destination = projects_ + "/blog" + std::to_string(i++);
    c.arrange();
    EXPECT_EQ(create(), c.want) << c.name;
    // Zero downloads in the first case shows that the database is checked before anything is
    // fetched.
    EXPECT_EQ(fetched_.size(), c.fetches) << c.name;
    EXPECT_EQ(ran_.size(), c.runs) << c.name << ": WP-CLI never ran";
    EXPECT_FALSE(fs::exists(o_.destination + "/wp-config.php")) << c.name;
    EXPECT_FALSE(fs::exists(o_.destination + "/.vqx-template.json")) << c.name;
    EXPECT_TRUE(workDirsGone()) << c.name;
    // Without this the next preflight would not be the first logged run and would get the wrong
    // answer, and the counts would add up across cases.
    fetched_.clear(), ran_.clear();
  }
}

// The preflight script itself, run by Debian's PHP: a database that cannot
// be reached ends it with its own failure, which run reports by its label.
TEST_F(WordPressRecipe, ThePreflightFailsOnAnUnreachableDatabase) {
  // With no runner set, the builder starts PHP itself. The test relies on no database accepting
  // the fixture's credentials on port 3307.
  builder_.runner = nullptr;
  EXPECT_EQ(create(), "WordPress empty-database preflight failed; the private project is retained for inspection");
  // The failed preflight has to stop the recipe before its first download.
  EXPECT_TRUE(fetched_.empty());
}

}  // namespace
}  // namespace vqx::templates
