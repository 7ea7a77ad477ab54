// site create of the built vqx, run as the test account on a web host of its
// own (web_host.h): the refusals that must come before any runtime is
// resolved or any project directory exists, and the template's own checks
// on the runtime that was resolved; then whole creates against stand-ins of
// the template origins (one HTTPS download server in the host's network
// namespace under the names the build's origins use): WordPress into a
// MariaDB service of the daemon, Laravel with Composer from its origin's
// stand-in, phpMyAdmin on the kit's PHP relabelled 8.3.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/templates/builder.h"
#include "tests/support/account.h"
#include "tests/support/tempdir.h"
#include "tests/web/web_host.h"
#include "vqx/build_info.h"

namespace vqx::cli {
namespace {

namespace fs = std::filesystem;
using Ran = testing::WebHost::Ran;

class SiteCreateCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = testing::WebHost::unavailable()) GTEST_SKIP() << *why;
    auto host = testing::WebHost::startForTest("sc");
    ASSERT_TRUE(host) << host.error().message;
    host_ = host->release();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    if (!host_) GTEST_SKIP() << "not set up";
  }

  static std::string sub(const std::string& name) { return host_->dir().sub(name); }
  static Ran vqx(std::vector<std::string> args) { return host_->vqx(std::move(args)); }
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
      std::error_code ec;
      for (auto& e : fs::directory_iterator(host_->root() + d, ec)) out.insert(e.path().string());
    }
    return out;
  }


  // The build's template origins when they are stand-in names under .test
  // on one port: those names and the port; nothing otherwise (a build made
  // with the official origins creates nothing here).
  static std::pair<std::vector<std::string>, std::string> standInOrigins() {
    const auto o = templates::builtOrigins();
    static const std::regex form("^https://([a-z0-9.-]+\\.test):([0-9]+)$");
    std::vector<std::string> names;
    std::string port;
    for (const auto* origin : {&o.PhpMyAdminWebsite, &o.PhpMyAdminFiles, &o.WordPressAPI, &o.WordPressDownload,
                               &o.CodeHost, &o.CodeAsset}) {
      std::smatch m;
      if (!std::regex_match(*origin, m, form) || (!port.empty() && m[2] != port)) return {};
      names.push_back(m[1]);
      port = m[2];
    }
    return {names, port};
  }

  // The compatibility line of the kit's package of that kind.
  static std::string kitLine(const std::string& kind) {
    auto signed_ = nlohmann::json::parse(
        testing::readFile(std::string(std::getenv("VQX_BUILD_DIR")) + "/catalog-kit/linux/v1/catalog-stable.json"),
        nullptr, false);
    if (!signed_.is_object() || !signed_["payload"].is_string()) return "";
    auto payload = core::base64Decode(signed_["payload"].get<std::string>());
    auto doc = nlohmann::json::parse(payload.value_or(""), nullptr, false);
    if (!doc.is_object()) return "";
    for (const auto& p : doc["packages"]) {
      if (p["kind"] == kind) return p["compatibilityLine"];
    }
    return "";
  }

  // Writes the WordPress origin's files for an archive whose index.php
  // prints a page ("good") or answers 500 ("broken"), and serves them with
  // the code host's redirect to its asset host. Returns "" or what failed.
  static std::string serveOrigins(const std::string& kind) {
    const auto o = templates::builtOrigins();
    const std::string dir = sub("origin-" + kind);
    auto made = core::run({.argv = {"/usr/bin/python3", "-c", kOriginScript, dir, kind, o.WordPressDownload,
                                    o.CodeAsset, testing::supportScript("fake-wp-cli.php")}},
                          {.timeout = std::chrono::seconds(60)});
    if (!made || !made->status.success()) return "the origin files were not made";
    if (origin_ > 0) host_->stop(origin_);
    std::vector<std::string> args = {"--root", dir, "--https", "--port", standInOrigins().second, "--certificate",
                                     sub("origin.crt"), "--rules", dir + "/rules.json", "--log", sub("origin.log"),
                                     "--origin-file", sub("origin.url")};
    for (const auto& name : standInOrigins().first) args.insert(args.end(), {"--name", name});
    origin_ = host_->serve(args, sub("origin.url"));
    if (origin_ <= 0) return "the template origin did not start";
    trustOrigins();
    return "";
  }

  // The machine's authorities and the certificates of the stand-in origins
  // served so far, for the product only.
  static void trustOrigins() {
    std::string bundle = testing::readFile("/etc/ssl/certs/ca-certificates.crt");
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    for (std::string crt : {"origin.crt", "composer.crt"}) {
      if (fs::exists(sub(crt))) bundle += testing::readFile(sub(crt));
    }
    testing::writeFile(sub("ca-bundle.crt"), bundle, 0644);
  }

  // The template origins under their names, trusted by the product, once
  // per program; "" or what failed ("skip" for official origins).
  static std::string prepareOrigins() {
    if (origins_) return *origins_;
    origins_ = [&]() -> std::string {
      if (standInOrigins().first.empty()) return "skip";
      if (auto e = serveOrigins("good"); !e.empty()) return e;
      host_->mapHosts(standInOrigins().first);
      host_->bind(sub("ca-bundle.crt"), "/etc/ssl/certs/ca-certificates.crt");
      phpLine_ = kitLine("php");
      if (phpLine_.empty()) return "the kit lists no PHP";
      return "";
    }();
    return *origins_;
  }

  // The origins, the daemon's MariaDB service "wp" and the client settings
  // of its account, once per program; "" or what failed.
  static std::string prepareWordPress() {
    if (auto origins = prepareOrigins(); !origins.empty()) return origins;
    if (prepared_) return *prepared_;
    prepared_ = [&]() -> std::string {
      for (std::vector<std::string> step : {std::vector<std::string>{"daemon", "start"},
                                            {"service", "add", "mariadb", "--name", "wp"},
                                            {"service", "start", "wp"}}) {
        Ran r = vqx(step);
        if (!r.ok) return "vqx " + step[0] + " " + step[1] + ": " + r.err;
      }
      Ran env = vqx({"service", "env", "wp", "--json"});
      auto record = nlohmann::json::parse(env.out, nullptr, false)["data"];
      if (!env.ok || !record.is_object() || !record.contains("port")) return "service env: " + env.out + env.err;
      dbPort_ = record["port"].get<int>();
      dbUser_ = record["username"];
      dbPassword_ = record["password"];
      for (auto& e : fs::directory_iterator(host_->root() + "/packages")) {
        if (e.path().filename().string().starts_with("mariadb-") && fs::exists(e.path() / "bin/mariadb")) {
          mariadb_ = (e.path() / "bin/mariadb").string();
        }
      }
      if (mariadb_.empty()) return "no MariaDB client in the data root";
      testing::writeAccountFile(host_->account(), sub("client.cnf"),
                                "[client]\nhost=127.0.0.1\nport=" + std::to_string(dbPort_) + "\nuser=" + dbUser_ +
                                    "\npassword=" + dbPassword_ + "\n",
                                0600);
      return "";
    }();
    return *prepared_;
  }

  // One statement through the kit's client as the service's account: the
  // rows, tab-separated.
  static std::string sql(const std::string& statement) {
    Ran r = host_->run({mariadb_, "--defaults-file=" + sub("client.cnf"), "-N", "-B", "-e", statement});
    EXPECT_TRUE(r.ok) << statement << ": " << r.err;
    return r.out;
  }
  // A new empty database and the two private WordPress input files for it.
  static void wordpressInputs(const std::string& database) {
    sql("CREATE DATABASE `" + database + "`");
    nlohmann::json db = {{"host", "127.0.0.1"}, {"port", dbPort_}, {"name", database}, {"username", dbUser_},
                         {"password", dbPassword_}};
    nlohmann::json admin = {{"username", "editor"}, {"password", kAdminPassword}, {"email", "editor@example.com"},
                            {"title", "Stand-in Blog"}};
    testing::writeAccountFile(host_->account(), sub(database + ".json"), db.dump(), 0600);
    testing::writeAccountFile(host_->account(), sub("admin.json"), admin.dump(), 0600);
  }
  static std::vector<std::string> wordpress(const std::string& domain, const std::string& database) {
    return {"site",          "create", domain,  sub(database),       "--template", "wordpress", "--database-file",
            sub(database + ".json"), "--admin-file", sub("admin.json"), "--php",      phpLine_};
  }
  static std::string page(const std::string& domain, bool tls = true) {
    if (!tls) return host_->curl({"--resolve", domain + ":80:127.0.0.1", "http://" + domain + "/"});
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
  static unsigned mode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  static constexpr const char* kAdminPassword = "correct horse battery staple";
  static constexpr const char* kOriginScript = R"py(
import hashlib, json, os, shutil, sys, zipfile
out, kind, download, asset, wpcli = sys.argv[1:6]
files = {
    "index.php": b"<?php echo 'WordPress stand-in';\n" if kind == "good"
                 else b"<?php http_response_code(500); echo 'broken';\n",
    "wp-settings.php": b"<?php\n",
    "wp-includes/version.php": b"<?php $wp_version = '6.8.1';\n",
    "wp-admin/install.php": b"<?php\n",
}
os.makedirs(out + "/release", exist_ok=True)
os.makedirs(out + "/asset", exist_ok=True)
with zipfile.ZipFile(out + "/release/wordpress-6.8.1.zip", "w") as z:
    for name in ["wordpress/", "wordpress/wp-includes/", "wordpress/wp-admin/"] + ["wordpress/" + n for n in files]:
        zi = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
        zi.create_system = 3
        zi.external_attr = (0o40755 if name.endswith("/") else 0o100644) << 16
        zi.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(zi, files.get(name[len("wordpress/"):], b""))
shutil.copyfile(wpcli, out + "/asset/wp-cli.phar")
offers = {"offers": [
    {"response": "upgrade", "version": "6.9", "packages": {"full": "https://elsewhere.test/release/wordpress-6.9.zip"}},
    {"response": "upgrade", "version": "6.8.1", "packages": {"full": download + "/release/wordpress-6.8.1.zip"}},
]}
inventory = {"checksums": {n: hashlib.md5(d).hexdigest() for n, d in files.items()}}
rules = {
    "/core/version-check/1.7/": {"body": json.dumps(offers)},
    "/core/checksums/1.0/": {"body": json.dumps(inventory)},
    "/wp-cli/wp-cli/releases/download/v2.12.0/wp-cli-2.12.0.phar":
        {"status": 302, "location": asset + "/asset/wp-cli.phar"},
}
with open(out + "/rules.json", "w") as f:
    json.dump(rules, f)
# A phpMyAdmin release as its file server publishes it.
import io, tarfile
top = "phpMyAdmin-5.2.1-all-languages"
os.makedirs(out + "/phpMyAdmin/5.2.1", exist_ok=True)
os.makedirs(out + "/home_page", exist_ok=True)
tarball = out + "/phpMyAdmin/5.2.1/" + top + ".tar.gz"
with tarfile.open(tarball, "w:gz") as t:
    for name, data in [("index.php", b"<?php echo 'phpMyAdmin stand-in';\n"), ("config.sample.inc.php", b"<?php\n"),
                       ("setup/index.php", b"<?php echo 'setup';\n")]:
        ti = tarfile.TarInfo(top + "/" + name)
        ti.size = len(data)
        ti.mode = 0o644
        t.addfile(ti, io.BytesIO(data))
with open(tarball, "rb") as f:
    digest = hashlib.sha256(f.read()).hexdigest()
with open(tarball + ".sha256", "w") as f:
    f.write(digest + "  " + top + ".tar.gz\n")
with open(out + "/home_page/version.json", "w") as f:
    json.dump({"version": "5.2.1", "date": "2023-02-08", "releases": []}, f)
)py";

  static inline std::optional<std::string> origins_, prepared_;
  static inline pid_t origin_ = -1;
  static inline int dbPort_ = 0;
  static inline std::string dbUser_, dbPassword_, mariadb_, phpLine_;
  static inline testing::WebHost* host_ = nullptr;
};

TEST_F(SiteCreateCommand, RefusesBeforeAnythingIsResolvedOrCreated) {
  const std::string blog = sub("blog");
  Ran unrouted = vqx({"site", "create", "blog.test", blog, "--template", "phpmyadmin"});
  EXPECT_FALSE(unrouted.ok);
  EXPECT_EQ(unrouted.err, "vqx: enable routing first with vqx web enable --email EMAIL\n");
  EXPECT_FALSE(fs::exists(blog));

  ASSERT_EQ(json({"web", "enable", "--email", "ops@example.com"})["applied"], true);
  testing::makeAccountDir(host_->account(), sub("static"), 0755);
  testing::writeAccountFile(host_->account(), sub("static/index.html"), "static\n", 0644);
  ASSERT_EQ(json({"site", "add", "static.test", sub("static"), "--type", "static", "--tls", "off", "--aliases",
                  "www.static.test"})["applied"],
            true);
  auto before = installed();

  testing::makeAccountDir(host_->account(), sub("empty"), 0755);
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
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(installed(), before) << c.name << ": nothing was installed";
    EXPECT_FALSE(fs::exists(blog)) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(sub("empty")));

  // phpMyAdmin on the kit's PHP line resolves that runtime, which is then
  // refused by the template before anything is downloaded or created.
  Ran older = vqx({"site", "create", "pma.test", sub("pma"), "--template", "phpmyadmin", "--php", "8.2"});
  EXPECT_FALSE(older.ok);
  EXPECT_TRUE(older.err.ends_with("vqx: this phpMyAdmin release requires managed PHP 8.3\n")) << older.err;
  EXPECT_FALSE(fs::exists(sub("pma")));
  EXPECT_FALSE(fs::exists(host_->root() + "/tools/templates"));
  auto sites = json({"sites"})["sites"];
  EXPECT_EQ(sites.size(), 1u) << sites.dump();
}

// Three creates, each into a new empty database of the daemon's MariaDB
// service: the local default (https), --tls off and --json.
TEST_F(SiteCreateCommand, WordPressIsInstalledIntoAnEmptyDatabaseAndServed) {
  const std::string ready = prepareWordPress();
  if (ready == "skip") GTEST_SKIP() << "this build's template origins are the official ones";
  ASSERT_EQ(ready, "");
  vqx({"web", "enable", "--email", "ops@example.com"});  // when run alone
  const auto origins = templates::builtOrigins();
  const std::string zip = testing::readFile(sub("origin-good/release/wordpress-6.8.1.zip"));
  const std::string wpcli = testing::readFile(testing::supportScript("fake-wp-cli.php"));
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
    const std::string database = c.domain.substr(0, c.domain.find('.'));
    const std::string dir = sub(database);
    const std::string address = (c.tls ? "https://" : "http://") + c.domain;
    wordpressInputs(database);
    auto args = wordpress(c.domain, database);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Ran r = vqx(args);
    ASSERT_TRUE(r.ok) << r.err;

    EXPECT_TRUE(r.err.starts_with(
        "Preparing wordpress privately. Public routing is enabled only after initialization.\n"))
        << r.err;
    if (c.json) {
      EXPECT_EQ(r.err.find("is ready"), std::string::npos) << r.err;
      auto result = nlohmann::json::parse(r.out, nullptr, false);
      EXPECT_EQ(result["applied"], true) << r.out;
    } else {
      EXPECT_TRUE(r.err.ends_with("Wordpress is ready at " + address + "\n")) << r.err;
    }
    EXPECT_TRUE(listed(c.domain));
    EXPECT_EQ(page(c.domain, c.tls), "WordPress stand-in");

    const std::string config = testing::readFile(dir + "/wp-config.php");
    EXPECT_EQ(mode(dir + "/wp-config.php"), 0600u);
    EXPECT_NE(config.find("define('DB_HOST', '127.0.0.1:" + std::to_string(dbPort_) + "');\n"), std::string::npos);
    EXPECT_NE(config.find("define('WP_HOME', '" + address + "');\n"), std::string::npos) << config;
    EXPECT_NE(config.find("define('WP_SITEURL', '" + address + "');\n"), std::string::npos);
    std::set<std::string> salts;
    static const std::regex salt("define\\('[A-Z_]+_(KEY|SALT)', '([0-9a-f]{64})'\\);\n");
    for (std::sregex_iterator it(config.begin(), config.end(), salt), end; it != end; ++it) salts.insert((*it)[2]);
    EXPECT_EQ(salts.size(), 8u) << config;
    EXPECT_FALSE(fs::exists(dir + "/wp-cli.phar"));
    std::error_code ec;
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
                  {{{"url", origins.WordPressDownload + "/release/wordpress-6.8.1.zip"},
                    {"sha256", templates::digest(zip)}},
                   {{"url", origins.CodeHost + "/wp-cli/wp-cli/releases/download/v2.12.0/wp-cli-2.12.0.phar"},
                    {"sha256", templates::digest(wpcli)}}}).dump()));
    EXPECT_EQ(testing::readFile(dir + "/.php-version"), phpLine_ + "\n");
    EXPECT_EQ(mode(dir + "/.php-version"), 0644u);

    // The two WP-CLI runs, as the stand-in logged their arguments; the
    // passwords reached it only on standard input and through wp-config.php.
    std::vector<nlohmann::json> runs;
    std::istringstream lines(testing::readFile(dir + "/wp-cli-arguments.log"));
    for (std::string line; std::getline(lines, line);) runs.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], nlohmann::json({"--path=" + dir, "--no-color", "--skip-plugins", "--skip-themes",
                                       "--skip-packages", "core", "install", "--url=" + address,
                                       "--title=Stand-in Blog", "--admin_user=editor",
                                       "--admin_email=editor@example.com", "--skip-email", "--prompt=admin_password"}));
    EXPECT_EQ(runs[1], nlohmann::json({"--path=" + dir, "--skip-plugins", "--skip-themes", "--skip-packages", "core",
                                       "is-installed"}));
    EXPECT_EQ(sql("SELECT user_login, user_email FROM `" + database + "`.wp_users"), "editor\teditor@example.com\n");
    EXPECT_EQ(sql("SELECT option_value FROM `" + database + "`.wp_options WHERE option_name = 'siteurl'"),
              address + "\n");
  }
  // The managed PHP carries its own MySQL driver.
  int phps = 0;
  for (auto& e : fs::directory_iterator(host_->root() + "/packages")) {
    if (!e.path().filename().string().starts_with("php-")) continue;
    phps++;
    Ran modules = host_->run({(e.path() / "bin/php").string(), "-m"});
    EXPECT_NE(modules.out.find("\nmysqlnd\n"), std::string::npos) << modules.out << modules.err;
    EXPECT_NE(modules.out.find("\npdo_mysql\n"), std::string::npos) << modules.out << modules.err;
  }
  EXPECT_EQ(phps, 1);
  // Nothing kept in the projects or the data root (its packages aside)
  // holds the administrator password.
  for (const std::string& tree : {sub("blog"), sub("plain"), sub("quiet"), host_->root()}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path() == host_->root() + "/packages") it.disable_recursion_pending();
      if (!it->is_regular_file() || it->file_size() > (8 << 20)) continue;
      EXPECT_EQ(testing::readFile(it->path().string()).find(kAdminPassword), std::string::npos) << it->path();
    }
  }
  // WP-CLI came from the code host through its redirect to the asset host.
  const std::string log = testing::readFile(sub("origin.log"));
  const std::string port = standInOrigins().second;
  EXPECT_NE(log.find("code.test:" + port + " /wp-cli/wp-cli/releases/download/v2.12.0/wp-cli-2.12.0.phar\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("assets.code.test:" + port + " /asset/wp-cli.phar\n"), std::string::npos) << log;
  for (const auto& c : cases) sql("DROP DATABASE `" + c.domain.substr(0, c.domain.find('.')) + "`");
}

TEST_F(SiteCreateCommand, WordPressFailuresPublishNothing) {
  const std::string ready = prepareWordPress();
  if (ready == "skip") GTEST_SKIP() << "this build's template origins are the official ones";
  ASSERT_EQ(ready, "");
  vqx({"web", "enable", "--email", "ops@example.com"});  // when run alone
  const std::string tail = " before retrying\n";

  // A database that holds a table: refused before any download, unchanged.
  wordpressInputs("full");
  sql("CREATE TABLE `full`.keep (id INT)");
  const auto requests = testing::readFile(sub("origin.log")).size();
  Ran full = vqx(wordpress("full.test", "full"));
  EXPECT_FALSE(full.ok);
  EXPECT_TRUE(full.err.ends_with("vqx: WordPress empty-database preflight failed; the private project is retained "
                                 "for inspection. No site was published. If created, inspect the private directory "
                                 "at " + sub("full") + tail))
      << full.err;
  EXPECT_EQ(sql("SHOW TABLES FROM `full`"), "keep\n");
  EXPECT_EQ(testing::readFile(sub("origin.log")).size(), requests);
  EXPECT_FALSE(listed("full.test"));

  // WP-CLI one byte off its pinned digest: refused before wp-config.php.
  const std::string phar = sub("origin-good/asset/wp-cli.phar");
  std::string bytes = testing::readFile(phar);
  bytes.back() ^= 1;
  testing::writeFile(phar, bytes, 0644);
  wordpressInputs("tampered");
  Ran tampered = vqx(wordpress("tampered.test", "tampered"));
  bytes.back() ^= 1;
  testing::writeFile(phar, bytes, 0644);
  EXPECT_FALSE(tampered.ok);
  EXPECT_TRUE(tampered.err.ends_with("vqx: WP-CLI failed its pinned official SHA-256 verification. No site was "
                                     "published. If created, inspect the private directory at " + sub("tampered") +
                                     tail))
      << tampered.err;
  EXPECT_FALSE(fs::exists(sub("tampered/wp-config.php")));
  EXPECT_EQ(sql("SHOW TABLES FROM `tampered`"), "");
  EXPECT_FALSE(listed("tampered.test"));

  // A build whose page answers 500: the health gate refuses the site; the
  // project stays initialised with its record and pin.
  ASSERT_EQ(serveOrigins("broken"), "");
  wordpressInputs("broken");
  Ran broken = vqx(wordpress("broken.test", "broken"));
  ASSERT_EQ(serveOrigins("good"), "");
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.err.starts_with("Preparing wordpress privately.")) << broken.err;
  EXPECT_NE(broken.err.find("vqx: the project is initialized at " + sub("broken") + " but routing could not complete: "),
            std::string::npos)
      << broken.err;
  EXPECT_TRUE(fs::exists(sub("broken/.vqx-template.json")));
  EXPECT_EQ(testing::readFile(sub("broken/.php-version")), phpLine_ + "\n");
  EXPECT_FALSE(listed("broken.test"));
  for (std::string database : {"full", "tampered", "broken"}) sql("DROP DATABASE `" + database + "`");
}

// Laravel with the fake Composer, installed on the way from the Composer
// origin's stand-in, and the kit's Node: the site serves public/.
TEST_F(SiteCreateCommand, LaravelIsBuiltWithComposerInstalledOnTheWay) {
  const std::string ready = prepareOrigins();
  if (ready == "skip") GTEST_SKIP() << "this build's template origins are the official ones";
  ASSERT_EQ(ready, "");
  static const std::regex form("^https://127\\.0\\.0\\.1:([0-9]+)$");
  std::cmatch port;
  if (!std::regex_match(build::kComposerOrigin, port, form)) GTEST_SKIP() << "the build's Composer origin is not local";
  vqx({"web", "enable", "--email", "ops@example.com"});  // when run alone

  // The Composer download service's stand-in, serving a PHAR whose
  // create-project copies the skeleton of tests/support.
  const std::string dir = sub("composer-origin");
  fs::create_directories(dir + "/download/2.8.10");
  auto phar = core::run({.argv = {"/usr/bin/php8.2", "-d", "phar.readonly=0", testing::supportScript("fake-composer.php"),
                                  dir + "/download/2.8.10/composer.phar", testing::supportScript("laravel-skeleton"),
                                  "full"}},
                        {.stderrMode = core::RunOptions::Stderr::Merge});
  ASSERT_TRUE(phar && phar->status.success()) << (phar ? phar->out : phar.error().message);
  const std::string sum = templates::digest(testing::readFile(dir + "/download/2.8.10/composer.phar"));
  nlohmann::json rules = {
      {"/versions",
       {{"body", nlohmann::json({{"stable", {{{"version", "2.8.10"}, {"path", "/download/2.8.10/composer.phar"}}}}})
                     .dump()}}},
      {"/download/2.8.10/composer.phar.sha256sum", {{"body", sum + "  composer.phar\n"}}}};
  testing::writeFile(dir + "/rules.json", rules.dump(), 0644);
  ASSERT_GT(host_->serve({"--root", dir, "--https", "--port", port[1].str(), "--certificate", sub("composer.crt"),
                          "--rules", dir + "/rules.json", "--origin-file", sub("composer.url")},
                         sub("composer.url")),
            0);
  trustOrigins();
  const std::string nodeLine = kitLine("node");
  ASSERT_NE(nodeLine, "");

  const std::string app = sub("app");
  Ran r = vqx({"site", "create", "app.test", app, "--template", "laravel", "--php", phpLine_, "--node", nodeLine});
  ASSERT_TRUE(r.ok) << r.out << r.err;
  EXPECT_TRUE(r.err.ends_with("Laravel is ready at https://app.test\n")) << r.err;
  EXPECT_TRUE(listed("app.test"));
  EXPECT_EQ(page("app.test"), "Laravel skeleton\n");

  auto record = nlohmann::json::parse(testing::readFile(app + "/.vqx-template.json"), nullptr, false);
  EXPECT_EQ(record["template"], "laravel");
  EXPECT_EQ(record["version"], "11.9.2");
  EXPECT_EQ(record["documentRoot"], app + "/public");
  EXPECT_FALSE(record.contains("sources"));
  EXPECT_EQ(testing::readFile(app + "/.node-version"), nodeLine + "\n");
  EXPECT_EQ(mode(app + "/.node-version"), 0644u);
  EXPECT_EQ(testing::readFile(app + "/.php-version"), phpLine_ + "\n");
  EXPECT_EQ(mode(app + "/.env"), 0600u);
  EXPECT_NE(testing::readFile(app + "/.env").find("\nAPP_URL=https://app.test\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(app + "/public/build/manifest.json"));
  EXPECT_TRUE(fs::exists(app + "/migrated"));
  // Composer stays installed for the next project.
  EXPECT_TRUE(fs::exists(host_->root() + "/tools/composer/current.json"));
  auto args = nlohmann::json::parse(testing::readFile(app + "/composer-arguments.json"), nullptr, false);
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
  ASSERT_TRUE(host_->serveCatalog("php-8.3"));
  const std::string dir = sub("admin");
  Ran r = vqx({"site", "create", "admin.test", dir, "--template", "phpmyadmin"});
  ASSERT_TRUE(host_->serveCatalog());
  ASSERT_TRUE(r.ok) << r.out << r.err;
  EXPECT_TRUE(r.err.ends_with("Phpmyadmin is ready at https://admin.test\n")) << r.err;
  EXPECT_TRUE(listed("admin.test"));
  EXPECT_EQ(page("admin.test"), "phpMyAdmin stand-in");

  EXPECT_EQ(testing::readFile(dir + "/.php-version"), "8.3\n");
  auto record = nlohmann::json::parse(testing::readFile(dir + "/.vqx-template.json"), nullptr, false);
  EXPECT_EQ(record["template"], "phpmyadmin");
  EXPECT_EQ(record["version"], "5.2.1");
  EXPECT_EQ(record["documentRoot"], dir);
  const std::string tarball = "/phpMyAdmin/5.2.1/phpMyAdmin-5.2.1-all-languages.tar.gz";
  EXPECT_EQ(record["sources"],
            nlohmann::json::parse(nlohmann::json::array(
                {{{"url", templates::builtOrigins().PhpMyAdminFiles + tarball},
                  {"sha256", templates::digest(testing::readFile(sub("origin-good") + tarball))}}}).dump()));
  EXPECT_EQ(mode(dir + "/config.inc.php"), 0600u);
  EXPECT_EQ(mode(dir + "/.vqx-private/tmp"), 0700u);
  EXPECT_FALSE(fs::exists(dir + "/setup"));
}

}  // namespace
}  // namespace vqx::cli
