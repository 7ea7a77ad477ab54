// `vqx site create --template wordpress` of the built vqx, end to end as the
// test account on a web host (the set-up of site_create_test: the template
// origins served over HTTPS in the host's network namespace, the daemon's
// MariaDB service, the fake WP-CLI), against the sum of what it cannot
// avoid, measured in the same run:
//
//   - `vqx site add` of the project that create just built, under another
//     host name, with the options create gives it (the same health gate and
//     apply);
//   - extractZip of the same release ZIP with the same inventory;
//   - one run each of the database preflight and of WP-CLI's two commands,
//     as the recipe runs them: the recipe is run in this process with its
//     fetch and run seams (the fixture files; each program's argument list,
//     environment and standard input recorded), then each recorded program
//     is run as the account in the host's network namespace against a fresh
//     empty database.
//
// Each figure is the median of several rounds; each round uses fresh
// databases and host names. Goal: create at most 1.2 times the sum.
//
// Every program of the right side starts through the test's account
// launcher, which create pays once; its cost is shown, and the ratio is
// given both as measured and with the three further launches taken off.
//
// Run as root after building vqx, the catalog kit's packages, the stand-ins
// and this program (ninja -C build vqx catalog-packages vqx_system_systemctl
// vqx_download_server site_create_bench) in a tree configured with the test
// build's origins (scripts/test: the download origin http://127.0.0.1:PORT
// and the template origins as names under .test on one port); it uses the
// test account (VQX_TEST_ACCOUNT, else vqxtest) and takes about a minute.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/context.h"
#include "internal/core/process.h"
#include "internal/templates/archives.h"
#include "internal/templates/builder.h"
#include "tests/support/account.h"
#include "tests/support/tempdir.h"
#include "tests/web/template_origins.h"
#include "tests/web/web_host.h"

namespace {

namespace fs = std::filesystem;
using namespace vqx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ran = testing::WebHost::Ran;

constexpr int kRounds = 5;

testing::WebHost* host = nullptr;
testing::TemplateOrigins* origins = nullptr;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "site_create_bench: %s\n", text.c_str());
  delete origins;
  delete host;
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string sub(const std::string& name) { return host->dir().sub(name); }

double timedVqx(const std::vector<std::string>& args) {
  auto start = Clock::now();
  Ran r = host->vqx(args);
  double took = seconds(Clock::now() - start);
  if (!r.ok) die("vqx " + args[0] + " " + args[1] + ": " + r.err + r.out);
  return took;
}

// One program as the account in the host's network namespace, the way the
// recipe runs it (its own environment, the project as its directory, its
// standard input); seconds, and its output.
struct Program {
  std::vector<std::string> argv, env;
  std::string dir, input;
};
std::pair<double, std::string> timedProgram(const Program& p) {
  auto start = Clock::now();
  auto r = testing::runAsAccount(host->account(), {.argv = p.argv, .env = p.env, .dir = p.dir,
                                                   .netns = host->network().name(), .timeout = 120s,
                                                   .input = p.input});
  double took = seconds(Clock::now() - start);
  if (!r || !r->status.success()) {
    die(p.argv[0] + " " + (p.argv.size() > 1 ? p.argv[1] : "") + ": " + (r ? r->out + r->err : r.error().message));
  }
  return {took, r->out};
}

struct Fixture {
  std::string offers, inventoryText, zip, wpcli, phpID, php;
  std::map<std::string, std::string> inventory;
};

// The recipe run in this process against the fixture files for a fresh
// database: the programs it would run, in order. Leaves the project (the
// ZIP unpacked, wp-config.php) and the work directory (the preflight
// script, wp-cli.phar) to the account.
std::vector<Program> recordRecipe(const Fixture& f, const std::string& name) {
  if (auto e = origins->wordpressInputs(name); !e.empty()) die(e);
  auto input = nlohmann::json::parse(testing::readFile(sub(name + ".json")));
  templates::Database db{.host = input["host"].get<std::string>(), .port = input["port"].get<std::int64_t>(),
                         .name = input["name"].get<std::string>(), .username = input["username"].get<std::string>(),
                         .password = input["password"].get<std::string>()};
  templates::Admin admin{.username = "editor", .password = testing::TemplateOrigins::kAdminPassword,
                         .email = "editor@example.com", .title = "Stand-in Blog"};
  templates::Options o{.templateName = "wordpress", .domain = name + ".test", .destination = sub(name), .tls = "local",
                       .php = f.php};
  const std::string work = sub("work-" + name);
  fs::create_directory(o.destination);
  fs::create_directory(work);

  templates::Builder builder;
  builder.root = host->root();
  const auto& urls = builder.origins;
  builder.fetcher = [&](const core::Context&, const std::string& url, std::uint64_t) -> core::Result<std::string> {
    if (url.starts_with(urls.wordPressAPI + "/core/version-check/")) return f.offers;
    if (url.starts_with(urls.wordPressAPI + "/core/checksums/")) return f.inventoryText;
    if (url.starts_with(urls.wordPressDownload + "/release/")) return f.zip;
    if (url.starts_with(urls.codeHost + "/wp-cli/")) return f.wpcli;
    return core::fail("no fixture for " + url);
  };
  std::vector<Program> programs;
  builder.runner = [&](const core::Context&, const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir, const std::vector<std::string>& env,
                       const std::string& stdinText) -> core::Result<std::string> {
    Program p{.argv = {program}, .env = env, .dir = dir, .input = stdinText};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    programs.push_back(std::move(p));
    return programs.size() == 1 ? "EMPTY\n" : "";
  };
  templates::Record record;
  if (auto s = builder.wordpress(core::Context::background(), work, record, o, db, admin); !s) {
    die("the recipe in process: " + s.error().message);
  }
  if (programs.size() != 3) die("the recipe ran " + std::to_string(programs.size()) + " programs, not 3");
  const auto& account = host->account();
  for (const auto& dir : {o.destination, work}) {
    auto chown = core::run({.argv = {"/bin/chown", "-R", account.uid + ":" + account.gid, dir}}, {});
    if (!chown || !chown->status.success()) die("chown " + dir);
  }
  return programs;
}

}  // namespace

int main() {
  const char* b = std::getenv("VQX_BUILD_DIR");
  const std::string build = b ? b : VQX_DEFAULT_BUILD_DIR;
  ::setenv("VQX_BUILD_DIR", build.c_str(), 0);
  ::setenv("VQX_SOURCE_DIR", VQX_BENCH_SOURCE_DIR, 0);
  const std::string port = VQX_BENCH_DOWNLOAD_PORT;
  if (port.empty()) die("the build's download origin is not http://127.0.0.1:PORT");
  if (testing::TemplateOrigins::standIn().first.empty()) {
    die("the build's template origins are the official ones; configure it with the test build's stand-in origins");
  }
  auto started = testing::WebHost::start(build, port, "scb");
  if (!started) die(started.error().message);
  host = started->release();
  origins = new testing::TemplateOrigins(*host);
  if (auto e = origins->prepareWordPress(); !e.empty()) die(e);
  if (Ran r = host->vqx({"web", "enable", "--email", "ops@example.com"}); !r.ok) die("web enable: " + r.err);

  Fixture f;
  const std::string origin = origins->originDir("good");
  auto rules = nlohmann::json::parse(testing::readFile(origin + "/rules.json"));
  f.offers = rules["/core/version-check/1.7/"]["body"].get<std::string>();
  f.inventoryText = rules["/core/checksums/1.0/"]["body"].get<std::string>();
  auto inventory = nlohmann::json::parse(f.inventoryText);
  for (const auto& [file, sum] : inventory["checksums"].items()) {
    f.inventory[file] = sum.get<std::string>();
  }
  f.zip = testing::readFile(origin + "/release/wordpress-6.8.1.zip");
  f.wpcli = testing::readFile(origin + "/asset/wp-cli.phar");

  // A first create installs the kit's PHP; it is not counted.
  if (auto e = origins->wordpressInputs("warm"); !e.empty()) die(e);
  timedVqx(origins->wordpress("warm.test", "warm"));
  for (const auto& e : fs::directory_iterator(host->root() + "/packages")) {
    if (e.path().filename().string().starts_with("php-")) f.phpID = e.path().filename().string();
  }
  if (f.phpID.empty()) die("no PHP package in the data root");
  f.php = host->root() + "/packages/" + f.phpID + "/bin/php";
  {
    Ran info = host->vqx({"site", "info", "warm.test", "--json"});
    if (info.out.find(f.phpID) == std::string::npos) die("warm.test does not name " + f.phpID + ": " + info.out);
  }

  const std::string loadBefore = testing::readFile("/proc/loadavg");
  std::vector<double> create, add, extract, preflight, install, installed, launch, sums;
  for (int round = 0; round < kRounds; round++) {
    const std::string n = std::to_string(round);
    if (auto e = origins->wordpressInputs("c" + n); !e.empty()) die(e);
    create.push_back(timedVqx(origins->wordpress("c" + n + ".test", "c" + n)));

    add.push_back(timedVqx({"site", "add", "a" + n + ".test", sub("c" + n), "--type", "php", "--health-path", "/",
                            "--health-status", "200", "--health-timeout", "30", "--php", f.phpID, "--tls", "local"}));

    const std::string unpacked = sub("x" + n);
    fs::create_directory(unpacked);
    auto start = Clock::now();
    if (auto s = templates::extractZip(f.zip, unpacked, "wordpress", f.inventory); !s) die(s.error().message);
    extract.push_back(seconds(Clock::now() - start));

    auto programs = recordRecipe(f, "r" + n);
    auto [p, empty] = timedProgram(programs[0]);
    if (empty != "EMPTY\n") die("the preflight answered " + empty);
    preflight.push_back(p);
    install.push_back(timedProgram(programs[1]).first);
    installed.push_back(timedProgram(programs[2]).first);
    launch.push_back(timedProgram({.argv = {"/bin/true"}}).first);
    sums.push_back(add.back() + extract.back() + preflight.back() + install.back() + installed.back());
  }

  const double c = median(create), s = median(sums), l = median(launch);
  std::printf("site create --template wordpress, median of %d rounds; load average before %.14s, after %.14s\n",
              kRounds, loadBefore.c_str(), testing::readFile("/proc/loadavg").c_str());
  std::printf("  vqx site create                         %7.3f s\n", c);
  std::printf("  what it cannot avoid                    %7.3f s  (median of the rounds' sums)\n", s);
  std::printf("    vqx site add of the built project     %7.3f s\n", median(add));
  std::printf("    extractZip of the release ZIP         %7.3f s\n", median(extract));
  std::printf("    database preflight                    %7.3f s\n", median(preflight));
  std::printf("    WP-CLI core install                   %7.3f s\n", median(install));
  std::printf("    WP-CLI core is-installed              %7.3f s\n", median(installed));
  std::printf("  ratio %.2f (goal <= 1.2)\n", c / s);
  std::printf("  the account launcher, %.3f s a start, runs each of the four programs on the right and create "
              "once: without the three further starts %.3f s, ratio %.2f\n",
              l, s - 3 * l, c / (s - 3 * l));

  delete origins;
  delete host;
  return 0;
}
