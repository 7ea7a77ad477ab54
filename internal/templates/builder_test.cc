/*
 * Exercises the template builder from the judging of its inputs up to the creation of a whole
 * project. The fixtures widen step by step: plain calls, private JSON files in a temporary
 * directory, downloads from a local HTTPS server, real child processes, and at last create with
 * the process runner replaced. Results are mostly flattened to one string, "ok" or the error
 * message, so the tests pin exact wording. The builder's fetcher and runner members are where a
 * test puts its own function in place of the network or a process.
 */
#include "internal/templates/builder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/web/site.h"
#include "tests/support/context.h"
#include "tests/support/download_server.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::templates {
namespace {

namespace fs = std::filesystem;
using testing::background;
using testing::DownloadServer;
using testing::TempDir;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so the caller's comparison fails rather
// than this helper.
std::string slurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks one level deep and keeps bare names. The set's ordering lets two snapshots be compared
// whatever order the directory is iterated in. A missing directory throws, so callers that may
// meet one check first.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Node.js, npm and Composer stay unset, as validate accepts phpMyAdmin without them. The WordPress
// tests also start from these options and change the template name, PHP version and input files.
Options phpmyadminOptions(const std::string& destination) {
  return {.templateName = "phpmyadmin", .domain = "admin.test", .destination = destination, .tls = "local",
          .php = "/usr/bin/php8.2", .phpVersion = "8.3.4"};
}

// The programs live in different directories so that the order of PATH shows in the expectations
// on environment.
Options laravelOptions(const std::string& destination) {
  return {.templateName = "laravel", .domain = "app.example.com", .destination = destination, .tls = "auto",
          .php = "/opt/php/bin/php", .phpVersion = "8.5.0", .node = "/opt/node/bin/node", .npm = "/opt/node/bin/npm",
          .composer = "/opt/composer.phar"};
}

TEST(TemplateBuilder, ValidateJudgesTheInputsInOrder) {
  // Builds fresh valid options on each call, so one case's change cannot leak into the next and
  // the message comes from that change.
  auto with = [](auto change) {
    Options o = laravelOptions("/home/u/app");
    change(o);
    return testing::outcome(validate(o));
  };
  EXPECT_EQ(with([](Options&) {}), "ok");
  EXPECT_EQ(testing::outcome(validate(phpmyadminOptions("/home/u/pma"))), "ok");
  EXPECT_EQ(with([](Options& o) { o.domain = "http://x.test"; }), testing::message(web::domain("http://x.test")));
  // Both fields are wrong here. The domain's message wins, which pins that the domain is judged
  // before the template name.
  EXPECT_EQ(with([](Options& o) { o.domain = "bad domain", o.templateName = "x"; }), testing::message(web::domain("bad domain")));
  EXPECT_EQ(with([](Options& o) { o.domain = "x.test", o.templateName = "drupal"; }),
            "choose laravel, wordpress or phpmyadmin");
  // A path has to be in normal form already: a trailing slash, a dot or a dot-dot is refused
  // rather than tidied up. The last two are a relative path and an empty one.
  for (std::string bad : {"/", "/home/u/app/", "/home/u/./app", "/home/u/../app", "home/u/app", ""}) {
    EXPECT_EQ(with([&](Options& o) { o.destination = bad; }), "choose a clean absolute new project path") << bad;
  }
  EXPECT_EQ(with([](Options& o) { o.tls = "on"; }), "invalid template TLS mode");
  EXPECT_EQ(with([](Options& o) { o.php = "php"; }), "template creation requires a verified managed PHP runtime");
  for (std::string bad : {"8", "8.5.0.1", "8.5-rc1", "v8.5", ""}) {
    EXPECT_EQ(with([&](Options& o) { o.phpVersion = bad; }),
              "template creation requires a verified managed PHP runtime")
        << bad;
  }
  auto pma = phpmyadminOptions("/home/u/pma");
  pma.phpVersion = "8.2.29";
  EXPECT_EQ(testing::outcome(validate(pma)), "this phpMyAdmin release requires managed PHP 8.3");
  // A bare "8.3" gets the phpMyAdmin message, not the general runtime one: it passes as a version,
  // but this template wants the patch number too.
  pma.phpVersion = "8.3";
  EXPECT_EQ(testing::outcome(validate(pma)), "this phpMyAdmin release requires managed PHP 8.3");
  EXPECT_EQ(with([](Options& o) { o.npm = ""; }), "Laravel requires managed Composer and Node.js");
  // A relative Composer path is turned down with the same message as a tool that is not set.
  EXPECT_EQ(with([](Options& o) { o.composer = "composer.phar"; }), "Laravel requires managed Composer and Node.js");
  EXPECT_EQ(with([](Options& o) { o.adminFile = "/home/u/admin.json"; }),
            "database and administrator files apply only to WordPress");
  // One of the two files is not enough. The final "ok" comes although the test created neither, so
  // validate judges the paths and leaves the contents to loadWordPress.
  Options wp = phpmyadminOptions("/home/u/blog");
  wp.templateName = "wordpress";
  wp.phpVersion = "8.5.1";
  wp.databaseFile = "/home/u/db.json";
  EXPECT_EQ(testing::outcome(validate(wp)), "WordPress requires --database-file and --admin-file private JSON files");
  wp.adminFile = "/home/u/admin.json";
  EXPECT_EQ(testing::outcome(validate(wp)), "ok");
}

TEST(TemplateBuilder, SmallHelpers) {
  EXPECT_EQ(phpString("plain"), "'plain'");
  EXPECT_EQ(phpString("it's"), "'it\\'s'");
  EXPECT_EQ(phpString("a\\b"), "'a\\\\b'");
  // The input is two characters, a backslash and a quote. Escaping the quote first would end in
  // four backslashes and a bare quote, which would close the PHP string early.
  EXPECT_EQ(phpString("\\'"), "'\\\\\\''") << "the backslash is doubled before the quote is escaped";
  auto a = randomString(), b = randomString();
  // 64 lowercase hex digits carry 32 bytes. The second check shows that two calls do not repeat a
  // value.
  EXPECT_TRUE(core::isLowerHex(a, 64)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Options o = laravelOptions("/home/u/app");
  // The whole vector is compared, so order counts; the create test below relies on HOME being
  // entry 0. The PATH entries are the directories of the programs: /opt/node/bin/node gives
  // /opt/node/bin, placed before PHP's and the system's.
  EXPECT_EQ(environment("/w", o),
            (std::vector<std::string>{"HOME=/w", "PATH=/opt/node/bin:/opt/php/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                      "LC_ALL=C.UTF-8", "COMPOSER_HOME=/w/composer", "COMPOSER_CACHE_DIR=/w/cache",
                                      "COMPOSER_NO_INTERACTION=1", "COMPOSER_ALLOW_SUPERUSER=0", "npm_config_cache=/w/npm",
                                      "npm_config_update_notifier=false", "WP_CLI_CONFIG_PATH=/w/wp-cli.yml",
                                      "WP_CLI_CACHE_DIR=/w/wp-cache", "WP_CLI_PACKAGES_DIR=/w/wp-packages"}));
  // Without Node.js its entry disappears altogether. An empty entry left in PATH would mean the
  // current directory.
  o.node.clear();
  EXPECT_EQ(environment("/w", o)[1], "PATH=/opt/php/bin:/usr/bin:/bin");
}

// Writes the input files into a temporary directory; googletest builds a new fixture, and so a new
// directory, for each test.
class TemplateInputs : public ::testing::Test {
 protected:
  // The chmod after writing sets the mode whatever the umask is, and also when an earlier call
  // already created the file, as the mode given at creation counts only for a new file.
  std::string write(const std::string& name, const std::string& text, unsigned mode = 0600) {
    std::string path = dir_.sub(name);
    testing::writeFile(path, text, mode);
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Rewrites both files under the same names, so a loop of cases can call this repeatedly without
  // one case seeing another's input.
  std::string load(const std::string& database, const std::string& admin) {
    Options o;
    o.databaseFile = write("db.json", database);
    o.adminFile = write("admin.json", admin);
    return testing::outcome(loadWordPress(o));
  }
  TempDir dir_;
};

TEST_F(TemplateInputs, PrivateJSONTakesOneValueOfKnownKeys) {
  Database db;
  // Clears db first, so the values checked afterwards can only come from the latest read.
  auto read = [&](const std::string& text, unsigned mode = 0600) {
    db = {};
    return testing::outcome(privateJSON(write("in.json", text, mode), db));
  };
  const std::string invalid = "invalid private template JSON file";
  // White space after the value is accepted, tabs and line breaks included. A second value or a
  // stray letter in the same place is refused below.
  EXPECT_EQ(read(R"({"host":"127.0.0.1","port":3306,"name":"wp","username":"u","password":"p"})" "\n \t\n"), "ok");
  EXPECT_EQ(db.port, 3306);
  EXPECT_EQ(db.password, "p");
  EXPECT_EQ(read(R"({"host":"127.0.0.1","extra":1})"), invalid);
  EXPECT_EQ(read(R"({"name":"a"} {"name":"b"})"), invalid);
  EXPECT_EQ(read(R"({"name":"a"} x)"), invalid);
  // A number written as a string is not converted.
  EXPECT_EQ(read(R"({"port":"3306"})"), invalid);
  EXPECT_EQ(read(R"(["a"])"), invalid);
  EXPECT_EQ(read(""), invalid);
  // A value that does not end within the first 16 KiB.
  EXPECT_EQ(read(R"({"name":")" + std::string(16 * 1024, 'a') + R"("})"), invalid);
  // White space may fill the rest of the 16 KiB and more.
  EXPECT_EQ(read(R"({"name":"a"})" + std::string(20 * 1024, ' ')), "ok");
  // The group's read bit alone is enough for a refusal, and it has its own message, distinct from
  // that for bad contents.
  EXPECT_EQ(read(R"({"name":"a"})", 0640), "secret files must be private to this account (mode 0600)");
  // The target is a private file with valid contents, so the refusal can only be due to the link.
  std::string target = write("real.json", R"({"name":"a"})");
  fs::create_symlink(target, dir_.sub("link.json"));
  EXPECT_EQ(testing::outcome(privateJSON(dir_.sub("link.json"), db)), "path traverses a symbolic link");
  EXPECT_FALSE(privateJSON(dir_.sub("missing.json"), db));
}

TEST_F(TemplateInputs, WordPressInputsKeepTheirLimits) {
  // Starts from an accepted record and overwrites the keys in the change, so a refused case
  // differs from good input only there. A change such as {{"port", 1023}} becomes an object, since
  // the JSON library reads a list of string-keyed pairs that way.
  auto database = [](core::Json change) {
    core::Json j = {{"host", "127.0.0.1"}, {"port", 3306}, {"name", "wp"}, {"username", "vqx"}, {"password", "pw"}};
    for (auto& [k, v] : change.items()) j[k] = v;
    return core::dumpCompact(j);
  };
  auto admin = [](core::Json change) {
    core::Json j = {{"username", "admin"}, {"password", "twelve-bytes"}, {"email", "me@example.com"}, {"title", "Blog"}};
    for (auto& [k, v] : change.items()) j[k] = v;
    return core::dumpCompact(j);
  };
  const std::string dbRefused =
      "WordPress requires a named empty MySQL database on 127.0.0.1 and an explicit account password";
  const std::string adminRefused =
      "WordPress administrator requires a username, valid email, title and a password of at least 12 characters";
  // An accepted administrator record, so the database cases that use it can fail only through the
  // database.
  const std::string good = admin(core::Json::object());
  // Most limits are probed from both sides: ports 1023 and 1024, 65535 and 65536, a database name
  // of 64 and 65, a title of 200 and 201. The passwords spell out their length: "eleven-byte" has
  // 11 characters and "twelve-bytes" has 12.
  struct Case {
    std::string name, database, admin, want;
  } cases[] = {
      {"valid", database(core::Json::object()), good, "ok"},
      {"port 1023", database({{"port", 1023}}), good, dbRefused},
      {"port 1024", database({{"port", 1024}}), good, "ok"},
      {"port 65535", database({{"port", 65535}}), good, "ok"},
      {"port 65536", database({{"port", 65536}}), good, dbRefused},
      {"host localhost", database({{"host", "localhost"}}), good, dbRefused},
      {"a name of 64", database({{"name", std::string(64, 'n')}}), good, "ok"},
      {"a name of 65", database({{"name", std::string(65, 'n')}}), good, dbRefused},
      {"a name beginning with -", database({{"name", "-wp"}}), good, dbRefused},
      {"no password", database({{"password", ""}}), good, dbRefused},
      {"a password with a line break", database({{"password", "a\nb"}}), good, dbRefused},
      {"a user name of 129", database({{"username", std::string(129, 'u')}}), good, dbRefused},
      {"an admin password of 11", database(core::Json::object()), admin({{"password", "eleven-byte"}}), adminRefused},
      {"an admin password of 12", database(core::Json::object()), admin({{"password", "twelve-bytes"}}), "ok"},
      {"a title of 200", database(core::Json::object()), admin({{"title", std::string(200, 't')}}), "ok"},
      {"a title of 201", database(core::Json::object()), admin({{"title", std::string(201, 't')}}), adminRefused},
      {"a display name", database(core::Json::object()), admin({{"email", "Me <me@example.com>"}}), adminRefused},
      {"angle brackets", database(core::Json::object()), admin({{"email", "<me@example.com>"}}), adminRefused},
      {"surrounding space", database(core::Json::object()), admin({{"email", " me@example.com"}}), adminRefused},
      {"an admin name with a space", database(core::Json::object()), admin({{"username", "a b"}}), adminRefused},
      {"an admin name of 61", database(core::Json::object()), admin({{"username", std::string(61, 'a')}}),
       adminRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.database, c.admin), c.want) << c.name;
}

// The origins over HTTPS, served by one server under two host names: the
// code host answers as "localhost", its asset host and the phpMyAdmin
// origin as "127.0.0.1", so the redirect rule compares different names.
class TemplateFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<DownloadServer>(DownloadServer::Options{.https = true});
    // All three pointers name the same server, so a rule set through one answers under both host
    // names, and hit counts are shared.
    code_ = asset_ = pma_ = server_.get();
    origins_.codeHost = "https://localhost:" + std::to_string(server_->port());
    origins_.codeAsset = server_->origin();
    origins_.phpMyAdminWebsite = server_->origin();
    builder_.origins = origins_;
    // The options are derived from the origins, so the origins must be set first. The test
    // certificate has to be added before the client is built from the options.
    auto options = clientOptions(origins_);
    options.trustRoots = server_->certificatePem();
    builder_.httpClient = http::Client(options);
  }
  // The "body:" prefix keeps a downloaded body apart from an error message, so a test cannot take
  // one for the other.
  std::string fetch(const std::string& url, std::uint64_t limit = 1 << 20) {
    auto r = builder_.fetch(background(), url, limit);
    return r ? "body:" + *r : r.error().message;
  }

  std::unique_ptr<DownloadServer> server_;
  // Borrowed from server_, which owns the server and must outlive their use.
  DownloadServer *code_, *asset_, *pma_;
  Origins origins_;
  Builder builder_;
};

TEST_F(TemplateFetch, OnlyTheCodeHostRedirectsToItsAssetHostAtMostThreeTimes) {
  const std::string unreachable = "could not reach the official template source";
  asset_->setRule("/final", {.body = "phar"});
  // Three redirects: /three to /a1, /a1 to /a2, /a2 to /final. Once the code host has handed over
  // to the asset host, redirects within the asset host are followed too.
  code_->setRule("/three", {.status = 302, .location = asset_->url("a1")});
  asset_->setRule("/a1", {.status = 302, .location = asset_->url("a2")});
  asset_->setRule("/a2", {.status = 302, .location = asset_->url("final")});
  EXPECT_EQ(fetch(origins_.codeHost + "/three"), "body:phar");
  // The last request is the one for /final, so the headers are checked after the redirects and not
  // only on the first hop.
  auto seen = asset_->requests().back();
  EXPECT_EQ(seen.header("User-Agent"), "VQX/1");
  EXPECT_EQ(seen.header("Accept-Encoding"), "identity");

  // One hop more: /b3 is still requested as the third hop, but its own answer would be the fourth
  // redirect and is not followed.
  code_->setRule("/four", {.status = 302, .location = asset_->url("b1")});
  asset_->setRule("/b1", {.status = 302, .location = asset_->url("b2")});
  asset_->setRule("/b2", {.status = 302, .location = asset_->url("b3")});
  asset_->setRule("/b3", {.status = 302, .location = asset_->url("final")});
  // /final was already fetched by the first chain, so later checks compare with this count and not
  // with zero.
  int finals = asset_->hits("/final");
  EXPECT_EQ(fetch(origins_.codeHost + "/four"), unreachable);
  EXPECT_EQ(asset_->hits("/b3"), 1);
  EXPECT_EQ(asset_->hits("/final"), finals) << "a fourth redirect is never followed";

  // The asset host's address and port are right here, but the scheme is plain HTTP.
  std::string plainAsset = "http://127.0.0.1:" + std::to_string(asset_->port()) + "/final";
  code_->setRule("/plain", {.status = 302, .location = plainAsset});
  EXPECT_EQ(fetch(origins_.codeHost + "/plain"), unreachable);
  // The code host may not redirect to itself. /final would be served under this name as well, so
  // the unchanged count shows that it was not requested.
  code_->setRule("/self", {.status = 302, .location = origins_.codeHost + "/final"});
  EXPECT_EQ(fetch(origins_.codeHost + "/self"), unreachable);
  EXPECT_EQ(asset_->hits("/final"), finals);
  // The target is the asset host, as in the accepted chain, but this fetch begins at the
  // phpMyAdmin origin, where no redirect is accepted.
  pma_->setRule("/home_page/version.json", {.status = 302, .location = asset_->url("final")});
  EXPECT_EQ(fetch(pma_->url("home_page/version.json")), unreachable);
  EXPECT_EQ(asset_->hits("/final"), finals);
}

// Whether every connection to the local port has nothing left unread in
// this machine's receive queues.
bool allReadFrom(int port) {
  // Connections are listed by address family, so both tables are read. One that cannot be opened
  // adds no rows and so counts as read.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      auto colon = remote.rfind(':');
      // Addresses and ports are in hexadecimal: port 8080 appears as 1F90. Matching the remote
      // port picks the client's end of a connection, since the server's end has this port as its
      // local one.
      if (colon == std::string::npos || std::stoi(remote.substr(colon + 1), nullptr, 16) != port) continue;
      // The column holds the send queue, a colon and the receive queue. "00000000:0000000A" means
      // ten bytes are still unread, so the answer is false.
      if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) != 0) return false;
    }
  }
  return true;
}

// Whether the thread of this process is asleep (waiting for input, here).
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or a parenthesis, so the
  // last ")" is searched for. The state letter follows after one space, hence the offset of two. A
  // thread that is gone gives empty text and false.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST_F(TemplateFetch, StatusAndLimits) {
  EXPECT_EQ(fetch(pma_->url("missing")), "official template source returned an unexpected response");
  // The limit is inclusive: a body of exactly 100 bytes passes a limit of 100.
  pma_->setRule("/exact", {.body = std::string(100, 'x')});
  EXPECT_EQ(fetch(pma_->url("exact"), 100), "body:" + std::string(100, 'x'));
  // With no declared length the excess shows only while the body is read, so the message differs
  // from the one for a declared length over the limit.
  pma_->setRule("/undeclared", {.body = std::string(101, 'x'), .omitLength = true});
  EXPECT_EQ(fetch(pma_->url("undeclared"), 100), "template download is incomplete or too large");
  pma_->setRule("/undeclared-exact", {.body = std::string(100, 'x'), .omitLength = true});
  EXPECT_EQ(fetch(pma_->url("undeclared-exact"), 100), "body:" + std::string(100, 'x'));
  // Half of the declared body arrives. A short body is an error, not a shorter result.
  pma_->setRule("/cut", {.body = std::string(100, 'x'), .truncateAt = 50});
  EXPECT_EQ(fetch(pma_->url("cut"), 100), "template download is incomplete or too large");

  // A declared length over the limit is refused before any body is read:
  // the server is still waiting to send it when the client hangs up.
  pma_->setRule("/declared", {.body = std::string(101, 'x'), .stallAfter = 0});
  EXPECT_EQ(fetch(pma_->url("declared"), 100), "official template source returned an unexpected response");
  EXPECT_TRUE(pma_->waitForClientHangUp(10s));

  // A stalled body ends with the caller's context.
  pma_->setRule("/stall", {.body = std::string(100, 'x'), .stallAfter = 10});
  // Cancelled only once the fetch holds the headers and waits for more of
  // the body: before that it is the request that is cut short.
  auto cancel = core::Context::withCancel(background());
  // Taken on this thread, which goes on to run the fetch. Inside the lambda it would give the
  // canceller's own id.
  const pid_t fetcher = ::gettid();
  std::thread canceller([&] {
    // Two, because the /declared response above already stalled once on this server.
    pma_->waitForStalls(2, 10s);
    vqx::testing::waitUntil([&] { return allReadFrom(pma_->port()) && sleeping(fetcher); }, 30s);
    cancel.cancel();
  });
  // The limit is far above the 100-byte body. A body over the limit gives the same message, so a
  // small limit would hide whether the cancellation caused it.
  auto stalled = builder_.fetch(cancel.context, pma_->url("stall"), 1000);
  // Joined before the assertion, which returns from the test on failure; destroying a thread that
  // is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, "template download is incomplete or too large");

  // The replacement takes the call whole.
  builder_.fetcher = [](const core::Context&, const std::string& url, std::uint64_t limit) -> Result<std::string> {
    return url + " " + std::to_string(limit);
  };
  // Names under .invalid do not resolve, so an answer here cannot have come from the network.
  EXPECT_EQ(fetch("https://nowhere.invalid/x", 7), "body:https://nowhere.invalid/x 7");
}

class TemplateRun : public ::testing::Test {
 protected:
  // Runs a script in a real shell. The destination serves as the working directory, while "/work"
  // is not created and only appears in the environment's values.
  std::string run(const std::string& script, const std::string& input = "",
                  const core::Context& ctx = background()) {
    Options o = laravelOptions(dir_.path());
    auto r = builder_.run(ctx, "/work", "Step", "/bin/sh", o, {"-c", script}, input);
    return r ? "out:" + *r : r.error().message;
  }
  TempDir dir_;
  Builder builder_;
};

TEST_F(TemplateRun, OutputIsCappedAndOnlyTheLabelIsReported) {
  // 1048576 is 1 << 20, the largest output accepted; the next case adds a single byte.
  EXPECT_EQ(run("head -c 1048576 /dev/zero | tr '\\0' a"), "out:" + std::string(1 << 20, 'a'));
  EXPECT_EQ(run("head -c 1048577 /dev/zero"), "Step returned too much output");
  // Too much output and a failing exit status together. The failure is the one reported, and
  // nothing the program wrote reaches the message.
  EXPECT_EQ(run("head -c 5242880 /dev/zero | tr '\\0' a; echo secret >&2; exit 3"),
            "Step failed; the private project is retained for inspection");
  // Standard error is returned together with standard output, in the order of writing.
  EXPECT_EQ(run("echo out; echo err >&2"), "out:out\nerr\n");
  EXPECT_EQ(run("cat", "the password\n"), "out:the password\n");
  EXPECT_EQ(run("pwd"), "out:" + dir_.path() + "\n");
  EXPECT_EQ(run("kill -9 $$"), "Step failed; the private project is retained for inspection");

  Options o = laravelOptions(dir_.path());
  // env prints what it was given, so the exact match shows that nothing from the test's own
  // environment is passed on.
  auto env = builder_.run(background(), "/work", "Env", "/usr/bin/env", o, {});
  ASSERT_TRUE(env) << env.error().message;
  std::string want;
  for (const auto& e : environment("/work", o)) want += e + "\n";
  EXPECT_EQ(*env, want);
  // The program must be given by absolute path: "sh" is refused although /bin is in the PATH that
  // environment builds.
  EXPECT_EQ(testing::outcome(builder_.run(background(), "/work", "Relative", "sh", o, {"-c", "true"})),
            "Relative failed; the private project is retained for inspection");
}

TEST_F(TemplateRun, CancellingEndsTheWholeGroupEvenWhenItIgnoresSIGTERM) {
  std::string pidFile = dir_.sub("child.pid");
  auto cancel = core::Context::withCancel(background());
  std::thread canceller([&] {
    // The shell creates the file before echo writes to it, so existence alone is not enough. If
    // the wait runs out, the cancel still follows and the run can end.
    testing::waitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; });
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  // An ignored signal stays ignored in child processes, so sleep does not react to SIGTERM either
  // and only SIGKILL ends the group. The pid file's relative name resolves in the destination,
  // which is the temporary directory.
  std::string got = run("trap '' TERM; sleep 300 & echo $! > child.pid; wait; wait", "", cancel.context);
  auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_EQ(got, "Step failed; the private project is retained for inspection");
  EXPECT_GE(took, 5s) << "the group is given its grace after SIGTERM";
  // Far less than the 300 seconds of the sleep, so the run did not simply wait for it.
  EXPECT_LT(took, 60s);
  pid_t child = std::stoi(slurpFile(pidFile));
  EXPECT_TRUE(testing::waitUntil([&] {
    // A missing entry means the child is gone. State Z counts as dead too: it was killed, but its
    // new parent may not have collected it yet.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  })) << "the program's background child was killed with its group";
}

TEST_F(TemplateRun, TheReplacementGetsTheWholeCall) {
  std::vector<std::string> seenArgs, seenEnv;
  std::string seenProgram, seenDir, seenInput;
  // The label and the work directory are not passed on as such; "/work" reaches the replacement
  // only through the environment.
  builder_.runner = [&](const core::Context&, const std::string& program, const std::vector<std::string>& args,
                        const std::string& dir, const std::vector<std::string>& env,
                        const std::string& input) -> Result<std::string> {
    seenProgram = program, seenArgs = args, seenDir = dir, seenEnv = env, seenInput = input;
    return std::string("replaced");
  };
  EXPECT_EQ(run("x", "in"), "out:replaced");
  EXPECT_EQ(seenProgram, "/bin/sh");
  EXPECT_EQ(seenArgs, (std::vector<std::string>{"-c", "x"}));
  EXPECT_EQ(seenDir, dir_.path());
  EXPECT_EQ(seenEnv, environment("/work", laravelOptions(dir_.path())));
  EXPECT_EQ(seenInput, "in");
}

class TemplateCreate : public ::testing::Test {
 protected:
  // The data root is only named here, not created. The projects directory gets an explicit 0755
  // because create refuses a parent that others may write to, and a loose umask could otherwise
  // make it one.
  void SetUp() override {
    root_ = dir_.sub("data");
    projects_ = dir_.sub("projects");
    fs::create_directories(projects_);
    ::chmod(projects_.c_str(), 0755);
    builder_ = newBuilder(root_);
  }
  std::string create(const Options& o) { return testing::outcome(builder_.create(background(), o)); }
  // Iterating a missing directory would throw, so one that was not created counts as empty.
  std::set<std::string> workDirs() {
    std::string t = root_ + "/tools/templates";
    return fs::exists(t) ? namesIn(t) : std::set<std::string>{};
  }

  TempDir dir_;
  std::string root_, projects_;
  Builder builder_;
};

TEST_F(TemplateCreate, RefusalsBeforeTheDestinationLeaveNothingOnDisk) {
  fs::create_directories(root_);
  fs::create_directory(projects_ + "/existing");
  // The link's target does not exist, so a check that follows links would find the path free. The
  // refusal depends on looking at the link itself.
  fs::create_symlink(projects_ + "/nowhere", projects_ + "/dangling");
  std::string shared = dir_.sub("shared");
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  std::string db = dir_.sub("db.json"), admin = dir_.sub("admin.json");
  // The host "localhost" is the fault here; the administrator file is valid, so the expected
  // message is the database one.
  testing::writeFile(db, R"({"host":"localhost","port":3306,"name":"wp","username":"u","password":"p"})");
  testing::writeFile(admin, R"({"username":"a","password":"twelve-bytes","email":"a@example.com","title":"T"})");
  Options wordpress = phpmyadminOptions(projects_ + "/blog");
  wordpress.templateName = "wordpress", wordpress.phpVersion = "8.5.0", wordpress.databaseFile = db,
  wordpress.adminFile = admin;
  struct Case {
    std::string name;
    Options options;
    std::string want;
  } cases[] = {
      {"the root directory", phpmyadminOptions("/"), "choose a clean absolute new project path"},
      {"a trailing slash", phpmyadminOptions(projects_ + "/pma/"), "choose a clean absolute new project path"},
      {"a dot", phpmyadminOptions(projects_ + "/./pma"), "choose a clean absolute new project path"},
      {"a dot-dot", phpmyadminOptions(projects_ + "/../pma"), "choose a clean absolute new project path"},
      {"the data root", phpmyadminOptions(root_), "project must be outside the VQX data directory"},
      {"inside the data root", phpmyadminOptions(root_ + "/pma"), "project must be outside the VQX data directory"},
      {"containing the data root", phpmyadminOptions(dir_.path()), "project must be outside the VQX data directory"},
      {"an existing directory", phpmyadminOptions(projects_ + "/existing"),
       "the project path already exists; choose a new directory"},
      {"a dangling link", phpmyadminOptions(projects_ + "/dangling"),
       "the project path already exists; choose a new directory"},
      {"a parent others may write", phpmyadminOptions(shared + "/pma"), "path is writable by another account"},
      {"a missing parent", phpmyadminOptions(projects_ + "/missing/pma"), "lstat " + projects_ + "/missing: no such file or directory"},
      {"invalid WordPress inputs", wordpress,
       "WordPress requires a named empty MySQL database on 127.0.0.1 and an explicit account password"},
  };
  // A destination that contains the data root is refused as such when it
  // does not exist yet.
  builder_.root = projects_ + "/outer/data";
  EXPECT_EQ(create(phpmyadminOptions(projects_ + "/outer")), "project must be outside the VQX data directory");
  // The table's expectations are built from root_, so the builder has to point there again.
  builder_.root = root_;
  // Already holds "existing" and "dangling"; comparing the whole set catches both additions and
  // removals.
  auto before = namesIn(projects_);
  for (const auto& c : cases) {
    EXPECT_EQ(create(c.options), c.want) << c.name;
    EXPECT_EQ(namesIn(projects_), before) << c.name;
    EXPECT_TRUE(fs::is_empty(shared)) << c.name;
    EXPECT_FALSE(fs::exists(root_ + "/tools")) << c.name;
  }
}

TEST_F(TemplateCreate, ARecipeRunsInAPrivateWorkDirectoryThatIsAlwaysRemoved) {
  std::string dest = projects_ + "/app";
  // The runner captures this by reference and checks its working directory against it, so it must
  // be changed before the second project is created.
  std::string current = dest;
  std::vector<std::string> homes;
  bool failBuild = false;
  builder_.runner = [&](const core::Context&, const std::string& program, const std::vector<std::string>& args,
                        const std::string& dir, const std::vector<std::string>& env,
                        const std::string&) -> Result<std::string> {
    // Entry 0 is "HOME=" followed by the work directory, so dropping five characters leaves the
    // path.
    std::string home = env[0].substr(5);
    homes.push_back(home);
    struct stat st{};
    EXPECT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(slurpFile(home + "/wp-cli.yml"), "{}\n");
    EXPECT_EQ(dir, current);
    // Composer's own path is the first argument, so its command is the second. In artisan calls
    // the second is "key:generate" and the like, which do not match.
    if (args.size() > 1 && args[1] == "create-project") {
      // What Composer would leave: the skeleton with its receipt.
      fs::create_directories(dir + "/database");
      fs::create_directories(dir + "/vendor/composer");
      testing::writeFile(dir + "/vendor/composer/installed.json",
                         R"({"packages":[{"name":"laravel/framework","version":"v11.9.2"}]})");
    }
    // npm is called first to install and then with "run"; only the build leaves a manifest.
    if (program == "/opt/node/bin/npm" && args[0] == "run") {
      if (failBuild) return core::fail("Laravel frontend build failed; the private project is retained for inspection");
      fs::create_directories(dir + "/public/build");
      testing::writeFile(dir + "/public/build/manifest.json", "{}");
    }
    // The remaining calls succeed without output or effect.
    return std::string();
  };
  auto made = builder_.create(background(), laravelOptions(dest));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->version, "11.9.2");
  EXPECT_EQ(made->documentRoot, dest + "/public");
  ASSERT_FALSE(homes.empty());
  EXPECT_TRUE(homes[0].starts_with(root_ + "/tools/templates/create-")) << homes[0];
  EXPECT_TRUE(workDirs().empty());
  struct stat st{};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dest + "/.vqx-template.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto record = core::parseJSON(slurpFile(dest + "/.vqx-template.json"));
  ASSERT_TRUE(record);
  // The keys are expected in the order they have in the file, not sorted, so a changed order fails
  // as well.
  EXPECT_EQ(core::dumpCompact(*record),
            R"({"template":"laravel","version":"11.9.2","directory":")" + dest + R"(","documentRoot":")" + dest +
                R"(/public","initialized":true})");

  // A failing recipe leaves the destination, without a record, and no work
  // directory.
  failBuild = true;
  // Needs a new path, since the first project now exists and would be refused. The runner sees the
  // changed variables through its references.
  std::string failed = projects_ + "/broken";
  current = failed;
  EXPECT_EQ(create(laravelOptions(failed)), "Laravel frontend build failed; the private project is retained for inspection");
  // What Composer left shows how far the recipe got. The record is missing because it is written
  // only after a recipe succeeds.
  EXPECT_TRUE(fs::exists(failed + "/vendor/composer/installed.json"));
  EXPECT_FALSE(fs::exists(failed + "/.vqx-template.json"));
  EXPECT_TRUE(workDirs().empty());
}

}  // namespace
}  // namespace vqx::templates
