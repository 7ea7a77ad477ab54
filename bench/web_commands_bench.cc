// Three ratios of the web, site and sites commands, each side by side in one
// run of the built vqx as the test account (the host of web_commands_test:
// the account's user manager, the router's unit under the system-unit
// stand-in, the kit served on the build's download origin in a private
// network namespace):
//
//   1. Requests per second through the router running the product's
//      configuration, against Debian's Caddy from the same package run
//      directly with a bare configuration serving the same static file and
//      the same PHP page through the same PHP worker. Goal: at least 0.9.
//      Shown beside it: the bare configuration with the same JSON access
//      log the product's configuration keeps for every site.
//   2. `vqx site restart` of a PHP site (a whole apply with a new worker)
//      after 100 restarts of that site, against the same restart after one.
//      Each old worker is retired as its timer would do (its retirement
//      service run, the timer stopped), as for restarts more than 125 s
//      apart. Goal: at most 1.2.
//   3. `vqx sites` with 100 PHP sites, against the work it must do: 100
//      `systemctl --user is-active` calls and one read of the router's
//      configuration through its admin socket. Goal: at most 1.25.
//
// Run as root, with VQX_SOURCE_DIR set to the source tree, after building vqx, the catalog kit's packages, the stand-ins
// and this program (ninja -C build vqx catalog-packages vqx_system_systemctl
// vqx_download_server web_commands_bench) in a tree whose download origin is
// http://127.0.0.1:PORT; it uses the test account (VQX_TEST_ACCOUNT, else
// vqxtest) and takes several minutes (about 200 applies).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "tests/support/account.h"
#include "tests/web/web_host.h"

namespace {

namespace fs = std::filesystem;
using namespace vqx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ran = testing::WebHost::Ran;

constexpr int kRounds = 9;
constexpr int kRequests = 2000;
constexpr int kRestarts = 100;
constexpr int kSites = 100;

testing::WebHost* host = nullptr;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "web_commands_bench: %s\n", text.c_str());
  delete host;
  std::exit(1);
}

Ran must(const Ran& r, const std::string& what) {
  if (!r.ok) die(what + ": " + r.err + r.out);
  return r;
}

nlohmann::json json(std::vector<std::string> args) {
  args.push_back("--json");
  auto r = must(host->vqx(args), core::trimSpace(args[0] + " " + (args.size() > 1 ? args[1] : "")));
  return nlohmann::json::parse(r.out, nullptr, false);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds one run of the program takes as the account in the namespace.
double timed(const std::vector<std::string>& args) {
  auto start = Clock::now();
  must(host->run(args, "", 600s), args[0]);
  return seconds(Clock::now() - start);
}

// A program as the account in the namespace, in the background, in its own
// process group; ended with the group.
struct Background {
  pid_t pid = -1;
  Background(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    auto argv = testing::asAccountArgv(host->account(), {.argv = args, .env = env, .netns = host->network().name()});
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Background() {
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// kRequests GETs of one URL over one kept-alive connection of one curl.
double requestsPerSecond(const std::string& urls, const std::string& resolve) {
  return kRequests / timed({"/usr/bin/curl", "-sS", "--fail", "--resolve", resolve, "-K", urls});
}

void writeURLs(const std::string& path, const std::string& url) {
  std::string text;
  for (int i = 0; i < kRequests; i++) text += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
  testing::writeAccountFile(host->account(), path, text, 0644);
}

// The old worker of a restart stops as its retirement timer would stop it.
void retire(const std::string& worker) {
  const auto& m = host->manager();
  m.systemctl({"start", "vqx-retire-" + worker + ".service"});
  for (int i = 0; i < 200 && m.property("vqx-site-" + worker + ".service", "ActiveState") != "inactive"; i++) {
    std::this_thread::sleep_for(20ms);
  }
  m.systemctl({"stop", "vqx-retire-" + worker + ".timer"});
}

double restartOnce() {
  const std::string worker = json({"site", "info", "php.test"})["worker"];
  auto start = Clock::now();
  must(host->vqx({"site", "restart", "php.test"}), "site restart");
  double took = seconds(Clock::now() - start);
  retire(worker);
  return took;
}

}  // namespace

int main() {
  const char* b = std::getenv("VQX_BUILD_DIR");
  const std::string build = b ? b : VQX_DEFAULT_BUILD_DIR;
  const std::string port = VQX_BENCH_DOWNLOAD_PORT;
  if (port.empty()) die("the build's download origin is not http://127.0.0.1:PORT");
  auto started = testing::WebHost::start(build, port, "wb");
  if (!started) die(started.error().message);
  host = started->release();
  const auto& account = host->account();
  auto sub = [](const std::string& name) { return host->dir().sub(name); };
  for (std::string name : {"static", "php", "bare"}) testing::makeAccountDir(account, sub(name), 0755);
  std::string page(4096, 'x');
  testing::writeAccountFile(account, sub("static/index.html"), page + "\n", 0644);
  testing::writeAccountFile(account, sub("php/index.php"), "<?php echo str_repeat('x', 4096), \"\\n\";\n", 0644);

  json({"web", "enable", "--email", "ops@example.com"});
  json({"site", "add", "static.test", sub("static"), "--type", "static", "--tls", "off"});
  json({"site", "add", "php.test", sub("php"), "--tls", "off"});
  const auto php = json({"site", "info", "php.test"});
  const std::string state = host->root() + "/web/current/state.json";
  const std::string caddyID = nlohmann::json::parse(testing::readFile(state))["caddyPackageID"];

  // 1. The same file and page through the product's router and a bare Caddy.
  const std::string bare = sub("bare");
  // Port 8080 bare; 8081 the same with an access log.
  std::string caddyfile = "{\n\tadmin off\n\tauto_https off\n}\n";
  for (int port : {8080, 8081}) {
    const std::string log =
        port == 8080 ? "" : "\tlog {\n\t\toutput file " + bare + "/" + std::to_string(port) + ".json\n\t\tformat json\n\t}\n";
    caddyfile += "http://static.test:" + std::to_string(port) + " {\n\troot * " + sub("static") + "\n\tfile_server\n" +
                 log + "}\nhttp://php.test:" + std::to_string(port) + " {\n\troot * " + sub("php") +
                 "\n\tphp_fastcgi unix/" + php["socket"].get<std::string>() + "\n" + log + "}\n";
  }
  testing::writeAccountFile(account, bare + "/Caddyfile", caddyfile, 0644);
  Background caddy({"/bin/sh", "-c", "exec \"$0\" run --config \"$1\" --adapter caddyfile 2>\"$2\"",
                    host->root() + "/packages/" + caddyID + "/libexec/caddy/caddy", bare + "/Caddyfile",
                    bare + "/caddy.log"},
                   {"XDG_DATA_HOME=" + bare, "XDG_CONFIG_HOME=" + bare});
  std::string answer;
  for (int i = 0; i < 200 && answer != page + "\n"; i++, std::this_thread::sleep_for(25ms)) {
    answer = host->curl({"--resolve", "static.test:8080:127.0.0.1", "http://static.test:8080/"});
  }
  if (answer != page + "\n") die("the bare Caddy does not serve: " + answer);
  std::printf("1. requests per second, %d per round, median of %d rounds\n", kRequests, kRounds);
  for (std::string name : {"static", "php"}) {
    const std::string domain = name + ".test";
    writeURLs(sub(name + "-product.urls"), "http://" + domain + "/");
    writeURLs(sub(name + "-bare.urls"), "http://" + domain + ":8080/");
    writeURLs(sub(name + "-logged.urls"), "http://" + domain + ":8081/");
    std::vector<double> product, direct, logged;
    for (int round = 0; round < kRounds; round++) {
      product.push_back(requestsPerSecond(sub(name + "-product.urls"), domain + ":80:127.0.0.1"));
      direct.push_back(requestsPerSecond(sub(name + "-bare.urls"), domain + ":8080:127.0.0.1"));
      logged.push_back(requestsPerSecond(sub(name + "-logged.urls"), domain + ":8081:127.0.0.1"));
    }
    double p = median(product), d = median(direct), l = median(logged);
    std::printf("   %-6s product router %6.0f/s  bare Caddy %6.0f/s  ratio %.2f (goal >= 0.9);  bare with the "
                "access log %6.0f/s, ratio %.2f\n",
                name.c_str(), p, d, p / d, l, p / l);
  }
  std::fflush(stdout);

  // 2. A restart after one restart and after a hundred, and the trend
  // between them.
  std::vector<double> early, late, all;
  restartOnce();
  for (int i = 0; i < kRounds; i++) early.push_back(restartOnce());
  for (int i = 1 + kRounds; i < kRestarts; i++) all.push_back(restartOnce());
  for (int i = 0; i < kRounds; i++) late.push_back(restartOnce());
  double e = median(early), l = median(late);
  std::printf("2. site restart after 1 restart %.3f s, after %d restarts %.3f s, ratio %.2f (goal <= 1.2)\n", e,
              kRestarts, l, l / e);
  std::printf("   medians of each further 15 restarts:");
  for (std::size_t i = 0; i + 15 <= all.size(); i += 15) {
    std::printf(" %.3f", median(std::vector<double>(all.begin() + static_cast<long>(i), all.begin() + static_cast<long>(i) + 15)));
  }
  std::size_t units = 0, generations = 0;
  for (const auto& e : fs::directory_iterator(account.home + "/.config/systemd/user")) units += e.is_regular_file();
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(host->root() + "/web/generations")) generations++;
  std::printf(" s; then %zu user unit files, %zu generations\n", units, generations);
  std::fflush(stdout);

  // 3. The status of 100 PHP sites against its system calls.
  for (int i = 1; i < kSites; i++) json({"site", "add", "p" + std::to_string(i) + ".test", sub("php"), "--tls", "off"});
  const auto document = json({"sites"});
  std::string script;
  int workers = 0;
  for (const auto& site : document["sites"]) {
    if (!site["site"].contains("worker")) continue;
    script += "systemctl --user is-active --quiet vqx-site-" + site["site"]["worker"].get<std::string>() +
              ".service\n";
    workers++;
  }
  if (workers != kSites) die("expected " + std::to_string(kSites) + " workers, found " + std::to_string(workers));
  script += "curl -sS --fail --unix-socket " + host->root() + "/web/admin.sock -o /dev/null http://localhost/config/\n";
  testing::writeAccountFile(account, sub("status.sh"), script, 0644);
  std::vector<double> status, calls;
  for (int round = 0; round < kRounds; round++) {
    status.push_back(timed({host->vqxPath(), "sites", "--json"}));
    calls.push_back(timed({"/bin/sh", "-e", sub("status.sh")}));
  }
  double s = median(status), c = median(calls);
  std::printf("3. vqx sites with %d sites %.3f s, %d is-active calls and one admin read %.3f s, ratio %.2f "
              "(goal <= 1.25)\n",
              kSites, s, kSites, c, s / c);

  delete host;
  return 0;
}
