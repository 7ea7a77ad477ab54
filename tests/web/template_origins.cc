/*
 * Builds fake download origins for the WordPress and phpMyAdmin templates, serves them over HTTPS
 * inside the test host, and prepares the database that a WordPress site create needs. prepare()
 * runs first: it takes the host names and port from the build's own origins, has a Python script
 * write the files, starts the server, then maps the names and binds a CA bundle into the host.
 * prepareWordPress() builds on that and fills the port, account and client path that sql(),
 * wordpressInputs() and wordpress() read, so those come after it. Both keep their first result,
 * failures included, and report errors as text, with "" meaning success.
 */
#include "tests/web/template_origins.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/templates/builder.h"
#include "tests/support/account.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::testing {

namespace {

namespace fs = std::filesystem;

// Run with python3 -c, so sys.argv[0] is "-c" and the five values start at 1. The ZIP and the MD5
// inventory come from the same files dictionary, so the checksums match in either kind: a "broken"
// archive verifies and differs only in its index.php answering 500. create_system 3 marks the
// entries as Unix, which makes the high 16 bits of external_attr their mode. Of the two upgrade
// offers only 6.8.1 points at the download origin. The tarball is hashed after its with block has
// closed it, when the gzip data is complete.
constexpr const char* kOriginScript = R"py(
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

}  // namespace

std::pair<std::vector<std::string>, std::string> TemplateOrigins::standIn() {
  const auto o = templates::builtOrigins();
  static const std::regex form("^https://([a-z0-9.-]+\\.test):([0-9]+)$");
  std::vector<std::string> names;
  std::string port;
  for (const auto* origin : {&o.phpMyAdminWebsite, &o.phpMyAdminFiles, &o.wordPressAPI, &o.wordPressDownload,
                             &o.codeHost, &o.codeAsset}) {
    std::smatch m;
    // One origin of another form, or on a second port, empties the whole result, because a single
    // server on one port has to answer for all of them. The first origin sets the port the others
    // must equal.
    if (!std::regex_match(*origin, m, form) || (!port.empty() && m[2] != port)) return {};
    names.push_back(m[1]);
    port = m[2];
  }
  return {names, port};
}

std::string TemplateOrigins::kitLine(const std::string& kind) {
  const char* build = std::getenv("VQX_BUILD_DIR");
  if (!build) return "";
  // With exceptions off, bad JSON becomes a discarded value that fails is_object(), so it ends as
  // "" like a missing package. The catalog is an envelope whose payload is a base64 string holding
  // a second JSON document.
  auto signed_ = nlohmann::json::parse(readFile(std::string(build) + "/catalog-kit/linux/v1/catalog-stable.json"),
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

// Can be called again with another kind to swap the served files. It uses the names and port of
// standIn() without checking them for emptiness; prepare() does that before calling.
std::string TemplateOrigins::serve(const std::string& kind) {
  const auto o = templates::builtOrigins();
  const std::string dir = originDir(kind);
  auto made = core::run({.argv = {"/usr/bin/python3", "-c", kOriginScript, dir, kind, o.wordPressDownload,
                                  o.codeAsset, supportScript("fake-wp-cli.php")}},
                        {.timeout = vqx::testing::allowFor(std::chrono::seconds(60))});
  if (!made || !made->status.success()) return "the origin files were not made";
  // The old server is stopped only once the new files exist, so a failed script leaves it running.
  // It must be gone before the next start, which uses the same port.
  if (origin_ > 0) host_.stop(origin_);
  std::vector<std::string> args = {"--root", dir, "--https", "--port", standIn().second, "--certificate",
                                   sub("origin.crt"), "--rules", dir + "/rules.json", "--log", requestLog(),
                                   "--origin-file", sub("origin.url")};
  for (const auto& name : standIn().first) args.insert(args.end(), {"--name", name});
  origin_ = host_.serve(args, sub("origin.url"));
  if (origin_ <= 0) return "the template origin did not start";
  // Comes after the start, so that the bundle takes in the origin.crt named in the server's
  // arguments.
  trust();
  return "";
}

// Rebuilds the bundle from the machine's own each time, so repeated calls do not pile up
// certificates. A certificate file that does not exist yet is passed over.
void TemplateOrigins::trust() {
  std::string bundle = readFile("/etc/ssl/certs/ca-certificates.crt");
  // A PEM BEGIN marker has to start its own line, or the first appended certificate would run into
  // the last one.
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  for (std::string crt : {"origin.crt", "composer.crt"}) {
    if (fs::exists(sub(crt))) bundle += readFile(sub(crt));
  }
  writeFile(sub("ca-bundle.crt"), bundle, 0644);
}

std::string TemplateOrigins::prepare() {
  // An engaged value is the finished outcome, even when it is an error or "skip"; nothing is
  // retried.
  if (origins_) return *origins_;
  origins_ = [&]() -> std::string {
    if (standIn().first.empty()) return "skip";
    // Has to precede the bind below, since trust() inside it writes ca-bundle.crt.
    if (auto e = serve("good"); !e.empty()) return e;
    host_.mapHosts(standIn().first);
    host_.bind(sub("ca-bundle.crt"), "/etc/ssl/certs/ca-certificates.crt");
    phpLine_ = kitLine("php");
    if (phpLine_.empty()) return "the kit lists no PHP";
    return "";
  }();
  return *origins_;
}

std::string TemplateOrigins::prepareWordPress() {
  if (auto origins = prepare(); !origins.empty()) return origins;
  if (prepared_) return *prepared_;
  prepared_ = [&]() -> std::string {
    // The first element spells out its type because the plain braced lists after it give the loop
    // nothing to deduce from. The steps depend on each other in this order, and the first failure
    // ends them, for example as "vqx service add: " and the error text.
    for (std::vector<std::string> step : {std::vector<std::string>{"daemon", "start"},
                                          {"service", "add", "mariadb", "--name", "wp"},
                                          {"service", "start", "wp"}}) {
      WebHost::Ran r = host_.vqx(step);
      if (!r.ok) return "vqx " + step[0] + " " + step[1] + ": " + r.err;
    }
    WebHost::Ran env = host_.vqx({"service", "env", "wp", "--json"});
    auto record = nlohmann::json::parse(env.out, nullptr, false)["data"];
    if (!env.ok || !record.is_object() || !record.contains("port")) return "service env: " + env.out + env.err;
    dbPort_ = record["port"].get<int>();
    dbUser_ = record["username"];
    dbPassword_ = record["password"];
    for (auto& e : fs::directory_iterator(host_.root() + "/packages")) {
      // The check for bin/mariadb passes over matching packages that lack the client.
      if (e.path().filename().string().starts_with("mariadb-") && fs::exists(e.path() / "bin/mariadb")) {
        mariadb_ = (e.path() / "bin/mariadb").string();
      }
    }
    if (mariadb_.empty()) return "no MariaDB client in the data root";
    // Keeps the password in a file of mode 0600, so sql() passes only a path on its command line.
    writeAccountFile(host_.account(), sub("client.cnf"),
                     "[client]\nhost=127.0.0.1\nport=" + std::to_string(dbPort_) + "\nuser=" + dbUser_ +
                         "\npassword=" + dbPassword_ + "\n",
                     0600);
    return "";
  }();
  return *prepared_;
}

WebHost::Ran TemplateOrigins::sql(const std::string& statement) const {
  // The MariaDB client accepts --defaults-file only as its first option. -N drops the column names
  // and -B separates columns with tabs, leaving just the values in the output.
  return host_.run({mariadb_, "--defaults-file=" + sub("client.cnf"), "-N", "-B", "-e", statement});
}

std::string TemplateOrigins::wordpressInputs(const std::string& database) const {
  // There is no IF NOT EXISTS, so a repeated name fails here before any input file is written. For
  // "blog" the files are blog.json and admin.json.
  if (WebHost::Ran r = sql("CREATE DATABASE `" + database + "`"); !r.ok) return "CREATE DATABASE: " + r.err;
  nlohmann::json db = {{"host", "127.0.0.1"}, {"port", dbPort_}, {"name", database}, {"username", dbUser_},
                       {"password", dbPassword_}};
  nlohmann::json admin = {{"username", "editor"}, {"password", kAdminPassword}, {"email", "editor@example.com"},
                          {"title", "Stand-in Blog"}};
  writeAccountFile(host_.account(), sub(database + ".json"), db.dump(), 0600);
  writeAccountFile(host_.account(), sub("admin.json"), admin.dump(), 0600);
  return "";
}

// Only builds the arguments; the caller runs them. The database name also names the project
// directory, and phpLine_ is empty until prepare() has succeeded.
std::vector<std::string> TemplateOrigins::wordpress(const std::string& domain, const std::string& database) const {
  return {"site",          "create", domain,  sub(database),       "--template", "wordpress", "--database-file",
          sub(database + ".json"), "--admin-file", sub("admin.json"), "--php",      phpLine_};
}

}  // namespace vqx::testing
