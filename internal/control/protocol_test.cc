#include "internal/control/protocol.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "tests/support/fake_daemon.h"
#include "tests/support/tempdir.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using core::UniqueFd;

UniqueFd listenAt(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  return fd;
}

UniqueFd connectTo(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

// Blocking read of one line (without its line feed); empty optional on EOF
// before a line feed.
std::optional<std::string> readLineBlocking(int fd, std::chrono::milliseconds limit = 15000ms) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Whether the epoll set whose fdinfo is open as fdinfo watches the
// descriptor now. The file is read from its start each time, which makes the
// kernel write it anew, so no descriptor is needed to look again.
bool epollWatches(int fdinfo, int target) {
  std::string text(16384, '\0');
  ssize_t n = ::pread(fdinfo, text.data(), text.size(), 0);
  if (n <= 0) return false;
  text.resize(static_cast<std::size_t>(n));
  for (std::size_t at = 0; (at = text.find("tfd:", at)) != std::string::npos; at += 4) {
    int tfd = -1;
    if (std::sscanf(text.c_str() + at, "tfd: %d", &tfd) == 1 && tfd == target) return true;
  }
  return false;
}

// The fdinfo files, held open, of every epoll set in this process that
// watches the descriptor.
std::vector<UniqueFd> epollsWatching(int target) {
  std::vector<UniqueFd> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    UniqueFd info(::open(("/proc/self/fdinfo/" + e.path().filename().string()).c_str(), O_RDONLY | O_CLOEXEC));
    if (info.valid() && epollWatches(info.get(), target)) out.push_back(std::move(info));
  }
  return out;
}

using testing::FakeDaemon;
using testing::seesHangUp;
using testing::waitUntil;

void writeString(int fd, std::string_view s) { testing::writeSocket(fd, s); }
std::string idOf(const std::string& line) { return FakeDaemon::idOf(line); }
std::string reply(const std::string& id, bool ok, const std::string& message, const char* data = nullptr) {
  std::string s = R"({"id":)" + nlohmann::json(id).dump() + R"(,"ok":)" + (ok ? "true" : "false") +
                  R"(,"message":)" + nlohmann::json(message).dump();
  if (data) s += std::string(R"(,"data":)") + data;
  return s + "}\n";
}

// The one request line the daemon received.
std::string onlyRequest(FakeDaemon& daemon) {
  daemon.stop();
  auto lines = daemon.requests();
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " requests>";
}

class ClientTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string root() const { return dir.path(); }
  Result<Response> send(const std::string& command, const std::optional<Arguments>& args = std::nullopt,
                        const core::Context& ctx = core::Context::background()) {
    return sendContext(ctx, root(), std::string(32, 'a'), command, args);
  }
};

constexpr std::string_view kUnconfirmedPrefix = "VQX did not confirm this operation: ";
constexpr std::string_view kUnconfirmedSuffix =
    ". It may still be completing a clean shutdown or recovery; check service info and status before retrying";

TEST_F(ClientTest, WritesOneCompactRequestLineAndReadsTheReply) {
  struct Case {
    std::optional<Arguments> args;
    std::string wantLine;
  };
  const std::string id(32, 'a');
  for (const auto& c : std::vector<Case>{
           {std::nullopt, R"({"id":")" + id + R"(","command":"services.start","arguments":null})"},
           {Arguments{{"service", "db"}, {"kind", "mysql"}},
            R"({"id":")" + id + R"(","command":"services.start","arguments":{"kind":"mysql","service":"db"}})"},
       }) {
    FakeDaemon daemon(root(), FakeDaemon::Script([](int fd, const std::string& line) {
      writeString(fd, reply(idOf(line), true, "db started.", R"({"z":1,"n":[{"b":1,"a":2}]})") + "trailing junk");
    }));
    auto r = send("services.start", c.args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(onlyRequest(daemon), c.wantLine);
    EXPECT_EQ(r->id, id);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->message, "db started.");
    ASSERT_TRUE(r->data);
        // Mappings in the data come out in sorted key order.
    EXPECT_EQ(core::dumpCompact(*r->data), R"({"n":[{"a":2,"b":1}],"z":1})");
  }
}

TEST_F(ClientTest, RefusedReplyIsAResponseAndNullDataIsNone) {
  FakeDaemon daemon(root(), FakeDaemon::Script([](int fd, const std::string& line) {
    writeString(fd, R"({"extra":1,"message":"service is running","data":null,"id":")" + idOf(line) + "\"}\n");
  }));
  auto r = send("services.remove", Arguments{{"service", "db"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->message, "service is running");
  EXPECT_FALSE(r->data);
}

TEST_F(ClientTest, NoDaemonIsNotRunningForEveryOperation) {
  for (const char* op : {"status", "services.stop", "daemon.stop"}) {
    auto r = send(op);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNotRunning) << op;
  }
  // A stale socket file that nobody listens on.
  { UniqueFd stale = listenAt(socketPath(root())); }
  auto r = send("services.stop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNotRunning);
}

// Failures after the request was written: unchanged for read-only operations,
// wrapped as unconfirmed for mutating ones.
TEST_F(ClientTest, ExchangeFailuresAreWrappedOnlyForMutatingOperations) {
  struct Case {
    const char* name;
    FakeDaemon::Script script;
    std::string want;  // substring of the unwrapped failure
    bool exact;
  };
  std::vector<Case> cases = {
      {"other id", [](int fd, const std::string&) { writeString(fd, reply(std::string(32, 'b'), true, "x")); },
       std::string(kIdentityChanged), true},
      {"closed", [](int, const std::string&) {}, std::string(kClosed), true},
      {"partial line then close", [](int fd, const std::string&) { writeString(fd, R"({"id":"a)"); },
       std::string(kClosed), true},
      {"not JSON", [](int fd, const std::string&) { writeString(fd, "hello\n"); }, "decode VQX response", false},
      {"not an object", [](int fd, const std::string&) { writeString(fd, "[1]\n"); }, "decode VQX response",
       false},
      {"ok not boolean",
       [](int fd, const std::string& line) {
         writeString(fd, R"({"id":")" + idOf(line) + R"(","ok":"yes","message":""})" + "\n");
       },
       "decode VQX response", false},
      {"deep nesting",
       [](int fd, const std::string& line) {
         writeString(fd, R"({"id":")" + idOf(line) + R"(","ok":true,"message":"","data":)" +
                             std::string(100000, '[') + std::string(100000, ']') + "}\n");
       },
       "decode VQX response", false},
  };
  for (const auto& c : cases) {
    for (const char* op : {"services.list", "services.stop"}) {
      SCOPED_TRACE(std::string(c.name) + " " + op);
      FakeDaemon daemon(root(), c.script);
      auto r = send(op);
      daemon.stop();
        ASSERT_FALSE(r);
      std::string msg = r.error().message;
      std::string inner = msg;
      if (std::string_view(op) == "services.stop") {
        ASSERT_TRUE(msg.starts_with(kUnconfirmedPrefix)) << msg;
        ASSERT_TRUE(msg.ends_with(kUnconfirmedSuffix)) << msg;
        inner = msg.substr(kUnconfirmedPrefix.size(), msg.size() - kUnconfirmedPrefix.size() - kUnconfirmedSuffix.size());
      }
      if (c.exact) {
        EXPECT_EQ(inner, c.want);
      } else {
        EXPECT_TRUE(inner.starts_with(c.want)) << inner;
      }
    }
  }
}

TEST_F(ClientTest, ReplyLineIsLimitedToFourMiB) {
  // The envelope around a data string of n bytes; sized so the whole line,
  // line feed included, is exactly the limit, then one byte more.
  const std::string head = R"({"id":")" + std::string(32, 'a') + R"(","ok":true,"message":"","data":")";
  const std::string tail = "\"}\n";
  for (std::size_t extra : {0, 1}) {
    std::string line = head + std::string(kMaxResponseLine - head.size() - tail.size() + extra, 'x') + tail;
    FakeDaemon daemon(root(), FakeDaemon::Script([&line](int fd, const std::string&) { writeString(fd, line); }));
    auto r = send("status");
    daemon.stop();
    if (extra == 0) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->data->get<std::string>().size(), line.size() - head.size() - tail.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find("larger than 4 MiB"), std::string::npos) << r.error().message;
    }
  }
}

// The caller gives up once the request is with the daemon, which never answers.
TEST_F(ClientTest, CancelledCallerClosesTheConnectionAndGetsTheWrappedContextError) {
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  std::atomic<bool> hungUp{false};
  FakeDaemon daemon(root(), FakeDaemon::Script([&, cancel = cancel](int fd, const std::string&) {
    cancel();
    hungUp = seesHangUp(fd, 15000ms);
  }));
  auto r = send("services.start", Arguments{{"service", "db"}}, ctx);
  daemon.stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::string(kUnconfirmedPrefix) + "context canceled" + std::string(kUnconfirmedSuffix));
  EXPECT_TRUE(hungUp);
}

// The daemon side, driven by a test handler.
class TestHandler : public Handler {
 public:
  Response answer(const core::Context& operation, const Request& request) override {
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
      mostAtOnce = std::max(mostAtOnce, ++atOnce);
    }
    struct Leave {
      TestHandler& h;
      ~Leave() {
        std::lock_guard lock(h.mu);
        --h.atOnce;
      }
    } leave{*this};
    if (request.command.starts_with("slot-")) return underSlot(operation, request);
    if (request.command == "wait-for-cancel" || request.command == "wait-briefly") {
      bool cancelled = operation.waitFor(request.command == "wait-briefly" ? 500ms : 10s);
      return Response{request.id, true, cancelled ? "cancelled" : "not cancelled", nullptr};
    }
    auto data = std::make_shared<core::Json>(core::Json::object());
    (*data)["command"] = request.command;
    if (request.command == "quick-large") (*data)["large"] = std::string(1 << 20, 'x');
    (*data)["arguments"] = request.arguments ? core::Json(*request.arguments) : core::Json(nullptr);
    // The connection layer, not the handler, owns the reply's id.
    return Response{"not-the-id", true, "handled", data};
  }
  void stopDaemon() override { stopped = true; }
  bool immediate(const Request& request) const override {
    return answerQuickAtOnce && request.command.starts_with("quick");
  }
  bool answerQuickAtOnce = false;

  // "slot-" requests wait for a one-holder slot, as the daemon's mutating
  // operations do; "slot-hold" keeps it until releaseSlot.
  bool takesSlot(const Request& request) const override {
    if (!request.command.starts_with("slot-")) return false;
    ++slotRequestsSeen;
    return true;
  }
  Response underSlot(const core::Context& operation, const Request& request) {
    std::unique_lock lock(mu);
    slotCv.wait(lock, [&] { return !slotTaken || operation.done(); });
    if (operation.done()) return Response{request.id, false, "context canceled", nullptr};
    slotTaken = true;
    slotOrder.push_back(request.id);
    if (request.command == "slot-hold") slotCv.wait(lock, [&] { return slotReleased || operation.done(); });
    slotTaken = false;
    slotCv.notify_all();
    return Response{request.id, true, "handled", nullptr};
  }
  void releaseSlot() {
    std::lock_guard lock(mu);
    slotReleased = true;
    slotCv.notify_all();
  }
  mutable std::atomic<int> slotRequestsSeen{0};
  std::condition_variable slotCv;
  bool slotTaken = false, slotReleased = false;
  std::vector<std::string> slotOrder;

  std::mutex mu;
  std::vector<Request> requests;   // guarded by mu
  int atOnce = 0, mostAtOnce = 0;  // guarded by mu
  std::atomic<bool> stopped{false};
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = listenAt(socketPath(dir.path()));
    server_ = std::thread([this] {
      auto served = serveConnections(daemon_.context, listener_.get(), ::geteuid(), handler, options_);
      EXPECT_TRUE(served) << served.error().message;
    });
  }
  void TearDown() override { finish(); }

 public:
  // Ends the server once the test's connections are done with.
  void finish() {
    daemon_.cancel();
    if (server_.joinable()) server_.join();
  }
  // True once the handler runs this many requests at once.
  bool handling(int n) {
    return waitUntil([&] {
      std::lock_guard lock(handler.mu);
      return handler.atOnce == n;
    });
  }

 protected:
  UniqueFd connect() { return connectTo(socketPath(dir.path())); }
  int listenerFd() const { return listener_.get(); }

  testing::TempDir dir;
  TestHandler handler;
  ServeOptions options_;
  core::Context::WithCancel daemon_ = core::Context::withCancel(core::Context::background());

 private:
  UniqueFd listener_;
  std::thread server_;
};

TEST_F(ServerTest, RoundTripWithTheClient) {
  auto r = sendContext(core::Context::background(), dir.path(), std::string(32, 'c'), "services.info",
                       Arguments{{"service", "db"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, std::string(32, 'c'));
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, "handled");
  EXPECT_EQ(core::dumpCompact(*r->data), R"({"arguments":{"service":"db"},"command":"services.info"})");
}

std::string requestWithID(const std::string& id, const std::string& command = "status") {
  return R"({"id":)" + nlohmann::json(id).dump() + R"(,"command":")" + command + "\"}\n";
}

// Each case is one connection; a served request gets a reply line, a dropped
// one sees the connection closed with no reply.
struct LineCase {
  const char* name;
  std::string bytes;
  bool shutdownWrite;
  bool served;
};

std::vector<LineCase> lineCases() {
  const std::string id128(128, 'i');
  // {"id":"…","command":"status","pad":"…"}\n of an exact total length.
  auto padded = [](std::size_t total) {
    std::string head = R"({"id":"x","command":"status","pad":")";
    std::string tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  return {
      {"line of exactly 65536 bytes", padded(kMaxRequestLine), false, true},
      {"line of 65537 bytes", padded(kMaxRequestLine + 1), false, false},
      {"no line feed before the client shuts down", R"({"id":"x","command":"status"})", true, false},
      {"id of 128 bytes", requestWithID(id128), false, true},
      {"id of 129 bytes", requestWithID(id128 + "i"), false, false},
      {"empty id", requestWithID(""), false, false},
      {"not JSON", "status please\n", false, false},
      {"arguments not strings", R"({"id":"x","command":"status","arguments":{"a":1}})" "\n", false, false},
      {"arguments null", R"({"id":"x","command":"status","arguments":null})" "\n", false, true},
      {"a second request after a NUL byte",
       R"({"id":"x","command":"status"})" + std::string(1, '\0') + R"({"id":"y","command":"status"})" "\n", false,
       false},
      {"30,000 nested lists in a member never read",
       R"({"id":"x","command":"status","pad":)" + std::string(30000, '[') + std::string(30000, ']') + "}\n", false,
       false},
  };
}

class ServerLineTest : public ServerTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ServerLineTest, ServesOrDropsTheRequestLine) {
  const auto& c = GetParam();
  auto conn = connect();
  writeString(conn.get(), c.bytes);
  if (c.shutdownWrite) ::shutdown(conn.get(), SHUT_WR);
  auto line = readLineBlocking(conn.get());
  finish();
  if (c.served) {
    ASSERT_TRUE(line);
    auto j = nlohmann::json::parse(*line);
    EXPECT_EQ(j.at("ok"), true);
    EXPECT_EQ(j.at("id"), idOf(c.bytes));
    ASSERT_EQ(handler.requests.size(), 1u);
  } else {
    EXPECT_FALSE(line) << *line;
    EXPECT_TRUE(handler.requests.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, ServerLineTest, ::testing::ValuesIn(lineCases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST_F(ServerTest, MissingAndNullArgumentsReachTheHandlerAsNone) {
  auto conn = connect();
  writeString(conn.get(), requestWithID("x", "services.list"));
  auto line = readLineBlocking(conn.get());
  finish();
  ASSERT_TRUE(line);
  ASSERT_EQ(handler.requests.size(), 1u);
  EXPECT_FALSE(handler.requests[0].arguments);
  EXPECT_EQ(handler.requests[0].command, "services.list");
}

// Wire order of the reply, and the handler's id replaced by the request's.
TEST_F(ServerTest, ReplyIsOneCompactLineInDeclaredOrder) {
  auto conn = connect();
  writeString(conn.get(), R"({"id":"r1","command":"x","arguments":{"b":"2","a":"1"},"unknown":true})" "\n");
  auto line = readLineBlocking(conn.get());
  finish();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id":"r1","ok":true,"message":"handled","data":{"command":"x","arguments":{"a":"1","b":"2"}}})");
}

// Sends a request whose operation waits for its cancellation, then acts as
// the client; returns the handler's report.
std::string cancelReport(ServerTest& t, UniqueFd conn, const std::function<void(int)>& client,
                         const std::string& command = "wait-for-cancel", const std::string& withLine = "") {
  writeString(conn.get(), requestWithID("x", command) + withLine);
  client(conn.get());
  auto line = readLineBlocking(conn.get());
  t.finish();
  if (!line) return "<no reply>";
  return nlohmann::json::parse(*line).at("message").get<std::string>();
}

// The reply of a request cancelled before it ran, and the end of the
// connection after it.
void expectCancelledReply(int fd, const std::string& id) {
  auto line = readLineBlocking(fd);
  ASSERT_TRUE(line) << "no reply for " << id;
  EXPECT_EQ(*line + "\n", reply(id, false, "context canceled"));
  EXPECT_TRUE(seesHangUp(fd, 15000ms)) << id;
}

// A further byte after the request line, in the same packet, cancels the
// request before any handler sees it, whichever lane it would take; the
// client is told so.
TEST_F(ServerTest, ByteInTheSamePacketAsTheRequestIsAnsweredAsCancelled) {
  for (const std::string command : {"wait-for-cancel", "slot-next", "services.autostart"}) {
    for (const std::string extra : {"X", "\n", R"({"id":"y","command":"status"})" "\n"}) {
      auto conn = connect();
      writeString(conn.get(), requestWithID("s4", command) + extra);
      expectCancelledReply(conn.get(), "s4");
    }
  }
  finish();
  EXPECT_TRUE(handler.requests.empty());
  EXPECT_TRUE(handler.slotOrder.empty());
}

TEST_F(ServerTest, QuietClientLeavesTheOperationRunning) {
  EXPECT_EQ(cancelReport(*this, connect(), [](int) {}, "wait-briefly"), "not cancelled");
}

// Each of these acts once the operation runs: a stop that came before the
// request was read would end the server with no reply at all.
TEST_F(ServerTest, LaterByteCancelsTheOperation) {
  EXPECT_EQ(cancelReport(*this, connect(),
                         [this](int fd) {
                           EXPECT_TRUE(handling(1));
                           writeString(fd, "X");
                         }),
            "cancelled");
}

TEST_F(ServerTest, ClientShutdownCancelsTheOperation) {
  EXPECT_EQ(cancelReport(*this, connect(),
                         [this](int fd) {
                           EXPECT_TRUE(handling(1));
                           ::shutdown(fd, SHUT_WR);
                         }),
            "cancelled");
}

TEST_F(ServerTest, DaemonStopCancelsARunningOperation) {
  EXPECT_EQ(cancelReport(*this, connect(),
                         [this](int) {
                           EXPECT_TRUE(handling(1));
                           daemon_.cancel();
                         }),
            "cancelled");
}

TEST_F(ServerTest, DaemonStopIsAnsweredBeforeStoppingAndNeverReachesTheHandler) {
  auto r = sendContext(core::Context::background(), dir.path(), "s1", "daemon.stop", std::nullopt);
  finish();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, kStopMessage);
  EXPECT_FALSE(r->data);
  EXPECT_TRUE(handler.stopped);
  EXPECT_TRUE(handler.requests.empty());
}

class ShortReadLimitTest : public ServerTest {
 protected:
  ShortReadLimitTest() { options_.readLimit = 300ms; }
};

// Each connection has its own read limit: a silent one and one that drips
// bytes without a line feed are closed at theirs, while requests on other
// connections are served meanwhile; a request line that comes after the limit
// is not served.
TEST_F(ShortReadLimitTest, LateRequestLinesAreClosedAtTheirLimit) {
  auto start = core::Clock::now();
  auto silent = connect();
  auto dripping = connect();
  auto late = connect();
  std::thread drip([&] {
    for (int i = 0; i < 10; ++i) {
      writeString(dripping.get(), "{");
      std::this_thread::sleep_for(50ms);
    }
  });
  // The backlog is accepted in order, so once this answer is in, the three
  // connections above have been accepted and their limits are running.
  auto served = sendContext(core::Context::background(), dir.path(), "x", "status", std::nullopt);
  auto answered = core::Clock::now();
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_TRUE(seesHangUp(silent.get(), 5000ms));
  EXPECT_TRUE(seesHangUp(dripping.get(), 5000ms));
  drip.join();
  EXPECT_GE(core::Clock::now() - start, options_.readLimit);
  // Strictly after the late connection's limit, however slowly it was accepted.
  std::this_thread::sleep_until(answered + options_.readLimit + 50ms);
  writeString(late.get(), requestWithID("late"));
  EXPECT_FALSE(readLineBlocking(late.get(), 2000ms));
  finish();
  ASSERT_EQ(handler.requests.size(), 1u);
  EXPECT_EQ(handler.requests[0].id, "x");
}

std::size_t threadCount() {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator();
       ++it)
    ++n;
  return n;
}

// Hundreds of idle connections hold no thread, and requests are still
// answered while they stay open.
TEST_F(ServerTest, IdleConnectionsHoldNoThreads) {
  ASSERT_TRUE(sendContext(core::Context::background(), dir.path(), "warm", "status", std::nullopt));
  std::size_t before = threadCount();
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 400; ++i) idle.push_back(connect());
  for (int i = 0; i < 400; i += 100) writeString(idle[static_cast<std::size_t>(i)].get(), "{\"id\":");
  auto r = sendContext(core::Context::background(), dir.path(), "x", "status", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LE(threadCount(), before + 1);
  for (const auto& fd : idle) EXPECT_FALSE(seesHangUp(fd.get(), 0ms));
  finish();
}

// Running out of descriptors pauses accepting instead of ending the
// server; once descriptors are free again, requests are served.
TEST_F(ServerTest, OutOfDescriptorsPausesAccepting) {
  ASSERT_TRUE(sendContext(core::Context::background(), dir.path(), "warm", "status", std::nullopt));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
    ++open;
  auto watching = epollsWatching(listenerFd());
  ASSERT_FALSE(watching.empty()) << "no epoll set watches the listener";
  rlimit low = saved;
  low.rlim_cur = open + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> clients;
  auto addr = [&] {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath(dir.path()).c_str(), sizeof a.sun_path - 1);
    return a;
  }();
  for (int i = 0; i < 60; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) break;
    ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    clients.push_back(std::move(fd));
  }
  // The server meets the limit once it tries to accept one of the waiting
  // clients with no descriptor left, and pauses by taking its listener out
  // of its epoll set.
  bool paused = waitUntil([&] {
    return std::ranges::any_of(watching, [&](const UniqueFd& f) { return !epollWatches(f.get(), listenerFd()); });
  });
  clients.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(paused) << "the server never ran out of descriptors";
  auto r = sendContext(core::Context::background(), dir.path(), "after", "status", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->message, "handled");
  finish();
}

// A request no thread can be started for is answered with the reason and
// never reaches the handler, in either lane, so the client does not take it
// for one that may have run; once threads start again, both lanes serve.
TEST_F(ServerTest, RequestsNoThreadCanBeStartedForAreRefusedWithTheReason) {
  ASSERT_NE(::geteuid(), 0u) << "a process limit binds only an unprivileged account";
  const char* commands[] = {"services.stop", "slot-restore", "services.info"};
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
  rlimit one = saved;
  one.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &one), 0);
  std::vector<Result<Response>> refused;
  for (const char* command : commands) {
    refused.push_back(sendContext(core::Context::background(), dir.path(), command, command, std::nullopt));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &saved), 0);
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    const auto& r = refused[i];
    ASSERT_TRUE(r) << commands[i] << ": " << r.error().message;
    EXPECT_EQ(r->id, commands[i]);
    EXPECT_FALSE(r->ok) << commands[i];
    EXPECT_EQ(r->message, "VQX did not run this request: cannot start a thread: Resource temporarily unavailable")
        << commands[i];
  }
  {
    std::lock_guard lock(handler.mu);
    EXPECT_TRUE(handler.requests.empty());
  }
  for (const char* command : commands) {
    auto r = sendContext(core::Context::background(), dir.path(), command, command, std::nullopt);
    ASSERT_TRUE(r) << command << ": " << r.error().message;
    EXPECT_EQ(r->message, "handled") << command;
  }
  finish();
}

// Requests beyond the handler limit wait for a free task and are all served.
class OneHandlerTest : public ServerTest {
 protected:
  OneHandlerTest() {
    options_.maxHandlers = 1;
    handler.answerQuickAtOnce = true;
  }
  // A connection whose request holds the only handler task until it goes;
  // true once the handler runs it.
  bool occupyTheTask(UniqueFd& busy) {
    busy = connect();
    writeString(busy.get(), requestWithID("busy", "wait-for-cancel"));
    return handling(1);
  }
};

// Immediate requests are answered on the serving thread even while every
// handler task is taken, and a reply larger than the socket's buffer still
// arrives whole.
TEST_F(OneHandlerTest, ImmediateRequestsNeedNoHandlerTask) {
  UniqueFd busy;
  ASSERT_TRUE(occupyTheTask(busy));
  auto quick = sendContext(core::Context::background(), dir.path(), "q", "quick", std::nullopt);
  ASSERT_TRUE(quick) << quick.error().message;
  EXPECT_EQ(quick->message, "handled");
  auto large = sendContext(core::Context::background(), dir.path(), "l", "quick-large", std::nullopt);
  ASSERT_TRUE(large) << large.error().message;
  EXPECT_EQ(large->data->at("large").get_ref<const std::string&>().size(), 1u << 20);
  {
    std::lock_guard lock(handler.mu);
    EXPECT_EQ(handler.atOnce, 1);  // the busy request still holds the only task
  }
  busy.reset();
  finish();
  EXPECT_EQ(handler.requests.size(), 3u);
}

// daemon.stop never waits for a handler task: with every task taken by an
// operation that runs on, the stop is still answered at once and stops the
// daemon, which cancels that operation.
TEST_F(OneHandlerTest, DaemonStopNeedsNoHandlerTask) {
  UniqueFd busy;
  ASSERT_TRUE(occupyTheTask(busy));
  auto limit = core::Context::withTimeout(core::Context::background(), 3s);
  auto r = sendContext(limit.context, dir.path(), "s1", "daemon.stop", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, kStopMessage);
  busy.reset();
  // The reply goes out before the stop is carried out: looked at once the
  // serving thread has returned.
  finish();
  EXPECT_TRUE(handler.stopped);
  EXPECT_EQ(handler.requests.size(), 1u);
}

class TwoHandlersTest : public ServerTest {
 protected:
  TwoHandlersTest() { options_.maxHandlers = 2; }
};

TEST_F(TwoHandlersTest, HandlersAreBounded) {
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back([&, i] {
      auto r = sendContext(core::Context::background(), dir.path(), "c" + std::to_string(i), "wait-briefly",
                           std::nullopt);
      if (r && r->message == "not cancelled") ++answered;
    });
  }
  for (auto& t : clients) t.join();
  finish();
  EXPECT_EQ(answered.load(), 5);
  EXPECT_EQ(handler.mostAtOnce, 2);
}

// Requests waiting for the operation slot hold no handler task: with the
// slot held and more of them queued than there are tasks, a read-only
// request is still answered at once; the queued ones then take the slot in
// the order they came, and one whose client hung up meanwhile never runs.
TEST_F(TwoHandlersTest, RequestsWaitingForTheSlotHoldNoHandlerTask) {
  struct Release {
    TestHandler& h;
    ~Release() { h.releaseSlot(); }
  } releaseOnFailure{handler};
  auto holder = connect();
  writeString(holder.get(), requestWithID("hold", "slot-hold"));
  ASSERT_TRUE(handling(1));
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(connect());
    writeString(waiting.back().get(), requestWithID("w" + std::to_string(i), "slot-next"));
    // Read by the server before the next one is sent, so their order is known.
    ASSERT_TRUE(waitUntil([&] { return handler.slotRequestsSeen.load() == i + 2; }));
  }
  auto limit = core::Context::withTimeout(core::Context::background(), 5s);
  auto read = sendContext(limit.context, dir.path(), "r1", "services.info", std::nullopt);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->message, "handled");

  // Hangs up before its turn: answered as cancelled at once, never run.
  ::shutdown(waiting[2].get(), SHUT_WR);
  expectCancelledReply(waiting[2].get(), "w2");
  handler.releaseSlot();
  EXPECT_TRUE(readLineBlocking(holder.get()).has_value());
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (i == 2) continue;
    auto line = readLineBlocking(waiting[i].get());
    ASSERT_TRUE(line) << i;
    EXPECT_EQ(idOf(*line), "w" + std::to_string(i));
  }
  finish();
  EXPECT_EQ(handler.slotOrder, (std::vector<std::string>{"hold", "w0", "w1", "w3", "w4", "w5"}));
}

// A request waiting for the slot gets the cancelled reply at once when its
// client sends one more byte, and so do those still waiting when the daemon
// stops; none of them runs.
TEST_F(TwoHandlersTest, RequestsWaitingForTheSlotAreAnsweredWhenCancelled) {
  struct Release {
    TestHandler& h;
    ~Release() { h.releaseSlot(); }
  } releaseOnFailure{handler};
  auto holder = connect();
  writeString(holder.get(), requestWithID("hold", "slot-hold"));
  ASSERT_TRUE(handling(1));
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(connect());
    writeString(waiting.back().get(), requestWithID("w" + std::to_string(i), "slot-next"));
    ASSERT_TRUE(waitUntil([&] { return handler.slotRequestsSeen.load() == i + 2; }));
  }
  writeString(waiting[1].get(), "\n");
  expectCancelledReply(waiting[1].get(), "w1");

  daemon_.cancel();
  for (int i : {0, 2}) expectCancelledReply(waiting[static_cast<std::size_t>(i)].get(), "w" + std::to_string(i));
  // This handler's holder notices the stop only once it lets the slot go.
  handler.releaseSlot();
  auto held = readLineBlocking(holder.get());
  ASSERT_TRUE(held);
  EXPECT_EQ(idOf(*held), "hold");
  finish();
  EXPECT_EQ(handler.slotOrder, (std::vector<std::string>{"hold"}));
  std::lock_guard lock(handler.mu);
  ASSERT_EQ(handler.requests.size(), 1u);
  EXPECT_EQ(handler.requests[0].id, "hold");
}

TEST(Protocol, EncodedResponsesAreTheEnvelopeText) {
  auto data = [](core::Json j) { return std::make_shared<const core::Json>(std::move(j)); };
  core::Json record = core::Json::object();
  record["z"] = 1;
  record["a"] = core::Json::array({"x", nullptr, 2.5});
  const std::vector<Response> cases = {
      {"r1", true, "Done.", nullptr},
      {"r2", false, "no", data(nullptr)},
      {"r3", true, "VQX services", data(core::Json::array({record, record}))},
      {"r4", true, "text", data(std::string("line\n\x1b[2J bad\xff"))},
      {"r5", false, "quote \" and \\", data(core::Json::object())},
  };
  for (const auto& r : cases) {
    EXPECT_EQ(encodeResponse(r), core::dumpCompact(toJson(r))) << r.id;
    auto back = decodeResponse(encodeResponse(r));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->id, r.id);
    EXPECT_EQ(back->ok, r.ok);
    EXPECT_EQ(back->message, r.message);
  }
}

// Replies read straight into sorted mappings: every object at any depth,
// inside arrays too; a repeated key keeps its last value; the nesting bound
// counts the envelope and every array and object alike; anything after
// the value is refused.
TEST(Protocol, DecodedReplyDataIsSortedAndBounded) {
  const std::string head = R"({"message":"m","id":"r","ok":true,"data":)";
  const auto nested = [](std::size_t depth) { return std::string(depth - 1, '[') + "{}" + std::string(depth - 1, ']'); };
  struct Case {
    std::string name;
    std::string line;
    std::string want;  // the data printed compactly, or the start of the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"nested", head + R"({"z":[{"y":1,"b":{"d":null,"c":[2.5,"s"]}},[]],"a":{},"m":"x"}})",
       R"({"a":{},"m":"x","z":[{"b":{"c":[2.5,"s"],"d":null},"y":1},[]]})", true},
      {"many members", head + R"({"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,"e":13,)" +
           R"("d":14,"c":15,"b":16,"a":17,"aa":18,"a0":19}})",
       R"({"a":17,"a0":19,"aa":18,"b":16,"c":15,"d":14,"e":13,"f":12,"g":11,"h":10,"i":9,"j":8,"k":7,"l":6,"m":5,)"
       R"("n":4,"o":3,"p":2,"q":1})", true},
      {"repeated key", head + R"({"b":1,"a":2,"b":3,"a":{"x":4},"b":5}})", R"({"a":{"x":4},"b":5})", true},
      {"repeated key among many", head + R"({"k":1,"j":1,"i":1,"h":1,"g":1,"f":1,"e":1,"d":1,"c":1,"b":1,"a":1,)" +
           R"("k":2,"j":2,"i":2,"h":2,"g":2,"f":2,"e":2,"d":2,"c":2,"b":2,"a":2}})",
       R"({"a":2,"b":2,"c":2,"d":2,"e":2,"f":2,"g":2,"h":2,"i":2,"j":2,"k":2})", true},
      {"scalar", head + R"("text\n"})", R"("text\n")", true},
      {"deepest allowed", head + nested(255) + "}", nested(255), true},
      {"too deep", head + nested(256) + "}", "decode VQX response: JSON nesting is too deep", false},
      {"trailing value", head + "1} {}", "decode VQX response: unexpected data after the JSON value", false},
      {"a value after a NUL byte", head + "1}" + std::string(1, '\0') + "{}",
       "decode VQX response: unexpected data after the JSON value", false},
      {"broken", head + R"({"a":})", "decode VQX response: invalid JSON: ", false},
      {"huge number", head + "1e999}", "decode VQX response: invalid JSON: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeResponse(c.line);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->id, "r");
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->message, "m");
    ASSERT_TRUE(r->data);
    EXPECT_EQ(core::dumpCompact(*r->data), c.want);
  }
}

// The envelopes' members: a missing or null string reads as empty, a null
// argument as an empty one; a member of another type is refused with the
// envelope's own text, a reply's message checked before its ok.
TEST(Protocol, EnvelopeMemberRefusals) {
  const std::pair<std::string, std::string> requests[] = {
      {R"({"id":1,"command":"status"})", "decode VQX request: id is not a string"},
      {R"({"id":"a","command":true})", "decode VQX request: command is not a string"},
      {R"({"id":"a","command":"s","arguments":[]})", "decode VQX request: arguments is not an object"},
      {R"({"id":"a","command":"s","arguments":{"k":1}})", "decode VQX request: argument \"k\" is not a string"},
      {R"(["status"])", "decode VQX request: not a JSON object"},
  };
  for (const auto& [line, error] : requests) {
    auto r = decodeRequest(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().message, error) << line;
  }
  auto request = decodeRequest(R"({"id":null,"command":"s","arguments":{"k":null},"other":[1]})");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->id, "");
  ASSERT_TRUE(request->arguments);
  EXPECT_EQ(request->arguments->at("k"), "");

  const std::pair<std::string, std::string> replies[] = {
      {R"({"id":1,"ok":true,"message":""})", "decode VQX response: id is not a string"},
      {R"({"id":"a","ok":true,"message":2})", "decode VQX response: message is not a string"},
      {R"({"id":"a","ok":"yes","message":""})", "decode VQX response: ok is not a boolean"},
      {R"({"id":"a","ok":"yes","message":2})", "decode VQX response: message is not a string"},
      {R"("a")", "decode VQX response: not a JSON object"},
  };
  for (const auto& [line, error] : replies) {
    auto r = decodeResponse(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().message, error) << line;
  }
  auto reply = decodeResponse(R"({"id":"a","message":null,"data":null})");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_FALSE(reply->ok);
  EXPECT_FALSE(reply->data);
}

TEST(Protocol, ReadOnlyOperations) {
  for (const char* op : {"status", "services.list", "services.info", "services.env", "services.logs",
                         "services.backups", "services.update-check", "services.detect", "backup-plans.list",
                         "backup-plans.status", "backup-plans.remote-list"}) {
    EXPECT_TRUE(isReadOnly(op)) << op;
  }
  for (const char* op : {"daemon.stop", "services.start", "services.stop", "backup-plans.run", "", "Status"}) {
    EXPECT_FALSE(isReadOnly(op)) << op;
  }
}

TEST(Protocol, CheckPeerWithoutASocket) {
  auto r = checkPeer(-1, ::geteuid());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EINVAL);
}

}  // namespace
}  // namespace vqx::control
