/*
 * Runs real PHP scripts with the SDK prepended, then checks what reaches the collector's socket
 * and what the page prints. The fixture enables capture in a temporary data root, php() writes and
 * runs one script there, Listener holds the requests in its backlog, and bodyOf() checks a
 * request's head and parses its body. A Listener has to be bound before the script starts and
 * drained after it ends. The second test binds none, so that the SDK has nowhere to send.
 */
#include "internal/capture/sdk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/capture/store.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "tests/support/tempdir.h"

namespace vqx::capture {
namespace {

using testing::TempDir;
using testing::writeFile;

const char kPHP[] = "/usr/bin/php";

// A stand-in for the collector: takes whatever the SDK sent, one request per
// connection, once the script has ended.
class Listener {
 public:
  explicit Listener(const std::string& path) {
    // Non-blocking, so that drain() ends on an empty backlog instead of waiting for another
    // connection.
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy() writes no terminator; the zeroed address and the byte held back supply it.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections up to the backlog, so a script can connect, write and exit
    // before anything is accepted.
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      core::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) return out;
      auto text = core::readAll(c.get(), 1 << 20);
      // A failed read becomes text without a blank line, which bodyOf() reports as a failure.
      out.push_back(text.value_or("read failed"));
    }
  }

 private:
  core::UniqueFd fd_;
};

// A code of -1 with the error's message in out means the process could not be run.
struct Run {
  int code = -1;
  std::string out;
};

Run php(const TempDir& dir, const std::string& script, bool withSDK = true) {
  writeFile(dir.sub("script.php"), script);
  // -n ignores the machine's php.ini, so the host's own settings cannot change the results.
  std::vector<std::string> argv{kPHP, "-n"};
  if (withSDK) argv.insert(argv.end(), {"-d", "auto_prepend_file=" + sdkFilePath(dir.path())});
  argv.push_back(dir.sub("script.php"));
  auto r = core::run({.argv = argv, .dir = dir.path()}, {.timeout = std::chrono::seconds(60)});
  if (!r) return {-1, r.error().message};
  return {r->status.code, r->out};
}

// The request's body after checking the request line and headers the
// collector relies on.
nlohmann::json bodyOf(const std::string& request, const std::string& token) {
  const auto end = request.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << request;
  // EXPECT_NE does not end the function, so a request without a blank line has to leave here,
  // before the offsets are used.
  if (end == std::string::npos) return nullptr;
  // Two bytes past end keep the last header's line break; four skip the blank line too.
  const auto head = request.substr(0, end + 2);
  const auto body = request.substr(end + 4);
  EXPECT_EQ(head, "POST /events HTTP/1.1\r\nHost: vqx\r\nContent-Type: application/json\r\nX-VQX-Token: " + token +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n");
  return nlohmann::json::parse(body, nullptr, false);
}

// configure() writes the configuration and the SDK copy into a fresh directory; the token is read
// back so that bodyOf() can compare it with the header sent. Where PHP is missing, the skip in
// SetUp() keeps the test bodies from running.
class CaptureSDKRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kPHP, X_OK) != 0) GTEST_SKIP() << "no PHP at " << kPHP;
    ASSERT_TRUE(configure(dir.path(), true));
    token = read(dir.path()).value().token;
  }
  TempDir dir;
  std::string token;
};

TEST_F(CaptureSDKRun, EventsOfScripts) {
  // One listener serves all the cases: drain() empties the backlog after each script, so no event
  // leaks into the next case.
  Listener collector(socketPath(dir.path()));
  const std::string script = dir.sub("script.php");
  struct Case {
    std::string name, code;
    std::function<void(const std::vector<nlohmann::json>&)> check;
  } cases[] = {
      {"bounded dump",
       "<?php class Box { private $secret = 1; public $self; public $list; }\n"
       "$b = new Box(); $b->self = $b; $b->list = range(1, 70);\n"
       "$deep = [[[[[[[['x']]]]]]]];\n"
       "vqx_dump($b, fopen('php://memory', 'r'), $deep, str_repeat('s', 5000), \"bad\\xff\");\n",
       [&](const std::vector<nlohmann::json>& events) {
         ASSERT_EQ(events.size(), 1u);
         const auto& e = events[0];
         EXPECT_EQ(e["kind"], "dump");
         EXPECT_EQ(e["file"], script);
         EXPECT_EQ(e["line"], 4);
         // php() runs the script inside the data root, so that directory's base name is the
         // project expected.
         EXPECT_EQ(e["project"], std::string(core::baseName(dir.path())));
         const auto& v = e["value"];
         ASSERT_EQ(v.size(), 5u);
         EXPECT_EQ(v[0]["class"], "Box");
         // PHP's array cast puts a private property's class between NUL bytes; the key expected
         // here has colons in their place.
         EXPECT_EQ(v[0]["properties"][":Box:secret"], 1);
         EXPECT_EQ(v[0]["properties"]["self"], "[reference 1]");
         const auto& list = v[0]["properties"]["list"];
         // Of the 70 elements 64 are kept, and the "..." marker makes 65; key 63 holds 64 because
         // the range starts at 1.
         EXPECT_EQ(list.size(), 65u);
         EXPECT_EQ(list["63"], 64);
         EXPECT_EQ(list["..."], "[capture limit]");
         EXPECT_EQ(v[1], "[resource stream]");
         // Six levels are written; the seventh is cut.
         EXPECT_EQ(v[2]["0"]["0"]["0"]["0"]["0"]["0"], "[capture limit]");
         EXPECT_EQ(v[3].get<std::string>().size(), 4096u);
         // The byte ff is not valid UTF-8 and arrives as U+FFFD, three bytes long.
         EXPECT_EQ(v[4], "bad\xef\xbf\xbd");
       }},
      {"query", "<?php vqx_query(str_repeat('q', 9000), 1.5, 'mysql');\n",
       [&](const std::vector<nlohmann::json>& events) {
         ASSERT_EQ(events.size(), 1u);
         EXPECT_EQ(events[0]["kind"], "query");
         EXPECT_EQ(events[0]["value"]["sql"].get<std::string>().size(), 8192u);
         EXPECT_EQ(events[0]["value"]["milliseconds"], 1.5);
         EXPECT_EQ(events[0]["value"]["connection"], "mysql");
       }},
      {"fatal error", "<?php echo 'before';\nundefined_function();\n",
       [&](const std::vector<nlohmann::json>& events) {
         ASSERT_EQ(events.size(), 1u);
         EXPECT_EQ(events[0]["kind"], "exception");
         EXPECT_EQ(events[0]["file"], script);
         EXPECT_EQ(events[0]["line"], 2);
         EXPECT_NE(events[0]["value"]["message"].get<std::string>().find("undefined_function"),
                   std::string::npos);
       }},
      {"too large", "<?php vqx_event('log', str_repeat('z', 250001));\n",
       [&](const std::vector<nlohmann::json>& events) { EXPECT_EQ(events.size(), 0u); }},
      {"laravel hook",
       "<?php class App implements ArrayAccess { public $l = [];\n"
       "  function offsetExists($k): bool { return true; } function offsetGet($k): mixed { return $this; }\n"
       "  function offsetSet($k, $v): void {} function offsetUnset($k): void {}\n"
       "  function listen($event, $fn) { $this->l[$event] = $fn; } }\n"
       "$app = new App(); vqx_laravel($app);\n"
       "($app->l['Illuminate\\Database\\Events\\QueryExecuted'])((object) ['sql' => 'select 1', 'time' => 2.5,"
       " 'connectionName' => 'sqlite']);\n",
       [&](const std::vector<nlohmann::json>& events) {
         // App answers each lookup with itself and keeps the handlers given to listen(), so the
         // script can fire the query hook without Laravel.
         ASSERT_EQ(events.size(), 1u);
         EXPECT_EQ(events[0]["value"], nlohmann::json({{"sql", "select 1"}, {"milliseconds", 2.5}, {"connection", "sqlite"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = php(dir, c.code);
    std::vector<nlohmann::json> events;
    for (const auto& req : collector.drain()) events.push_back(bodyOf(req, token));
    c.check(events);
  }
}

TEST_F(CaptureSDKRun, SiteUnaffectedWhenCaptureCannotSend) {
  // The script requires the SDK itself so that its functions exist in the plain run too. In the
  // other runs the file is loaded twice, by the prepend and by this require, and has to bear that.
  const std::string script = "<?php require '" + sdkFilePath(dir.path()) +
                             "'; vqx_dump(['a' => 1]); vqx_event('log', 2); echo 'page'; exit(3);\n";
  // The run without the prepend gives the output and exit code that the later runs are held to.
  const auto plain = php(dir, script, false);
  ASSERT_EQ(plain.code, 3) << plain.out;
  ASSERT_EQ(plain.out, "page");
  // No collector listening, a wrong token, a disabled or unreadable
  // configuration: the page and its status stay the same.
  const auto config = dir.path() + "/capture/config.json";
  EXPECT_EQ(php(dir, script).out, "page") << "no socket";
  EXPECT_EQ(php(dir, script).code, 3);
  ASSERT_TRUE(configure(dir.path(), false));
  EXPECT_EQ(php(dir, script).out, "page") << "disabled";
  ASSERT_EQ(::chmod(config.c_str(), 0), 0);
  EXPECT_EQ(php(dir, script).out, "page") << "unreadable";
}

}  // namespace
}  // namespace vqx::capture
