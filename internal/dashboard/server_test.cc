// The dashboard server in-process over its own listener with a fake Call and
// a clock the test sets: the order of the request checks, sign-in and its
// window, sessions, CSRF, read slots, jobs, and a client that goes away.
#include "internal/dashboard/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/http/client.h"
#include "tests/support/thread_limit.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::dashboard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Stands in for the command line: it records the arguments of each call and can hold, fail or be
// cancelled. The server calls it from several threads, so all state is under mu_.
class FakeCall {
 public:
  Result<core::Json> operator()(const core::Context& context, const std::vector<std::string>& args) {
    // Waiting on cv_ gives the lock up, so several calls can be held at once and the counters can
    // be read meanwhile.
    std::unique_lock lock(mu_);
    seen_.push_back(args);
    ++running_;
    while (hold_ && !context.done()) cv_.wait_for(lock, 5ms);
    --running_;
    // Checked before the failure text, so a cancelled call counts as cancelled even when fail_ is
    // set.
    if (context.done()) {
      ++cancelled_;
      return std::unexpected(context.err());
    }
    if (!fail_.empty()) return core::fail(fail_);
    // "z" goes in before "a", so that an answer with "a" first shows that the server sorted the
    // members.
    core::Json v = core::Json::object();
    v["z"] = 1;
    v["a"] = args;
    return v;
  }
  // Releasing does not signal cv_; held calls notice it at their next 5 ms wake-up.
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
  }
  // The failure stays set for all later calls until an empty text is given. A held call sees the
  // text as it is when released.
  void failWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  // Counts the calls now inside, held ones included. Tests wait on it to know that a command has
  // started.
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  std::size_t calls() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::string fail_;
  int running_ = 0, cancelled_ = 0;
  std::vector<std::vector<std::string>> seen_;
};

struct Answer {
  int status = 0;
  http::Headers headers;
  // The parsed body, or a discarded value when the answer is not JSON, as with the page files; raw
  // keeps the exact text for checks of key order and the final newline.
  json body;
  std::string raw;
};

// A dashboard on a free loopback port, served until the test ends.
class Board {
 public:
  Board() {
    // Port 0 lets the system choose a free port. It is read back before create, because the origin
    // must name the real port.
    auto fd = http::listenTCP4("127.0.0.1", 0);
    EXPECT_TRUE(fd.has_value());
    listener_ = std::move(*fd);
    port_ = http::localTCP4(listener_.get())->second;
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    auto made = Server::create(scope_.context, origin_, "0.7.0", [this](const core::Context& c, const auto& a) {
      return (*fake)(c, a);
    });
    EXPECT_TRUE(made.has_value());
    server_ = std::move(made->first);
    // Kept here because the server has only the hash; each Board can sign in with it once.
    token_ = made->second;
    // Replaced before the serving thread starts, so no request reads the function while it is
    // being set. create has already run, so the token's expiry was counted from the system clock.
    server_->now = [this] {
      std::lock_guard lock(clockMu_);
      return clock_;
    };
    serving_ = std::thread([this] { served_ = server_->serve(listener_.get()); });
  }
  ~Board() {
    // Held calls are released first and then the context is cancelled, which ends serve. The join
    // must come before the members are destroyed, as the thread uses the server, the listener and
    // served_.
    fake->hold(false);
    scope_.cancel();
    serving_.join();
  }
  // The test clock stands still between calls. The lock is needed because the server's threads
  // read it.
  void advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(clockMu_);
    clock_ += d;
  }

  // One request through the program's own client; Host is the exact one
  // unless given.
  Answer send(const std::string& method, const std::string& target, http::Headers headers = {},
              const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.url = origin_ + target;
    r.headers = std::move(headers);
    r.body = body;
    auto got = http::Client().send(core::Context::background(), r);
    Answer a;
    if (!got) {
      // A transport error fails the test and leaves status 0, so later checks fail on a plain
      // value instead of reading a missing answer.
      ADD_FAILURE() << got.error().message;
      return a;
    }
    a.status = got->status;
    a.headers = got->headers;
    a.raw = got->body;
    // Parsing without exceptions, as page files and scripts are not JSON.
    a.body = json::parse(got->body, nullptr, false);
    return a;
  }
  Answer post(const std::string& target, const std::string& body, http::Headers extra = {}) {
    http::Headers h = {{"Origin", origin_}, {"Content-Type", "application/json"}};
    // The extra headers are added, not replaced: passing another Content-Type sends two of them,
    // which one of the checks below relies on.
    h.insert(h.end(), extra.begin(), extra.end());
    return send("POST", target, h, body);
  }
  Answer signIn(const std::string& token) { return post("/api/session", json{{"token", token}}.dump()); }
  // Signs in with the bootstrap token; the session and CSRF headers.
  http::Headers session() {
    // Uses up the one-time token, so it works once per Board. The tests count on the order of the
    // result: Authorization at 0 and the CSRF token at 1.
    auto a = signIn(token_);
    EXPECT_EQ(a.status, 200) << a.raw;
    return {{"Authorization", "Bearer " + a.body.value("session", "")}, {"X-VQX-CSRF", a.body.value("csrf", "")}};
  }
  // A new connection to the dashboard.
  int dial() {
    // Goes around the program's client, for requests that must be malformed, cut short or left
    // open. The caller closes the descriptor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Raw bytes on a new connection; the answer's status, or 0.
  int raw(const std::string& bytes) {
    auto got = rawText(bytes);
    // In "HTTP/1.1 403" the status takes characters 9 to 11, so at least 12 are needed.
    if (got.size() < 12) return 0;
    return std::atoi(got.substr(9, 3).c_str());
  }
  // Raw bytes on a new connection; everything the server wrote until it
  // closed.
  std::string rawText(const std::string& bytes) {
    int fd = dial();
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed check instead of
    // a signal that ends the test program.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
  }

  std::shared_ptr<FakeCall> fake = std::make_shared<FakeCall>();
  std::string origin_, token_;
  int port_ = 0;

 private:
  core::Context::WithCancel scope_ = core::Context::withCancel(core::Context::background());
  core::UniqueFd listener_;
  std::unique_ptr<Server> server_;
  std::mutex clockMu_;
  std::chrono::system_clock::time_point clock_ = std::chrono::system_clock::now();
  std::thread serving_;
  Status served_;
};

// Gives status and text in one string, so a failed check shows both. The body must be a JSON
// object; one without "error" gives its raw text.
std::string errorOf(const Answer& a) { return std::to_string(a.status) + " " + a.body.value("error", a.raw); }

TEST(DashboardServer, RequestChecksInOrder) {
  Board b;
  const std::string host = "127.0.0.1:" + std::to_string(b.port_);
  auto rawGet = [&](const std::string& target, const std::string& headers) {
    // "Connection: close" lets the read end right after the answer, where a kept connection would
    // stay open until the idle limit.
    return b.raw("GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
  };
  // Four refusals by form alone: the name localhost for the same address, no Host, the right Host
  // twice, and the right Origin twice. The next request has one right Host and passes.
  EXPECT_EQ(rawGet("/", "Host: localhost:" + std::to_string(b.port_) + "\r\n"), 403);
  EXPECT_EQ(rawGet("/", ""), 403);
  EXPECT_EQ(rawGet("/", "Host: " + host + "\r\nHost: " + host + "\r\n"), 403);
  EXPECT_EQ(rawGet("/", "Host: " + host + "\r\nOrigin: " + b.origin_ + "\r\nOrigin: " + b.origin_ + "\r\n"), 403);
  EXPECT_EQ(rawGet("/", "Host: " + host + "\r\n"), 200);
  // HEAD is not GET, so the page lookup is skipped and the request ends at the session check.
  EXPECT_EQ(b.raw("HEAD / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"), 401);

  EXPECT_EQ(errorOf(b.send("GET", "/", {{"Origin", "http://localhost:" + std::to_string(b.port_)}})),
            "403 Cross-origin access is not allowed.");
  EXPECT_EQ(errorOf(b.send("GET", "/", {{"Sec-Fetch-Site", "cross-site"}})), "403 Cross-site access is not allowed.");
  EXPECT_EQ(b.send("GET", "/", {{"Sec-Fetch-Site", "none"}}).status, 200);
  EXPECT_EQ(errorOf(b.send("GET", "/app.js?v=1")), "400 Unexpected query parameters.");
  // The token is wrong too, but the missing Origin is found first: 403, not 401.
  EXPECT_EQ(errorOf(b.send("POST", "/api/session", {{"Content-Type", "application/json"}}, R"({"token":"x"})")),
            "403 A same-origin request is required.");
  EXPECT_EQ(errorOf(b.post("/api/session", R"({"token":"x"})", {{"Content-Type", "application/json"}})),
            "415 Use an application/json request.");  // two Content-Types are not one
  auto typed = b.send("POST", "/api/session", {{"Origin", b.origin_}, {"Content-Type", "application/json; charset=utf-8"}},
                      R"({"token":"x"})");
  EXPECT_EQ(errorOf(typed), "415 Use an application/json request.");
  // In turn: an unknown key, two values in one body, an array, a body above 8192 bytes, and 4000
  // nested arrays. The last has 17 + 8000 + 1 = 8018 bytes, so the size limit is not what refuses
  // it.
  for (const std::string& body : std::vector<std::string>{R"({"token":"x","extra":1})", R"({"token":"x"}{"token":"y"})",
                                                         R"([1])", "{\"token\":\"" + std::string(9000, 'a') + "\"}",
                                                         R"({"token":"x","t":)" + std::string(4000, '[') +
                                                             std::string(4000, ']') + "}"}) {
    EXPECT_EQ(errorOf(b.post("/api/session", body)), "400 Invalid request.") << body.substr(0, 40);
  }
  // Without a session an unknown path answers 401; the same path gets 404 below once signed in.
  EXPECT_EQ(errorOf(b.send("GET", "/api/nothing")), "401 Your session ended. Restart vqx dashboard for a new private link.");
  // No refusal so far reached the command.
  EXPECT_EQ(b.fake->calls(), 0u);

  // Every answer carries the security headers, a 404 and an asset alike.
  auto headers = b.session();
  auto missing = b.send("GET", "/api/nothing", headers);
  EXPECT_EQ(errorOf(missing), "404 Unknown dashboard endpoint.");
  auto icon = b.send("GET", "/favicon.svg");
  for (const auto* a : {&missing, &icon}) {
    EXPECT_EQ(http::findHeader(a->headers, "Cache-Control"), "no-store");
    EXPECT_EQ(http::findHeader(a->headers, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(http::findHeader(a->headers, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(http::findHeader(a->headers, "Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(http::findHeader(a->headers, "Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(http::findHeader(a->headers, "Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; frame-src "
              "'self'; img-src 'self'; connect-src 'self'; font-src 'self'; base-uri 'none'; frame-ancestors "
              "'none'; form-action 'none'");
  }
  EXPECT_EQ(http::findHeader(b.send("GET", "/favicon.svg").headers, "Content-Type"), "image/svg+xml");

  // Reads: keys, preview and the tables.
  EXPECT_EQ(errorOf(b.send("GET", "/api/read?scope=sites&scope=sites", headers)), "400 Invalid read option.");
  EXPECT_EQ(errorOf(b.send("GET", "/api/read?scope=sites&color=red", headers)), "400 Invalid read option.");
  EXPECT_EQ(errorOf(b.send("GET", "/api/read?scope=catalog&kind=php&preview=yes", headers)),
            "400 Invalid preview option.");
  EXPECT_EQ(errorOf(b.send("GET", "/api/read?scope=mail-list&name=mail&offset=007", headers)),
            "400 unsupported dashboard read");
  // The read refusals above happen before a slot is taken or a command run.
  EXPECT_EQ(b.fake->calls(), 0u);
  // An empty preview counts as not given, so it passes where "yes" did not.
  auto read = b.send("GET", "/api/read?scope=catalog&kind=php&preview=", headers);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.raw, R"({"data":{"a":["php","available","--json"],"z":1},"version":"0.7.0"})" "\n");
  // Stays set to the end of this test, so the action further down fails with the same text.
  b.fake->failWith("vqx: the daemon is not running");
  EXPECT_EQ(errorOf(b.send("GET", "/api/read?scope=services", headers)), "503 vqx: the daemon is not running");

  // Actions: CSRF, the body, the tables; a failed command is a failed job.
  const std::string stop = R"({"scope":"service","action":"stop","name":"db","confirm":"db"})";
  // The session header alone is enough for the GET requests below, but an action without the CSRF
  // token is refused.
  EXPECT_EQ(errorOf(b.post("/api/action", stop, {headers[0]})), "401 Your session ended. Restart vqx dashboard for a new private link.");
  EXPECT_EQ(errorOf(b.post("/api/action", R"({"scope":"service","action":"stop","name":"db"})", headers)),
            "400 confirm the exact target name before this operation");
  EXPECT_EQ(errorOf(b.post("/api/action", R"({"scope":"service","action":"stop","name":"db","force":true})", headers)),
            "400 Invalid request.");
  auto job = b.post("/api/action", stop, headers);
  EXPECT_EQ(job.status, 202) << job.raw;
  // The answer carries the job as recorded at the start, so it reads "running" even if the command
  // has failed by now.
  EXPECT_EQ(job.body["status"], "running");
  // The zero time stands for a job that has not finished.
  EXPECT_EQ(job.body["finishedAt"], "0001-01-01T00:00:00Z");
  // "id" comes first although "action" sorts before it: jobs keep the order of their field table.
  EXPECT_EQ(job.raw.substr(0, 7), R"({"id":")");
  // The action runs on its own task, so the test polls for its end instead of reading once.
  ASSERT_TRUE(testing::waitUntil([&] { return b.send("GET", "/api/jobs", {headers[0]}).body["jobs"][0]["status"] == "failed"; }));
  auto jobs = b.send("GET", "/api/jobs", {headers[0]});
  EXPECT_EQ(jobs.body["jobs"][0]["error"], "vqx: the daemon is not running");
  EXPECT_FALSE(jobs.body["jobs"][0].contains("result"));
  // Logout does not read a body, so an empty one is accepted.
  EXPECT_EQ(b.post("/api/logout", "", headers).raw, "{\"signedOut\":true}\n");
  // The token text is unchanged; the session behind it has been erased.
  EXPECT_EQ(b.send("GET", "/api/jobs", {headers[0]}).status, 401);
}

// The page names its scripts, style sheet and icon; each is served, with the
// security headers of every answer, before any sign-in. The scripts share one
// scope and run in the order named: the foundation first, the mail and
// diagnostics readers last. The main script arrives as one file, its parts
// joined in the order they run; the parts are not served on their own.
TEST(DashboardServer, ServesEveryFileThePageNames) {
  Board b;
  auto page = b.send("GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(http::findHeader(page.headers, "Content-Type"), "text/html; charset=utf-8");
  std::vector<std::string> scripts, others;
  // Matches only scripts with a path from the root and "defer", which makes browsers run them in
  // page order. A script tag written otherwise would be missing from the list compared below.
  static const std::regex kScript(R"re(<script src="(/[^"]*)" defer></script>)re");
  for (std::sregex_iterator it(page.raw.begin(), page.raw.end(), kScript), end; it != end; ++it)
    scripts.push_back((*it)[1]);
  static const std::regex kLinked(R"re(<(?:link|img)[^>]* (?:href|src)="(/[^"]*)")re");
  for (std::sregex_iterator it(page.raw.begin(), page.raw.end(), kLinked), end; it != end; ++it)
    others.push_back((*it)[1]);
  EXPECT_EQ(scripts, (std::vector<std::string>{"/app.js", "/readers.js"}));
  // The content policy would block an inline script, so the page must have none.
  EXPECT_EQ(page.raw.find("<script>"), std::string::npos) << "no inline script";
  // Without this, a pattern that no longer matches the page would leave nothing to check and the
  // test would still pass.
  ASSERT_FALSE(others.empty());
  struct Served {
    std::string path, type;
  };
  std::vector<Served> files;
  for (const auto& s : scripts) files.push_back({s, "text/javascript; charset=utf-8"});
  // A linked file that is not a style sheet is expected to be an SVG image; another kind needs its
  // own case here.
  for (const auto& o : others)
    files.push_back({o, o.ends_with(".css") ? "text/css; charset=utf-8" : "image/svg+xml"});
  for (const auto& [path, type] : files) {
    auto a = b.send("GET", path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(http::findHeader(a.headers, "Content-Type"), type) << path;
    EXPECT_EQ(http::findHeader(a.headers, "Cache-Control"), "no-store") << path;
    EXPECT_EQ(http::findHeader(a.headers, "X-Content-Type-Options"), "nosniff") << path;
    EXPECT_NE(http::findHeader(a.headers, "Content-Security-Policy").value_or("").find("script-src 'self';"), std::string::npos)
        << path;
    // Looks for the directive on a line of its own after the opening comment, not at the very
    // start of the file.
    if (type.starts_with("text/javascript")) EXPECT_NE(a.raw.find("\n\"use strict\";\n"), std::string::npos) << path;
    else EXPECT_FALSE(a.raw.empty()) << path;
  }
  auto app = b.send("GET", "/app.js").raw;
  EXPECT_TRUE(app.starts_with("// The dashboard page's foundation")) << app.substr(0, 80);
  std::size_t at = 0;
  for (const char* part : {"\nconst STORAGE_KEY = ", "\nfunction openShell(", "\nfunction renderOverview(",
                           "\nfunction renderRuntimes(", "\nfunction renderSharing(", "\nfunction renderBackups("}) {
    // Each search starts where the last part was found, so a part that stands too early counts as
    // missing. After a miss the position stays, and the remaining parts are still checked.
    auto found = app.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << " missing or out of order";
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(app.find("function renderMail("), std::string::npos) << "the readers stay a script of their own";
  // The source parts are not in the server's table of page files, so they fall through to the
  // session check.
  for (const char* part : {"/views.js", "/shell.js", "/overview.js", "/backups.js"})
    EXPECT_EQ(errorOf(b.send("GET", part)), "401 Your session ended. Restart vqx dashboard for a new private link.") << part;
  EXPECT_EQ(b.fake->calls(), 0u);
}

// Requests refused before the dashboard's own checks (by the HTTP layer) and
// bodies read through its limit answer as every other refusal: JSON with the
// security headers.
TEST(DashboardServer, TransportRefusalsAnswerAsEveryRefusal) {
  Board b;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(b.port_) + "\r\n";
  auto headers = b.session();
  // Valid origin, type, session and CSRF headers, so that a refused action below can be due only
  // to its body.
  const std::string authorized = "Origin: " + b.origin_ + "\r\nContent-Type: application/json\r\n" +
                                 headers[0].first + ": " + headers[0].second + "\r\n" + headers[1].first + ": " +
                                 headers[1].second + "\r\n";
  // An action that would be accepted as it stands, so a body cut off or read only in part would
  // show up as a command run.
  const std::string stop = R"({"scope":"service","action":"stop","name":"db","confirm":"db"})";
  // The declared length 9000000 is above 8 MiB (8388608) and more than is sent, so the answer must
  // come without waiting for the rest. 8193 spaces are one byte over the dashboard's own limit.
  // The body with a NUL byte is sent at its full length, 2 * size + 1, and must not be taken as
  // its first half.
  struct Case {
    std::string name, request, status, error;
  } cases[] = {
      {"an action body declared over 8 MiB",
       "POST /api/action HTTP/1.1\r\n" + host + authorized + "Content-Length: 9000000\r\n\r\n" + stop, "400",
       "Invalid request."},
      {"a sign-in body declared over 8 MiB",
       "POST /api/session HTTP/1.1\r\n" + host + "Origin: " + b.origin_ +
           "\r\nContent-Type: application/json\r\nContent-Length: 9000000\r\n\r\n{}",
       "400", "Invalid request."},
      {"an action body one byte over its limit",
       "POST /api/action HTTP/1.1\r\n" + host + authorized + "Content-Length: 8193\r\n\r\n" + std::string(8193, ' '),
       "400", "Invalid request."},
      {"two actions parted by a NUL byte",
       "POST /api/action HTTP/1.1\r\n" + host + authorized + "Content-Length: " + std::to_string(2 * stop.size() + 1) +
           "\r\n\r\n" + stop + std::string(1, '\0') + stop,
       "400", "Invalid request."},
      {"20 KB of headers", "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n", "431",
       "Request headers are too large."},
      {"no HTTP request", "GET / HTTP/1.1\r\n" + host + "Broken header\r\n\r\n", "400", "Invalid request."},
  };
  for (const auto& c : cases) {
    auto got = b.rawText(c.request);
    ASSERT_GT(got.size(), 12u) << c.name;
    EXPECT_EQ(got.substr(9, 3), c.status) << c.name << ": " << got;
    auto end = got.find("\r\n\r\n");
    // Stops here when there is no blank line, as the offsets below are counted from it.
    ASSERT_NE(end, std::string::npos) << c.name;
    EXPECT_EQ(got.substr(end + 4), json({{"error", c.error}}).dump() + "\n") << c.name;
    // Keeps the line end of the last header. Each field is searched for with a line end before it,
    // so it matches only at the start of a line; the policy is compared by its beginning.
    const std::string head = got.substr(0, end + 2);
    for (const std::string field :
         {"Content-Type: application/json; charset=utf-8", "Cache-Control: no-store", "X-Content-Type-Options: nosniff",
          "Referrer-Policy: no-referrer", "Cross-Origin-Opener-Policy: same-origin",
          "Cross-Origin-Resource-Policy: same-origin", "Content-Security-Policy: default-src 'none'; script-src 'self';"}) {
      EXPECT_NE(head.find("\r\n" + field), std::string::npos) << c.name << " lacks " << field << ": " << head;
    }
  }
  EXPECT_EQ(b.fake->calls(), 0u);
  // The session still works and the job list is empty, so no refused action left an entry.
  EXPECT_EQ(b.send("GET", "/api/jobs", {headers[0]}).raw, "{\"jobs\":[]}\n");
}

// A request no thread can be started for is answered 503 in the
// dashboard's own form, naming the refusal, instead of a closed connection;
// nothing of it runs.
TEST(DashboardServer, ARequestNoThreadCanBeStartedForIsAnsweredWithTheReason) {
  Board b;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(b.port_) + "\r\n";
  // A kept connection holds the one thread started so far, so the request
  // below needs a thread of its own.
  const int kept = b.dial();
  // Without "Connection: close" the connection stays open after the answer and keeps its thread
  // busy.
  const std::string first = "GET /favicon.svg HTTP/1.1\r\n" + host + "\r\n";
  ASSERT_EQ(::send(kept, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  char byte;
  // One byte of the answer shows that the thread is running. Without this wait, the shortage below
  // could hit this connection instead.
  ASSERT_EQ(::recv(kept, &byte, 1, 0), 1);
  std::string got;
  // Only this request is made while threads are short. It carries no session, so had it reached
  // the dashboard's own checks it would have got 401, not 503.
  testing::withNoThreadToSpare([&] { got = b.rawText("GET /api/read?scope=sites HTTP/1.1\r\n" + host + "\r\n"); });
  ::close(kept);
  ASSERT_GT(got.size(), 12u) << "closed unanswered";
  EXPECT_EQ(got.substr(9, 3), "503") << got;
  auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  EXPECT_EQ(got.substr(end + 4),
            json({{"error", "VQX did not run this request: cannot start a thread: Resource temporarily unavailable"}})
                    .dump() +
                "\n");
  const std::string head = got.substr(0, end + 2);
  for (const std::string field : {"Content-Type: application/json; charset=utf-8", "Cache-Control: no-store",
                                  "Content-Security-Policy: default-src 'none';"}) {
    EXPECT_NE(head.find("\r\n" + field), std::string::npos) << field << ": " << head;
  }
  EXPECT_EQ(b.fake->calls(), 0u);
}

// Each block has a Board of its own, as the token can be used once and the clock only moves
// forward.
TEST(DashboardServer, SignInAndSessionsFollowTheClock) {
  {
    Board b;
    EXPECT_EQ(b.send("GET", "/api/jobs", b.session()).raw, "{\"jobs\":[]}\n");
    EXPECT_EQ(errorOf(b.signIn(b.token_)),
              "401 This private link is invalid, expired or already used. Restart vqx dashboard for a new link.");
  }
  {
    Board b;
    // The extra second covers the short time between setting the test clock and creating the
    // server, whose expiry was taken from the system clock.
    b.advance(10min + 1s);  // the token's 10 minutes count from the server's start
    EXPECT_EQ(b.signIn(b.token_).status, 401);
  }
  {
    Board b;
    // The right length but the wrong text, so the hash comparison is what fails. Twenty failures
    // fill the window.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(b.signIn(std::string(64, 'a')).status, 401);
    EXPECT_EQ(errorOf(b.signIn(b.token_)), "429 Too many sign-in attempts. Try again in a minute.");
    EXPECT_EQ(b.post("/api/session", R"({"token":1})").status, 400);  // refused by decode: not counted
    // One second past the window. About a minute of the token's ten has gone, and the failures did
    // not use it up, so it still signs in.
    b.advance(61s);
    auto headers = b.session();
    // In steady use a session lasts 8 hours; idle, 30 minutes.
    for (int i = 0; i < 16; ++i) {
      // One second short of the idle limit each time, and each request renews it. Sixteen rounds
      // make 7:59:44, still within 8 hours.
      b.advance(29min + 59s);
      ASSERT_EQ(b.send("GET", "/api/jobs", {headers[0]}).status, 200) << i;
    }
    // Now 8:00:44 since sign-in but only a minute idle, so it is the 8-hour limit that ends the
    // session.
    b.advance(1min);
    EXPECT_EQ(b.send("GET", "/api/jobs", {headers[0]}).status, 401);
  }
  {
    Board b;
    auto headers = b.session();
    // Exactly 30 minutes already counts as too long.
    b.advance(30min);
    EXPECT_EQ(b.send("GET", "/api/jobs", {headers[0]}).status, 401);
  }
  {
    Board b;
    auto headers = b.session();
    auto lower = headers[0].second;
    // "bearer" keeps the length of 71, so only the exact prefix check can refuse it.
    lower[0] = 'b';
    EXPECT_EQ(b.send("GET", "/api/jobs", {{"Authorization", lower}}).status, 401);
    // One character short of 71, refused by length before a hash is taken.
    EXPECT_EQ(b.send("GET", "/api/jobs", {{"Authorization", headers[0].second.substr(0, 70)}}).status, 401);
  }
}

TEST(DashboardServer, SlotsJobsAndADepartingClient) {
  Board b;
  auto headers = b.session();
  b.fake->hold(true);
  std::vector<std::thread> readers;
  // Four held reads take all four slots.
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { b.send("GET", "/api/read?scope=sites", {headers[0]}); });
  // The fifth read may be sent only once all four are inside the command, or it could get a slot
  // itself.
  ASSERT_TRUE(testing::waitUntil([&] { return b.fake->running() == 4; }));
  EXPECT_EQ(errorOf(b.send("GET", "/api/read?scope=sites", {headers[0]})),
            "429 A few checks are already running. Try again shortly.");
  // Must come before the joins, as the readers wait for their answers.
  b.fake->hold(false);
  for (auto& t : readers) t.join();

  // A browser that goes away cancels its read's command.
  b.fake->hold(true);
  // A raw socket, so that it can be closed while the request is still being worked on.
  int fd = b.dial();
  std::string request = "GET /api/read?scope=doctor HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port_) +
                        "\r\nAuthorization: " + headers[0].second + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The command must have started before the socket closes, or there would be nothing to cancel.
  ASSERT_TRUE(testing::waitUntil([&] { return b.fake->running() == 1; }));
  ::close(fd);
  // The fake is still held, so only the end of its context can let the call out.
  EXPECT_TRUE(testing::waitUntil([&] { return b.fake->cancelled() == 1; }));

  // One action at a time; 24 jobs kept.
  const std::string start = R"({"scope":"service","action":"start","name":"db"})";
  // Also held, so this job is surely running when the second action arrives.
  auto first = b.post("/api/action", start, headers);
  ASSERT_EQ(first.status, 202);
  EXPECT_EQ(errorOf(b.post("/api/action", start, headers)),
            "409 An operation is already running. Its progress is shown below.");
  b.fake->hold(false);
  // With the first action this makes 25 jobs, one more than are kept. Each round waits for the
  // newest, at the back of the list, to finish, as a start before that would get 409.
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(testing::waitUntil([&] {
      auto jobs = b.send("GET", "/api/jobs", {headers[0]}).body["jobs"];
      return !jobs.empty() && jobs.back()["status"] != "running";
    }));
    ASSERT_EQ(b.post("/api/action", start, headers).status, 202) << i;
  }
  ASSERT_TRUE(testing::waitUntil([&] {
    return b.send("GET", "/api/jobs", {headers[0]}).body["jobs"].back()["status"] == "complete";
  }));
  auto jobs = b.send("GET", "/api/jobs", {headers[0]}).body["jobs"];
  ASSERT_EQ(jobs.size(), 24u);
  // The first job was dropped to make room for the last one.
  EXPECT_NE(jobs[0]["id"], first.body["id"]);
  // The result is the value the fake returned, which shows the words the action was turned into.
  EXPECT_EQ(jobs.back()["result"]["a"], json::parse(R"(["service","start","db","--json"])"));
  // The list keeps each job's own key order, with "id" first.
  EXPECT_EQ(b.send("GET", "/api/jobs", {headers[0]}).raw.substr(0, 16), R"({"jobs":[{"id":")");
}

}  // namespace
}  // namespace vqx::dashboard
