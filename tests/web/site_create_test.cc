// site create of the built vqx, run as the test account on a web host of its
// own (web_host.h): the refusals that must come before any runtime is
// resolved or any project directory exists, and the template's own checks
// on the runtime that was resolved; then whole creates against stand-ins of
// the template origins (one HTTPS download server in the host's network
// namespace under the names the build's origins use, template_origins.h):
// WordPress into a MariaDB service of the daemon, Laravel with Composer from
// its origin's stand-in, phpMyAdmin on the kit's PHP relabelled 8.3.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/process.h"
#include "internal/templates/builder.h"
#include "tests/support/account.h"
#include "tests/support/tempdir.h"
#include "tests/web/template_origins.h"
#include "tests/web/web_host.h"
#include "vqx/build_info.h"

namespace vqx::cli {
namespace {

namespace fs = std::filesystem;
using Ran = testing::WebHost::Ran;

// One web host and one set of template origins are started for the whole suite, and the static
// helpers send commands, page requests and SQL through them. State therefore carries over between
// tests: routing stays enabled, and packages and sites remain. The refusal test needs a host
// without routing and without other sites, so it comes first; the later ones enable routing
// themselves and use domains, directories and databases of their own.
class SiteCreateCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A machine that cannot run a web host skips with the reason, while a host that should start
    // and does not is a failure. Both leave host_ null.
    if (auto why = testing::WebHost::unavailable()) GTEST_SKIP() << *why;
    auto host = testing::WebHost::startForTest("sc");
    ASSERT_TRUE(host) << host.error().message;
    host_ = host->release();
    origins_ = new testing::TemplateOrigins(*host_);
  }
  static void TearDownTestSuite() {
    // The origins hold on to the host they were built over, so they go first.
    delete origins_;
    origins_ = nullptr;
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    // The static helpers dereference host_ without a check, so no test body may run when the
    // suite's setup left it null.
    if (!host_) GTEST_SKIP() << "not set up";
  }

  static std::string sub(const std::string& name) { return host_->dir().sub(name); }
  static Ran vqx(std::vector<std::string> args) { return host_->vqx(std::move(args)); }
  // The parse does not throw on bad output but gives a discarded value, so the EXPECT above it can
  // still show what the command printed on standard error.
  static nlohmann::json json(std::vector<std::string> args) {
    args.push_back("--json");
    Ran r = vqx(args);
    EXPECT_TRUE(r.ok) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  // What the data root holds of packages and tools.
  static std::set<std::string> installed() {
    std::set<std::string> out;
    for (std::string d : {"/packages", "/tools"}) {
      // The error code form lets a directory that does not exist yet count as empty. Only
      // top-level paths are collected, so two results differ when an entry appears or goes, not
      // when one changes inside.
      std::error_code ec;
      for (auto& e : fs::directory_iterator(host_->root() + d, ec)) out.insert(e.path().string());
    }
    return out;
  }

  // The compatibility line of the kit's package of that kind.
  static std::string kitLine(const std::string& kind) { return testing::TemplateOrigins::kitLine(kind); }
  static std::pair<std::vector<std::string>, std::string> standInOrigins() {
    return testing::TemplateOrigins::standIn();
  }
  static std::string serveOrigins(const std::string& kind) { return origins_->serve(kind); }
  static void trustOrigins() { origins_->trust(); }
  static std::string prepareOrigins() { return origins_->prepare(); }
  static std::string prepareWordPress() { return origins_->prepareWordPress(); }

  // One statement through the kit's client as the service's account: the
  // rows, tab-separated.
  static std::string sql(const std::string& statement) {
    // Callers compare the whole output, so the newline after the last row belongs to the expected
    // text, and a query without rows gives an empty string.
    Ran r = origins_->sql(statement);
    EXPECT_TRUE(r.ok) << statement << ": " << r.err;
    return r.out;
  }
  // A new empty database and the two private WordPress input files for it.
  static void wordpressInputs(const std::string& database) {
    EXPECT_EQ(origins_->wordpressInputs(database), "");
  }
  static std::vector<std::string> wordpress(const std::string& domain, const std::string& database) {
    return origins_->wordpress(domain, database);
  }
  static std::string page(const std::string& domain, bool tls = true) {
    // --resolve sends the request to the loopback address without DNS while the URL keeps the
    // domain, so the web server picks the site by its real name.
    if (!tls) return host_->curl({"--resolve", domain + ":80:127.0.0.1", "http://" + domain + "/"});
    // curl is given the host's own local authority, so the site's certificate is verified and not
    // merely ignored.
    const std::string authority = host_->root() + "/web/storage/pki/authorities/local/root.crt";
    return host_->curl({"--resolve", domain + ":443:127.0.0.1", "--cacert", authority, "https://" + domain + "/"});
  }
  static bool listed(const std::string& domain) {
    const auto sites = json({"sites"});
    for (const auto& s : sites["sites"]) {
      if (s["site"]["domain"] == domain) return true;
    }
    return false;
  }
  // Gives 0 when the path cannot be read, so a missing file fails a comparison with 0600. The mask
  // drops the file type: 0100600 becomes 0600.
  static unsigned mode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  static constexpr const char* kAdminPassword = testing::TemplateOrigins::kAdminPassword;

  static inline testing::TemplateOrigins* origins_ = nullptr;
  static inline testing::WebHost* host_ = nullptr;
};

// First a create without routing, then one case for each refusal, and last a refusal that comes
// only after the PHP runtime is resolved. The path blog is shared by most cases and has to stay
// absent throughout, since an existing directory would be refused for another reason.
TEST_F(SiteCreateCommand, RefusesBeforeAnythingIsResolvedOrCreated) {
  const std::string blog = sub("blog");
  // Has to run before routing is enabled below.
  Ran unrouted = vqx({"site", "create", "blog.test", blog, "--template", "phpmyadmin"});
  EXPECT_FALSE(unrouted.ok);
  EXPECT_EQ(unrouted.err, "vqx: enable routing first with vqx web enable --email EMAIL\n");
  EXPECT_FALSE(fs::exists(blog));

  ASSERT_EQ(json({"web", "enable", "--email", "ops@example.com"})["applied"], true);
  testing::makeAccountDir(host_->account(), sub("static"), 0755);
  testing::writeAccountFile(host_->account(), sub("static/index.html"), "static\n", 0644);
  // This site's name and alias are what the first two cases collide with.
  ASSERT_EQ(json({"site", "add", "static.test", sub("static"), "--type", "static", "--tls", "off", "--aliases",
                  "www.static.test"})["applied"],
            true);
  // Taken after routing is enabled and the site added, so that whatever those steps install is not
  // blamed on a refused create.
  auto before = installed();

  testing::makeAccountDir(host_->account(), sub("empty"), 0755);
  // A check that follows links would report this path as free, because its target does not exist;
  // the link itself has to count as existing.
  fs::create_symlink(sub("nowhere"), sub("dangling"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"another site's alias", {"www.static.test", blog, "--template", "phpmyadmin"},
       "vqx: that hostname is already registered\n"},
      {"another site's name in capitals", {"STATIC.test", blog, "--template", "phpmyadmin"},
       "vqx: that hostname is already registered\n"},
      {"an empty directory", {"blog.test", sub("empty"), "--template", "laravel"},
       "vqx: choose a new project directory; existing files are never replaced\n"},
      {"a dangling link", {"blog.test", sub("dangling"), "--template", "laravel"},
       "vqx: choose a new project directory; existing files are never replaced\n"},
      {"five words", {"blog.test", blog, "extra", "--template", "laravel"},
       "vqx: use vqx site create DOMAIN /absolute/new/path --template laravel|wordpress|phpmyadmin\n"},
      {"--port", {"blog.test", blog, "--template", "laravel", "--port", "8080"},
       "vqx: --port is not valid when creating a site\n"},
      {"--node with WordPress",
       {"blog.test", blog, "--template", "wordpress", "--node", "24", "--database-file", sub("db.json"),
        "--admin-file", sub("admin.json")},
       "vqx: --node applies only to the Laravel frontend build\n"},
      {"only --database-file", {"blog.test", blog, "--template", "wordpress", "--database-file", sub("db.json")},
       "vqx: WordPress requires --admin-file with a clean absolute private JSON file\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"site", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = vqx(args);
    EXPECT_FALSE(r.ok) << c.name;
    // Comparing the whole text also shows that the "Preparing" line, with which a WordPress create
    // begins, was not printed.
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(installed(), before) << c.name << ": nothing was installed";
    EXPECT_FALSE(fs::exists(blog)) << c.name;
  }
  // The empty directory given to one of the cases was refused and also left untouched.
  EXPECT_TRUE(fs::is_empty(sub("empty")));

  // phpMyAdmin on the kit's PHP line resolves that runtime, which is then
  // refused by the template before anything is downloaded or created.
  Ran older = vqx({"site", "create", "pma.test", sub("pma"), "--template", "phpmyadmin", "--php", "8.2"});
  EXPECT_FALSE(older.ok);
  // Only the end is compared, since resolving the runtime may print something before the refusal.
  EXPECT_TRUE(older.err.ends_with("vqx: this phpMyAdmin release requires managed PHP 8.3\n")) << older.err;
  EXPECT_FALSE(fs::exists(sub("pma")));
  EXPECT_FALSE(fs::exists(host_->root() + "/tools/templates"));
  auto sites = json({"sites"})["sites"];
  // The one site is static.test, so neither the refused names nor the phpMyAdmin attempt left a
  // registration.
  EXPECT_EQ(sites.size(), 1u) << sites.dump();
}

// Three creates, each into a new empty database of the daemon's MariaDB
// service: the local default (https), --tls off and --json.
TEST_F(SiteCreateCommand, WordPressIsInstalledIntoAnEmptyDatabaseAndServed) {
  const std::string ready = prepareWordPress();
  if (ready == "skip") GTEST_SKIP() << "this build's template origins are the official ones";
  ASSERT_EQ(ready, "");
  // The result is not checked, because an earlier test may already have enabled routing.
  vqx({"web", "enable", "--email", "ops@example.com"});  // when run alone
  const auto origins = templates::builtOrigins();
  const std::string zip = testing::readFile(sub("origin-good/release/wordpress-6.8.1.zip"));
  const std::string wpcli = testing::readFile(testing::supportScript("fake-wp-cli.php"));
  // The build pins the digest of this script. If the script and the build disagree, the test stops
  // here and not later inside a create.
  ASSERT_EQ(templates::digest(wpcli), templates::builtWPCLIDigest());

  struct Case {
    std::string domain;
    std::vector<std::string> extra;
    bool tls, json;
  } cases[] = {
      {"blog.test", {}, true, false},
      {"plain.test", {"--tls", "off"}, false, false},
      {"quiet.test", {"--json"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    // The first label names both the database and the project directory: blog.test gives blog.
    // That directory must not exist yet, which the refusal test also guarantees for blog.
    const std::string database = c.domain.substr(0, c.domain.find('.'));
    const std::string dir = sub(database);
    const std::string address = (c.tls ? "https://" : "http://") + c.domain;
    // Creates the database and the input files that the command line from wordpress() refers to,
    // so it comes before the run.
    wordpressInputs(database);
    auto args = wordpress(c.domain, database);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Ran r = vqx(args);
    ASSERT_TRUE(r.ok) << r.err;

    EXPECT_TRUE(r.err.starts_with(
        "Preparing wordpress privately. Public routing is enabled only after initialization.\n"))
        << r.err;
    // With --json the closing sentence is left out of standard error and the result goes to
    // standard output; the opening notice is printed either way.
    if (c.json) {
      EXPECT_EQ(r.err.find("is ready"), std::string::npos) << r.err;
      auto result = nlohmann::json::parse(r.out, nullptr, false);
      EXPECT_EQ(result["applied"], true) << r.out;
    } else {
      // The name is the template's own with its first letter raised, hence "Wordpress" and not the
      // product's spelling.
      EXPECT_TRUE(r.err.ends_with("Wordpress is ready at " + address + "\n")) << r.err;
    }
    EXPECT_TRUE(listed(c.domain));
    EXPECT_EQ(page(c.domain, c.tls), "WordPress stand-in");

    const std::string config = testing::readFile(dir + "/wp-config.php");
    // The file holds the database password and the salts, so only its owner may read it.
    EXPECT_EQ(mode(dir + "/wp-config.php"), 0600u);
    EXPECT_NE(config.find("define('DB_HOST', '127.0.0.1:" + std::to_string(origins_->dbPort()) + "');\n"),
              std::string::npos);
    EXPECT_NE(config.find("define('WP_HOME', '" + address + "');\n"), std::string::npos) << config;
    EXPECT_NE(config.find("define('WP_SITEURL', '" + address + "');\n"), std::string::npos);
    // A set drops repeats, so a size of 8 proves that WordPress's four keys and four salts are all
    // present and all different. A value shared by two of them would give 7.
    std::set<std::string> salts;
    static const std::regex salt("define\\('[A-Z_]+_(KEY|SALT)', '([0-9a-f]{64})'\\);\n");
    for (std::sregex_iterator it(config.begin(), config.end(), salt), end; it != end; ++it) salts.insert((*it)[2]);
    EXPECT_EQ(salts.size(), 8u) << config;
    // WP-CLI is needed only during the create and must not stay behind in the directory that is
    // served.
    EXPECT_FALSE(fs::exists(dir + "/wp-cli.phar"));
    std::error_code ec;
    // The working directory for templates may be missing or empty, but nothing may be left in it.
    EXPECT_TRUE(!fs::exists(host_->root() + "/tools/templates") || fs::is_empty(host_->root() + "/tools/templates", ec));

    auto record = nlohmann::json::parse(testing::readFile(dir + "/.vqx-template.json"), nullptr, false);
    EXPECT_EQ(mode(dir + "/.vqx-template.json"), 0600u);
    EXPECT_EQ(record["template"], "wordpress");
    EXPECT_EQ(record["version"], "6.8.1");
    EXPECT_EQ(record["directory"], dir);
    EXPECT_EQ(record["documentRoot"], dir);
    EXPECT_EQ(record["initialized"], true);
    EXPECT_EQ(record["sources"],
              nlohmann::json::parse(nlohmann::json::array(
                  {{{"url", origins.wordPressDownload + "/release/wordpress-6.8.1.zip"},
                    {"sha256", templates::digest(zip)}},
                   {{"url", origins.codeHost + "/wp-cli/wp-cli/releases/download/v2.12.0/wp-cli-2.12.0.phar"},
                    {"sha256", templates::digest(wpcli)}}}).dump()));
    EXPECT_EQ(testing::readFile(dir + "/.php-version"), origins_->phpLine() + "\n");
    EXPECT_EQ(mode(dir + "/.php-version"), 0644u);

    // The two WP-CLI runs, as the stand-in logged their arguments; the
    // passwords reached it only on standard input and through wp-config.php.
    std::vector<nlohmann::json> runs;
    // The log has one JSON array per run, one run per line.
    std::istringstream lines(testing::readFile(dir + "/wp-cli-arguments.log"));
    for (std::string line; std::getline(lines, line);) runs.push_back(nlohmann::json::parse(line, nullptr, false));
    // Stops the test on another count, as both entries are indexed below.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], nlohmann::json({"--path=" + dir, "--no-color", "--skip-plugins", "--skip-themes",
                                       "--skip-packages", "core", "install", "--url=" + address,
                                       "--title=Stand-in Blog", "--admin_user=editor",
                                       "--admin_email=editor@example.com", "--skip-email", "--prompt=admin_password"}));
    // The second run asks WP-CLI whether the installation took effect, so a create does not rest
    // on the exit of the install alone.
    EXPECT_EQ(runs[1], nlohmann::json({"--path=" + dir, "--skip-plugins", "--skip-themes", "--skip-packages", "core",
                                       "is-installed"}));
    // Reading the tables directly shows that the install reached the database meant for this site,
    // with the address chosen by --tls.
    EXPECT_EQ(sql("SELECT user_login, user_email FROM `" + database + "`.wp_users"), "editor\teditor@example.com\n");
    EXPECT_EQ(sql("SELECT option_value FROM `" + database + "`.wp_options WHERE option_name = 'siteurl'"),
              address + "\n");
  }
  // The managed PHP carries its own MySQL driver.
  int phps = 0;
  for (auto& e : fs::directory_iterator(host_->root() + "/packages")) {
    // The directory also holds packages of other kinds.
    if (!e.path().filename().string().starts_with("php-")) continue;
    phps++;
    Ran modules = host_->run({(e.path() / "bin/php").string(), "-m"});
    // The newlines on both sides make this match a whole line of the module list, so a longer name
    // that merely contains the word does not count.
    EXPECT_NE(modules.out.find("\nmysqlnd\n"), std::string::npos) << modules.out << modules.err;
    EXPECT_NE(modules.out.find("\npdo_mysql\n"), std::string::npos) << modules.out << modules.err;
  }
  // The three creates share one installed PHP; a second package would mean that a later create had
  // installed its own.
  EXPECT_EQ(phps, 1);
  // Nothing kept in the projects or the data root (its packages aside)
  // holds the administrator password.
  for (const std::string& tree : {sub("blog"), sub("plain"), sub("quiet"), host_->root()}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Keeps the walk from descending into the packages, which the search leaves out.
      if (it->path() == host_->root() + "/packages") it.disable_recursion_pending();
      // Files above 8 MiB, 8388608 bytes, are passed over, so the search covers only those up to
      // that size.
      if (!it->is_regular_file() || it->file_size() > (8 << 20)) continue;
      EXPECT_EQ(testing::readFile(it->path().string()).find(kAdminPassword), std::string::npos) << it->path();
    }
  }
  // WP-CLI came from the code host through its redirect to the asset host.
  const std::string log = testing::readFile(sub("origin.log"));
  // The log writes each request as host, port and path, so the port is needed to match the entries
  // below.
  const std::string port = standInOrigins().second;
  EXPECT_NE(log.find("code.test:" + port + " /wp-cli/wp-cli/releases/download/v2.12.0/wp-cli-2.12.0.phar\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("assets.code.test:" + port + " /asset/wp-cli.phar\n"), std::string::npos) << log;
  // Dropped so that the databases do not stay behind for the tests that follow.
  for (const auto& c : cases) sql("DROP DATABASE `" + c.domain.substr(0, c.domain.find('.')) + "`");
}

// The three creates fail at successively later points: before any download, after the download of
// WP-CLI, and after the project is initialised. The last one keeps a usable project, and none of
// them may leave a listed site.
TEST_F(SiteCreateCommand, WordPressFailuresPublishNothing) {
  const std::string ready = prepareWordPress();
  if (ready == "skip") GTEST_SKIP() << "this build's template origins are the official ones";
  ASSERT_EQ(ready, "");
  vqx({"web", "enable", "--email", "ops@example.com"});  // when run alone
  const std::string tail = " before retrying\n";

  // A database that holds a table: refused before any download, unchanged.
  wordpressInputs("full");
  // The database is new and empty until this table is added, so the table alone causes the
  // refusal.
  sql("CREATE TABLE `full`.keep (id INT)");
  // The origins log every request they serve, so an unchanged size after the run proves that none
  // was made.
  const auto requests = testing::readFile(sub("origin.log")).size();
  Ran full = vqx(wordpress("full.test", "full"));
  EXPECT_FALSE(full.ok);
  EXPECT_TRUE(full.err.ends_with("vqx: WordPress empty-database preflight failed; the private project is retained "
                                 "for inspection. No site was published. If created, inspect the private directory "
                                 "at " + sub("full") + tail))
      << full.err;
  // The table is still there and no WordPress table has joined it.
  EXPECT_EQ(sql("SHOW TABLES FROM `full`"), "keep\n");
  EXPECT_EQ(testing::readFile(sub("origin.log")).size(), requests);
  EXPECT_FALSE(listed("full.test"));

  // WP-CLI one byte off its pinned digest: refused before wp-config.php.
  const std::string phar = sub("origin-good/asset/wp-cli.phar");
  std::string bytes = testing::readFile(phar);
  // Flipping one bit keeps the length, so only the digest can tell the difference.
  bytes.back() ^= 1;
  testing::writeFile(phar, bytes, 0644);
  wordpressInputs("tampered");
  Ran tampered = vqx(wordpress("tampered.test", "tampered"));
  // The same flip again restores the byte, for example 0x0A to 0x0B and back. It is done before
  // the checks because later creates are served the same file.
  bytes.back() ^= 1;
  testing::writeFile(phar, bytes, 0644);
  EXPECT_FALSE(tampered.ok);
  EXPECT_TRUE(tampered.err.ends_with("vqx: WP-CLI failed its pinned official SHA-256 verification. No site was "
                                     "published. If created, inspect the private directory at " + sub("tampered") +
                                     tail))
      << tampered.err;
  EXPECT_FALSE(fs::exists(sub("tampered/wp-config.php")));
  // The database is still empty, so the failed verification came before any installation.
  EXPECT_EQ(sql("SHOW TABLES FROM `tampered`"), "");
  EXPECT_FALSE(listed("tampered.test"));

  // A build whose page answers 500: the health gate refuses the site; the
  // project stays initialised with its record and pin.
  ASSERT_EQ(serveOrigins("broken"), "");
  wordpressInputs("broken");
  Ran broken = vqx(wordpress("broken.test", "broken"));
  // The good origins are put back before the results are checked, so a failure below does not
  // leave the broken build to later tests.
  ASSERT_EQ(serveOrigins("good"), "");
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.err.starts_with("Preparing wordpress privately.")) << broken.err;
  // Searched for in the middle of the text, because the reason that follows the colon is not fixed
  // here.
  EXPECT_NE(broken.err.find("vqx: the project is initialized at " + sub("broken") + " but routing could not complete: "),
            std::string::npos)
      << broken.err;
  // The record and the PHP pin show that initialisation finished and that only the routing step
  // was refused.
  EXPECT_TRUE(fs::exists(sub("broken/.vqx-template.json")));
  EXPECT_EQ(testing::readFile(sub("broken/.php-version")), origins_->phpLine() + "\n");
  EXPECT_FALSE(listed("broken.test"));
  for (std::string database : {"full", "tampered", "broken"}) sql("DROP DATABASE `" + database + "`");
}

// Laravel with the fake Composer, installed on the way from the Composer
// origin's stand-in, and the kit's Node: the site serves public/.
TEST_F(SiteCreateCommand, LaravelIsBuiltWithComposerInstalledOnTheWay) {
  // Laravel needs no MariaDB service here, so only the origins are prepared.
  const std::string ready = prepareOrigins();
  if (ready == "skip") GTEST_SKIP() << "this build's template origins are the official ones";
  ASSERT_EQ(ready, "");
  static const std::regex form("^https://127\\.0\\.0\\.1:([0-9]+)$");
  // The match points into the matched text, which is a constant of the build, so port can still be
  // used further down.
  std::cmatch port;
  if (!std::regex_match(build::kComposerOrigin, port, form)) GTEST_SKIP() << "the build's Composer origin is not local";
  vqx({"web", "enable", "--email", "ops@example.com"});  // when run alone

  // The Composer download service's stand-in, serving a PHAR whose
  // create-project copies the skeleton of tests/support.
  const std::string dir = sub("composer-origin");
  fs::create_directories(dir + "/download/2.8.10");
  // PHP refuses to write PHAR archives by default, so the setting is switched off for this one
  // run. The archive is built by the system's PHP and not by the kit's.
  auto phar = core::run({.argv = {"/usr/bin/php8.2", "-d", "phar.readonly=0", testing::supportScript("fake-composer.php"),
                                  dir + "/download/2.8.10/composer.phar", testing::supportScript("laravel-skeleton"),
                                  "full"}},
                        {.stderrMode = core::RunOptions::Stderr::merge});
  ASSERT_TRUE(phar && phar->status.success()) << (phar ? phar->out : phar.error().message);
  // Computed from the archive just built, so the checksum served below always fits it.
  const std::string sum = templates::digest(testing::readFile(dir + "/download/2.8.10/composer.phar"));
  // Two rules answer the version list and the checksum. The list is JSON inside a JSON string,
  // hence the inner dump(). The archive has no rule, as it lies under the served root at the path
  // that the list names.
  nlohmann::json rules = {
      {"/versions",
       {{"body", nlohmann::json({{"stable", {{{"version", "2.8.10"}, {"path", "/download/2.8.10/composer.phar"}}}}})
                     .dump()}}},
      {"/download/2.8.10/composer.phar.sha256sum", {{"body", sum + "  composer.phar\n"}}}};
  testing::writeFile(dir + "/rules.json", rules.dump(), 0644);
  // The build fixes the Composer origin together with its port, so the server has to listen on
  // exactly that one.
  ASSERT_GT(host_->serve({"--root", dir, "--https", "--port", port[1].str(), "--certificate", sub("composer.crt"),
                          "--rules", dir + "/rules.json", "--origin-file", sub("composer.url")},
                         sub("composer.url")),
            0);
  // Comes after the Composer server is started and before the create, which has to accept that
  // server's certificate.
  trustOrigins();
  const std::string nodeLine = kitLine("node");
  // An empty line would mean that the kit has no Node package, and the command below would get an
  // empty --node.
  ASSERT_NE(nodeLine, "");

  const std::string app = sub("app");
  Ran r = vqx({"site", "create", "app.test", app, "--template", "laravel", "--php", origins_->phpLine(), "--node",
               nodeLine});
  ASSERT_TRUE(r.ok) << r.out << r.err;
  EXPECT_TRUE(r.err.ends_with("Laravel is ready at https://app.test\n")) << r.err;
  EXPECT_TRUE(listed("app.test"));
  EXPECT_EQ(page("app.test"), "Laravel skeleton\n");

  auto record = nlohmann::json::parse(testing::readFile(app + "/.vqx-template.json"), nullptr, false);
  EXPECT_EQ(record["template"], "laravel");
  EXPECT_EQ(record["version"], "11.9.2");
  // The document root is public and not the project itself, so .env and the application's code lie
  // outside what is served.
  EXPECT_EQ(record["documentRoot"], app + "/public");
  // Composer fetches the project, so there is no archive whose address and digest could be
  // recorded.
  EXPECT_FALSE(record.contains("sources"));
  EXPECT_EQ(testing::readFile(app + "/.node-version"), nodeLine + "\n");
  EXPECT_EQ(mode(app + "/.node-version"), 0644u);
  EXPECT_EQ(testing::readFile(app + "/.php-version"), origins_->phpLine() + "\n");
  // .env holds the application's private settings, so it is closed to others, unlike the version
  // pins.
  EXPECT_EQ(mode(app + "/.env"), 0600u);
  // The newlines on both sides require a whole line, so a commented-out or longer entry does not
  // pass.
  EXPECT_NE(testing::readFile(app + "/.env").find("\nAPP_URL=https://app.test\n"), std::string::npos);
  // The manifest comes from the frontend build, the step for which --node was given.
  EXPECT_TRUE(fs::exists(app + "/public/build/manifest.json"));
  EXPECT_TRUE(fs::exists(app + "/migrated"));
  // Composer stays installed for the next project.
  EXPECT_TRUE(fs::exists(host_->root() + "/tools/composer/current.json"));
  auto args = nlohmann::json::parse(testing::readFile(app + "/composer-arguments.json"), nullptr, false);
  // The exact list matters: with --no-scripts and --no-plugins, Composer runs no code of the
  // downloaded packages during create-project.
  EXPECT_EQ(args, nlohmann::json({"create-project", "--no-interaction", "--prefer-dist", "--no-dev", "--no-scripts",
                                  "--no-plugins", "laravel/laravel", app}));
}

// phpMyAdmin on the kit's PHP relabelled 8.3, a kit variant served as the
// stable catalog for this case only: without --php it resolves 8.3.
TEST_F(SiteCreateCommand, PhpMyAdminIsBuiltOnItsDefaultPhp) {
  const std::string ready = prepareOrigins();
  if (ready == "skip") GTEST_SKIP() << "this build's template origins are the official ones";
  ASSERT_EQ(ready, "");
  vqx({"web", "enable", "--email", "ops@example.com"});  // when run alone
  // The variant is served only around the create, because the other tests expect the kit's
  // ordinary PHP line.
  ASSERT_TRUE(host_->serveCatalog("php-8.3"));
  const std::string dir = sub("admin");
  Ran r = vqx({"site", "create", "admin.test", dir, "--template", "phpmyadmin"});
  // The ordinary catalog returns before the result is checked, since a failed ASSERT would leave
  // the test and keep the variant in place.
  ASSERT_TRUE(host_->serveCatalog());
  ASSERT_TRUE(r.ok) << r.out << r.err;
  EXPECT_TRUE(r.err.ends_with("Phpmyadmin is ready at https://admin.test\n")) << r.err;
  EXPECT_TRUE(listed("admin.test"));
  EXPECT_EQ(page("admin.test"), "phpMyAdmin stand-in");

  // No --php was given, so the pin shows which line the template chose by itself. It is the line
  // that the refusal test's message asks for.
  EXPECT_EQ(testing::readFile(dir + "/.php-version"), "8.3\n");
  auto record = nlohmann::json::parse(testing::readFile(dir + "/.vqx-template.json"), nullptr, false);
  EXPECT_EQ(record["template"], "phpmyadmin");
  EXPECT_EQ(record["version"], "5.2.1");
  EXPECT_EQ(record["documentRoot"], dir);
  const std::string tarball = "/phpMyAdmin/5.2.1/phpMyAdmin-5.2.1-all-languages.tar.gz";
  EXPECT_EQ(record["sources"],
            nlohmann::json::parse(nlohmann::json::array(
                {{{"url", templates::builtOrigins().phpMyAdminFiles + tarball},
                  {"sha256", templates::digest(testing::readFile(sub("origin-good") + tarball))}}}).dump()));
  // The configuration and the temporary directory are open to their owner alone.
  EXPECT_EQ(mode(dir + "/config.inc.php"), 0600u);
  EXPECT_EQ(mode(dir + "/.vqx-private/tmp"), 0700u);
  // The release's setup pages must not be reachable on a published site, so their directory has to
  // be gone.
  EXPECT_FALSE(fs::exists(dir + "/setup"));
}

}  // namespace
}  // namespace vqx::cli
