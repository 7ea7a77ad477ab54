// The capture collector inside a real `vqx daemon run`, as the test account:
// the protocol table through Debian's curl and raw socket clients, the four
// slots, the configuration followed by the daemon (disable, token change),
// what it does with files it finds at its socket path, and the capture
// command over the same daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/capture/collector.h"
#include "internal/capture/store.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"
#include "tests/support/wait.h"

namespace vqx::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One daemon for the whole program; the cases run in order over it.
class Collector : public ::testing::Test {
 protected:
  // Runs once, before the first case. The data root is a subdirectory of one temporary directory,
  // so the token, the enabled flag and the stored events carry over from each case to the next.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    daemon_ = new VqxDaemon(dir_->sub("root"));
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
  }
  // The daemon goes first because its data root lies inside the temporary directory; the other
  // order would delete the directory while the daemon object still uses it.
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
  }

  static const std::string& root() { return daemon_->root(); }
  static std::string socket() { return capture::socketPath(root()); }
  // Reads the configuration afresh on each call, because one case swaps the token in the file and
  // a remembered one would then be answered with 401. A failed read gives an empty string rather
  // than a test failure at this point.
  static std::string token() {
    auto c = capture::read(root());
    return c ? c->token : "";
  }
  // A failed status call counts as not listening, so this can serve waitUntil as a condition while
  // the daemon is still starting.
  static bool listening() {
    auto s = capture::status(root());
    return s && (*s)["listening"] == true;
  }
  // An unreadable history counts as 9999, so that a failed read cannot pass for the 0 or 2 files
  // the protocol case expects.
  static std::size_t stored() {
    auto files = capture::historyFiles(root());
    return files ? files->size() : 9999;
  }
  // Writing the configuration does not start the collector by itself; the daemon has to notice the
  // change. The wait makes the socket usable by the time this returns. The return type is void
  // because ASSERT macros return without a value.
  static void enable() {
    ASSERT_TRUE(capture::configure(root(), true));
    ASSERT_TRUE(waitUntil(listening)) << daemon_->log();
  }

  static TempDir* dir_;
  static VqxDaemon* daemon_;
};

TempDir* Collector::dir_ = nullptr;
VqxDaemon* Collector::daemon_ = nullptr;

// An invalid descriptor means that nobody accepted the connection, whether the path is missing or
// the socket refuses. Callers must check valid() before they write.
core::UniqueFd dialUnix(const std::string& path) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the last zero of the cleared struct as
  // terminator. On Linux the array has 108 bytes, so a socket path may be at most 107 long; a
  // longer one would be cut and name another file.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Everything the server sends until it closes the connection (or 10 s).
std::string readToEnd(int fd) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + vqx::testing::allowFor(10s);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at its deadline even if the server stays
    // silent. A timeout (0) and an interrupted poll (-1) both just go round again.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    auto n = ::read(fd, buf, sizeof buf);
    // Zero is the orderly close, a negative result an error such as a reset. Both end the reading,
    // and the caller gets whatever arrived before.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A failed connection is returned as text instead of failing the test. Polling callers compare the
// status line, so they simply try again while the socket is absent or being replaced. EXPECT is
// used because ASSERT cannot return from a function that yields a value.
std::string rawExchange(const std::string& path, const std::string& request) {
  auto fd = dialUnix(path);
  if (!fd.valid()) return "connect failed";
  EXPECT_TRUE(core::writeAll(fd.get(), request));
  return readToEnd(fd.get());
}

// Content-Length is taken from the byte count of the string, so bodies with a NUL byte or invalid
// UTF-8 are framed correctly. Connection: close asks the server to hang up after its answer, which
// is the event readToEnd waits for.
std::string post(const std::string& token, const std::string& body) {
  return "POST /events HTTP/1.1\r\nHost: vqx\r\nX-VQX-Token: " + token +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Without a line break find gives npos and the whole text comes back, so "connect failed" passes
// through unchanged.
std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// curl's body followed by a line with the status code.
std::string curl(const std::string& socket, std::vector<std::string> args) {
  // The write-out format puts a bar and the code right after the body. A 401 with the body
  // "Unauthorized\n" therefore reads "Unauthorized\n|401", and one comparison covers both.
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--unix-socket", socket, "-o", "-", "-w", "|%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  return clientOutput(argv, baseEnvironment());
}

// The counts in this case are absolute: 0 through all the refusals, then 1, then 2. It has to run
// before any other case that stores an event.
TEST_F(Collector, ProtocolTableLeavesHistoryUnchangedOnEveryRefusal) {
  enable();
  const std::string sock = socket();
  const std::string tok = "X-VQX-Token: " + token();
  // The raw string keeps the backslash, so the escape is sent as six ASCII characters. Parsing and
  // writing the value again would typically turn 1.50 into 1.5, which is how the check on the
  // stored text can tell the difference.
  const std::string event = R"({"kind":"dump","project":"shop","file":"/srv/a.php","line":7,"value":[1.50,"\u00e9"]})";
  const std::string json = "Content-Type: application/json";
  // The wanted text is in the form curl() returns, body, bar, code. One row succeeds, the plain
  // status request; it stores nothing either, so the loop can demand an empty history after each
  // row.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"host with a port", {"-H", tok, "http://vqx:8080/status"}, "Not found\n|404"},
      {"another host", {"-H", tok, "http://localhost/status"}, "Not found\n|404"},
      {"an origin", {"-H", tok, "-H", "Origin: http://vqx", "http://vqx/status"}, "Not found\n|404"},
      {"no token", {"http://vqx/status"}, "Unauthorized\n|401"},
      {"two tokens", {"-H", tok, "-H", tok, "http://vqx/status"}, "Unauthorized\n|401"},
      {"a wrong token", {"-H", "X-VQX-Token: " + std::string(64, 'a'), "http://vqx/status"}, "Unauthorized\n|401"},
      {"status", {"-H", tok, "http://vqx/status"}, R"({"listening":true}|200)"},
      {"status with a query", {"-H", tok, "http://vqx/status?x=1"}, "Not found\n|404"},
      {"GET events", {"-H", tok, "http://vqx/events"}, "Not found\n|404"},
      {"a charset",
       {"-H", tok, "-H", "Content-Type: application/json; charset=utf-8", "--data-binary", event, "http://vqx/events"},
       "A bounded JSON event is required\n|400"},
      {"chunked",
       {"-H", tok, "-H", json, "-H", "Transfer-Encoding: chunked", "--data-binary", event, "http://vqx/events"},
       "A bounded JSON event is required\n|400"},
      {"an empty body", {"-H", tok, "-H", json, "--data-binary", "", "http://vqx/events"},
       "A bounded JSON event is required\n|400"},
      {"an extra member",
       {"-H", tok, "-H", json, "--data-binary", R"({"kind":"log","value":1,"tags":[]})", "http://vqx/events"},
       "Invalid event\n|400"},
      {"a line as text",
       {"-H", tok, "-H", json, "--data-binary", R"({"kind":"log","line":"7","value":1})", "http://vqx/events"},
       "Invalid event\n|400"},
      {"two values",
       {"-H", tok, "-H", json, "--data-binary", R"({"kind":"log","value":1} {})", "http://vqx/events"},
       "Invalid event\n|400"},
      {"a duplicate member",
       {"-H", tok, "-H", json, "--data-binary", R"({"kind":"log","value":1,"value":2})", "http://vqx/events"},
       "Invalid event\n|400"},
      {"a kind in capitals",
       {"-H", tok, "-H", json, "--data-binary", R"({"kind":"Dump","value":1})", "http://vqx/events"},
       "Invalid event\n|400"},
      {"no value", {"-H", tok, "-H", json, "--data-binary", R"({"kind":"log"})", "http://vqx/events"},
       "Invalid event\n|400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(curl(sock, c.args), c.want) << c.name;
    // Checked inside the loop so that a failure names the request that stored something.
    EXPECT_EQ(stored(), 0u) << c.name;
  }

  // Refusals a client library will not send as such.
  // The transport's own refusals, of requests no handler sees, included.
  const std::string badRequest = "HTTP/1.1 400 Bad Request";
  // Here want is the body alone and status the first line. HEAD wants an empty body. The row with
  // 262145 declares one byte more than 256 KiB (262144) and sends none of it, so the refusal has
  // to come from the declared length.
  struct Raw {
    std::string name, request, want, status;
  } raws[] = {
      {"HEAD status", "HEAD /status HTTP/1.1\r\nHost: vqx\r\n" + tok + "\r\nConnection: close\r\n\r\n", "",
       "HTTP/1.1 404 Not Found"},
      {"too long a body",
       "POST /events HTTP/1.1\r\nHost: vqx\r\n" + tok + "\r\n" + json + "\r\nContent-Length: 262145\r\n\r\n",
       "A bounded JSON event is required\n", badRequest},
      {"a body declared far over any limit",
       "POST /events HTTP/1.1\r\nHost: vqx\r\n" + tok + "\r\n" + json + "\r\nContent-Length: 9000000\r\n\r\n",
       "A bounded JSON event is required\n", badRequest},
      {"invalid UTF-8", post(token(), "{\"kind\":\"log\",\"value\":\"\xff\"}"), "Invalid event\n", badRequest},
      {"two values parted by a NUL byte",
       post(token(), R"({"kind":"log","value":1})" + std::string(1, '\0') + R"({"kind":"log","value":2})"),
       "Invalid event\n", badRequest},
      {"100,000 nested lists",
       post(token(), R"({"kind":"log","value":)" + std::string(100000, '[') + std::string(100000, ']') + "}"),
       "Invalid event\n", badRequest},
      {"a body shorter than declared",
       "POST /events HTTP/1.1\r\nHost: vqx\r\n" + tok + "\r\n" + json + "\r\nContent-Length: 40\r\n\r\n{\"kind\"",
       "Invalid event\n", badRequest},
      {"no request line", "NOT HTTP AT ALL\r\n\r\n", "Bad Request\n", badRequest},
      {"headers over 8 KiB",
       "GET /status HTTP/1.1\r\nHost: vqx\r\n" + tok + "\r\nX-Pad: " + std::string(8192, 'p') + "\r\n\r\n",
       "Request Header Fields Too Large\n", "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& r : raws) {
    auto fd = dialUnix(sock);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(core::writeAll(fd.get(), r.request));
    // Closing the sending half tells the server that the body ended after 7 of the 40 declared
    // bytes, while the answer can still be read. Without it the server would go on waiting for the
    // rest.
    if (r.name == "a body shorter than declared") ::shutdown(fd.get(), SHUT_WR);
    auto got = readToEnd(fd.get());
    // The blank line that ends the headers is part of the suffix, so the whole body is compared
    // and not just its end. With an empty want the answer must stop right after the headers.
    EXPECT_TRUE(core::hasSuffix(got, "\r\n\r\n" + r.want)) << r.name << ": " << got;
    EXPECT_EQ(statusLine(got), r.status) << r.name;
    EXPECT_NE(got.find("Cache-Control: no-store\r\n"), std::string::npos) << r.name;
    EXPECT_EQ(stored(), 0u) << r.name;
  }

  // Stored: the value keeps its posted text, numbers and escapes included.
  auto accepted = rawExchange(sock, post(token(), event));
  EXPECT_EQ(statusLine(accepted), "HTTP/1.1 202 Accepted") << accepted;
  EXPECT_NE(accepted.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_TRUE(core::hasSuffix(accepted, "Content-Length: 0\r\n\r\n")) << accepted;
  auto events = capture::events(root());
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), 1u);
  // Compared as text on purpose: as parsed JSON, 1.50 and 1.5 would be equal.
  EXPECT_EQ((*events)[0].payload.value, R"([1.50,"\u00e9"])");
  EXPECT_EQ((*events)[0].payload.project, "shop");
  EXPECT_EQ((*events)[0].payload.line, 7);
  EXPECT_TRUE(core::isLowerHex((*events)[0].id, 32));
  // The same event posted a second time becomes a second record; nothing is merged.
  EXPECT_EQ(curl(sock, {"-H", tok, "-H", json, "--data-binary", event, "http://vqx/events"}), "|202");
  EXPECT_EQ(stored(), 2u);

  // A store that cannot write answers 503 and keeps what it had.
  const auto eventsDir = capture::eventsDir(root());
  // Mode 0500 takes the owner's write permission, so no new file can be created in the directory.
  // This works because the daemon runs as an ordinary account; root would not be held back by the
  // mode.
  ASSERT_EQ(::chmod(eventsDir.c_str(), 0500), 0);
  auto refused = rawExchange(sock, post(token(), event));
  // Put back before the answer is examined, because the later cases store events in the same
  // directory.
  ASSERT_EQ(::chmod(eventsDir.c_str(), 0700), 0);
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 503 Service Unavailable") << refused;
  EXPECT_TRUE(core::hasSuffix(refused, "\r\n\r\nCapture storage unavailable\n")) << refused;
  EXPECT_EQ(stored(), 2u);
}

TEST_F(Collector, AFifthConcurrentEventIsTurnedAwayAtOnce) {
  enable();
  const std::string sock = socket();
  // Relative, since earlier cases have left events in the shared history.
  const auto before = stored();
  // Four requests declare a body and never send it: each holds a slot until
  // its request time runs out.
  std::vector<core::UniqueFd> stalled;
  // The headers are complete and promise 100 bytes, so the server accepts the request and then
  // waits for a body.
  const std::string head = "POST /events HTTP/1.1\r\nHost: vqx\r\nX-VQX-Token: " + token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  for (int i = 0; i < 4; i++) {
    // The vector keeps the four connections open to the end of the case. Dropping one would end
    // its request and free a slot.
    stalled.push_back(dialUnix(sock));
    ASSERT_TRUE(stalled.back().valid());
    ASSERT_TRUE(core::writeAll(stalled.back().get(), head));
  }
  // An invalid event is refused as invalid while a slot is free, and as busy
  // once the four hold every slot.
  std::string last;
  // The server takes up the four connections in its own time, so the first tries may still find a
  // free slot. Those are refused as invalid and store nothing, which keeps the final count equal
  // to the first one.
  EXPECT_TRUE(waitUntil(
      [&] {
        last = rawExchange(sock, post(token(), R"({"kind":"Dump","value":1})"));
        return statusLine(last) == "HTTP/1.1 429 Too Many Requests";
      },
      2s))
      << last;
  EXPECT_TRUE(core::hasSuffix(last, "\r\n\r\nCollector busy\n")) << last;
  // The stalled ones end as invalid when their time is up.
  auto timedOut = readToEnd(stalled[0].get());
  EXPECT_TRUE(core::hasSuffix(timedOut, "\r\n\r\nInvalid event\n")) << timedOut;
  EXPECT_EQ(stored(), before);
}

TEST_F(Collector, FollowsTheConfigurationItReadsEveryCycle) {
  enable();
  const std::string old = token();
  // The token header comes last and without its value, so either token can be appended.
  const std::string status = "GET /status HTTP/1.1\r\nHost: vqx\r\nConnection: close\r\nX-VQX-Token: ";
  // Shows that the old token worked to begin with; otherwise the 401 further down would prove
  // nothing about the change.
  ASSERT_EQ(statusLine(rawExchange(socket(), status + old + "\r\n\r\n")), "HTTP/1.1 200 OK");

  // Another token in the file: the old one stops working once the next
  // period starts with the new one.
  const std::string fresh = std::string(64, 'b');
  // Only the token is changed in the parsed file, so the other settings stay as the daemon wrote
  // or read them.
  auto cfg = json::parse(readFile(root() + "/capture/config.json"));
  cfg["token"] = fresh;
  writeFile(root() + "/capture/config.json.new", cfg.dump(2) + "\n");
  // Rename swaps the file in one step. A daemon that reads it at that moment gets the old or the
  // new content, not a half-written one.
  ASSERT_EQ(::rename((root() + "/capture/config.json.new").c_str(), (root() + "/capture/config.json").c_str()), 0);
  // During the changeover a try may be answered with 401 or find no socket; neither equals the 200
  // line, so polling goes on.
  EXPECT_TRUE(waitUntil([&] {
    return statusLine(rawExchange(socket(), status + fresh + "\r\n\r\n")) == "HTTP/1.1 200 OK";
  }));
  // Asked only after the new token has been accepted, because until then the old one may still be
  // in force.
  EXPECT_EQ(statusLine(rawExchange(socket(), status + old + "\r\n\r\n")), "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(listening());

  // Disabled: the socket goes with the next check, and the probe says so.
  ASSERT_TRUE(capture::configure(root(), false));
  EXPECT_TRUE(waitUntil([&] { return !core::pathExists(socket()); }));
  auto s = capture::status(root());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)["enabled"], false);
  EXPECT_EQ((*s)["listening"], false);
  EXPECT_EQ((*s)["sdk"], root() + "/capture/sdk.php");
  EXPECT_EQ((*s)["phpInclude"], "require_once '" + root() + "/capture/sdk.php';");
  EXPECT_EQ((*s)["transport"], "private Unix socket");
  EXPECT_EQ((*s)["maxHistoryBytes"], 8388608);
  // Turning the collector off leaves the history in place, so the probe still counts the files
  // that stored() finds.
  EXPECT_EQ((*s)["events"], stored());
}

TEST_F(Collector, OnlyItsOwnStaleSocketIsReplaced) {
  enable();

  // A daemon killed while serving leaves its socket behind, refusing
  // connections; the next one recognises it from socket-owner.json, finds
  // nothing listening and replaces it.
  daemon_->kill();
  ASSERT_TRUE(core::pathExists(socket()));
  // The file is there but refuses connections. Both facts are needed to call the socket stale;
  // without them the restart would not show a replacement.
  ASSERT_FALSE(dialUnix(socket()).valid());
  ASSERT_TRUE(daemon_->start()) << daemon_->log();
  EXPECT_TRUE(waitUntil(listening)) << daemon_->log();

  // A listening socket of another program, recorded as if it were the
  // collector's, is probed and left alone.
  ASSERT_TRUE(capture::configure(root(), false));
  // The collector must have removed its own socket first, or bind would fail because the path is
  // taken.
  ASSERT_TRUE(waitUntil([&] { return !core::pathExists(socket()); }));
  // Non-blocking, so that accept4 below returns at once when no connection is waiting and
  // waitUntil can still run out of time.
  core::UniqueFd own(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(own.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(own.get(), 8), 0);
  ASSERT_EQ(::chmod(socket().c_str(), 0600), 0);
  struct stat mine {};
  ASSERT_EQ(::lstat(socket().c_str(), &mine), 0);
  // With the matching device and inode on record, the identity check alone would take this socket
  // for the collector's own. What must protect it is that something is listening on it.
  writeFile(root() + "/capture/socket-owner.json",
            "{\"device\": " + std::to_string(mine.st_dev) + ", \"inode\": " + std::to_string(mine.st_ino) + "}\n");
  ASSERT_TRUE(capture::configure(root(), true));
  // The collector's connection attempt arrives here.
  EXPECT_TRUE(waitUntil([&] {
    core::UniqueFd probe(::accept4(own.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return probe.valid();
  }));
  struct stat kept {};
  ASSERT_EQ(::lstat(socket().c_str(), &kept), 0);
  // The same inode shows that the file was not removed and bound again.
  EXPECT_EQ(kept.st_ino, mine.st_ino);
  own.reset();
  ASSERT_EQ(::unlink(socket().c_str()), 0);
  ASSERT_TRUE(waitUntil(listening));

  // A regular file at the socket path keeps the collector away and stays;
  // once it is gone the collector comes back.
  ASSERT_TRUE(capture::configure(root(), false));
  ASSERT_TRUE(waitUntil([&] { return !core::pathExists(socket()); }));
  writeFile(socket(), "not a socket");
  ASSERT_TRUE(capture::configure(root(), true));
  // One whole cycle, the span this case is about.
  std::this_thread::sleep_for(capture::kCollectorCycle + 500ms);
  // The content is compared, not just the presence, so a truncated or replaced file would be
  // noticed.
  EXPECT_EQ(readFile(socket()), "not a socket");
  EXPECT_FALSE(listening());
  ASSERT_EQ(::unlink(socket().c_str()), 0);
  EXPECT_TRUE(waitUntil(listening));
}

TEST_F(Collector, TheCommandDrivesTheCollectorAndReadsTheHistory) {
  // The ID of 32 capital A has the right length but is refused: the protocol case found stored IDs
  // to be 32 lowercase hex digits.
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  } refusals[] = {
      {{"capture"}, "vqx: use vqx capture enable|disable|status|sdk|list|show EVENT_ID|clear --yes"},
      {{"capture", "list", "--yes"}, "vqx: --yes is not valid here"},
      {{"capture", "status", "now"}, "vqx: unexpected capture arguments"},
      {{"capture", "clear"}, "vqx: use vqx capture clear --yes to delete recorded diagnostics"},
      {{"capture", "show", std::string(32, 'A')}, "vqx: specify an exact capture event ID"},
      {{"capture", "show"}, "vqx: specify an exact capture event ID"},
      {{"capture", "site", "shop.test"}, "vqx: use vqx capture site DOMAIN on|off"},
      {{"capture", "site", "shop.test", "yes"}, "vqx: use vqx capture site DOMAIN on|off"},
      {{"capture", "site", "http://shop.test", "on"}, "vqx: invalid hostname; use ASCII or an IDNA punycode hostname"},
      {{"capture", "start"}, "vqx: unknown capture action"},
  };
  for (const auto& r : refusals) {
    auto got = daemon_->vqx(r.args);
    EXPECT_EQ(got.code, 1) << r.args.back();
    EXPECT_EQ(errorLine(got), r.error) << r.args.back();
  }

  // Emptying the history makes the counts below absolute: 0 after enabling, 1 after the post.
  auto cleared = daemon_->vqx({"capture", "clear", "--yes"});
  ASSERT_EQ(cleared.code, 0) << cleared.err;
  EXPECT_EQ(json::parse(cleared.out), json({{"cleared", true}}));
  auto empty = daemon_->vqx({"capture", "list"});
  EXPECT_EQ(empty.out, "[]\n");

  // With the daemon already running, enable only waits for the collector.
  ASSERT_TRUE(capture::configure(root(), false));
  // Waiting for the socket to go ensures that the listening state reported by enable comes from a
  // new start.
  ASSERT_TRUE(waitUntil([&] { return !core::pathExists(socket()); }));
  auto enabled = daemon_->vqx({"capture", "enable"});
  ASSERT_EQ(enabled.code, 0) << enabled.err;
  EXPECT_EQ(enabled.err, "VQX is already running.\n");
  auto table = json::parse(enabled.out);
  EXPECT_EQ(table["enabled"], true);
  EXPECT_EQ(table["listening"], true);
  EXPECT_EQ(table["events"], 0);
  auto sdk = daemon_->vqx({"capture", "sdk"});
  EXPECT_EQ(sdk.out, root() + "/capture/sdk.php\n");
  EXPECT_EQ(daemon_->vqx({"capture", "sdk", "--json"}).out, "\"" + root() + "/capture/sdk.php\"\n");

  // The text before the padding has 34 characters, then come 300 times x and 2 closing characters,
  // 336 in all. That is longer than the 240 a preview keeps, so the listing has to cut it.
  // Everything is ASCII, since the escape is not decoded, and the cut cannot split a character.
  const std::string value = R"({"n":1.50,"s":"\u00e9<b>","long":")" + std::string(300, 'x') + R"("})";
  ASSERT_EQ(statusLine(rawExchange(socket(), post(token(), R"({"kind":"log","file":"/srv/i.php","line":3,"value":)" +
                                                            value + "}"))),
            "HTTP/1.1 202 Accepted");
  auto listed = json::parse(daemon_->vqx({"capture", "list"}).out);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["kind"], "log");
  EXPECT_EQ(listed[0]["line"], 3);
  // The event was posted without a project, and the listing leaves the member out instead of
  // showing an empty one.
  EXPECT_FALSE(listed[0].contains("project"));
  const std::string preview = listed[0]["preview"];
  EXPECT_EQ(preview, value.substr(0, 240) + "\u2026");
  const std::string id = listed[0]["id"];
  auto shown = daemon_->vqx({"capture", "show", id});
  ASSERT_EQ(shown.code, 0) << shown.err;
  // The value exactly as posted, laid out like the rest of the document.
  EXPECT_NE(shown.out.find("    \"value\": {\n      \"n\": 1.50,\n      \"s\": \"\\u00e9<b>\",\n"), std::string::npos)
      << shown.out;
  auto event = json::parse(shown.out);
  EXPECT_EQ(event["id"], id);
  EXPECT_EQ(event["payload"]["file"], "/srv/i.php");
  // Parsing decodes the escape, so here the value is compared with the real character, while the
  // check above looked for the escaped text.
  EXPECT_EQ(event["payload"]["value"]["s"], "\u00e9<b>");

  auto disabled = daemon_->vqx({"capture", "disable"});
  ASSERT_EQ(disabled.code, 0) << disabled.err;
  EXPECT_EQ(json::parse(disabled.out),
            json({{"enabled", false}, {"message", "Capture disabled. Recorded diagnostics remain available."}}));
  // The path is withheld while the collector is off, although the SDK file itself stays on disk,
  // as the next check shows.
  auto refused = daemon_->vqx({"capture", "sdk"});
  EXPECT_EQ(errorLine(refused), "vqx: run vqx capture enable before including its SDK");
  EXPECT_TRUE(core::pathExists(root() + "/capture/sdk.php"));
  // Still the one event posted since the clear.
  EXPECT_EQ(json::parse(daemon_->vqx({"capture", "status"}).out)["events"], 1);
  auto attach = daemon_->vqx({"capture", "site", "shop.test", "on"});
  EXPECT_EQ(errorLine(attach), "vqx: run vqx capture enable before attaching diagnostics to a site");
}

}  // namespace
}  // namespace vqx::testing
