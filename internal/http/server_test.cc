// The HTTP server on a Unix socket with short limits: what the handler sees,
// the body read on demand through its limit, and every time limit and the
// immediate close ending a request that stalls.
#include "internal/http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/tempdir.h"
#include "tests/support/thread_limit.h"
#include "tests/support/vqx_daemon.h"

namespace vqx::http {
namespace {

using namespace std::chrono_literals;

core::UniqueFd unixListener(const std::string& path) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  return fd;
}

int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Sends the bytes and reads until the server closes; "" when it answered nothing.
std::string exchange(int fd, const std::string& bytes) {
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

struct Served {
  Served(ServerHandler handler, ServerLimits limits, RefusalHandler refuse = plainRefusal) {
    listener = unixListener(dir.sub("s.sock"));
    thread = std::thread([this, handler, limits, refuse] {
      result = serveHTTP(scope.context, listener.get(), handler, limits, refuse);
    });
  }
  ~Served() { stop(); }
  void stop() {
    scope.cancel();
    if (thread.joinable()) thread.join();
  }
  std::string path() const { return dir.sub("s.sock"); }

  testing::TempDir dir;
  core::UniqueFd listener;
  core::Context::WithCancel scope = core::Context::withCancel(core::Context::background());
  std::thread thread;
  Status result;
};

TEST(HttpServer, TheHandlerSeesTheRequestAsSent) {
  std::mutex mu;
  Headers seen;
  std::string peer = "unset", body, bodyError;
  Served s(
      [&](ServerRequest& r) {
        std::lock_guard lock(mu);
        seen = r.headers();
        peer = r.peer();
        if (r.path() == "/small") {
          auto b = r.body(4);
          bodyError = b ? "" : b.error().message;
        } else {
          body = r.body(1024).value_or("?");
        }
        return ServerResponse{202, {{"X-Seen", r.method() + " " + r.path() + " " + r.query()}}, "ok"};
      },
      {});
  auto got = exchange(dial(s.path()),
                      "POST /events?a=1 HTTP/1.1\r\nHost: vqx\r\nX-Token: a\r\nx-token: b\r\nTransfer-Encoding: "
                      "chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 202");
  EXPECT_NE(got.find("X-Seen: POST /events a=1"), std::string::npos);
  std::lock_guard lock(mu);
  EXPECT_EQ(body, "abcde");
  EXPECT_EQ(peer, "");
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"Host", "vqx"}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"X-Token", "a"}));
  EXPECT_EQ(seen[2], (std::pair<std::string, std::string>{"x-token", "b"}));
}

TEST(HttpServer, BodyAndHeaderLimits) {
  std::atomic<int> handled{0};
  std::string bodyError;
  Served s(
      [&](ServerRequest& r) {
        ++handled;
        auto b = r.body(4);
        bodyError = b ? "" : b.error().message;
        return ServerResponse{b ? 200 : 400, {}, ""};
      },
      {.headerBytes = 1024});
  EXPECT_EQ(exchange(dial(s.path()), "POST / HTTP/1.1\r\nHost: vqx\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd")
                .substr(0, 12),
            "HTTP/1.1 200");
  EXPECT_EQ(exchange(dial(s.path()), "POST / HTTP/1.1\r\nHost: vqx\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde")
                .substr(0, 12),
            "HTTP/1.1 400");
  EXPECT_EQ(bodyError, "request body too large");
  EXPECT_EQ(exchange(dial(s.path()), "GET / HTTP/1.1\r\nHost: vqx\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n")
                .substr(0, 12),
            "HTTP/1.1 431");
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(plainRefusal(431).body, "Request Header Fields Too Large\n");
  EXPECT_EQ(plainRefusal(400).body, "Bad Request\n");
}

// The limit is on the whole header, however many lines it is spread over and
// however it arrives.
TEST(HttpServer, TheHeaderLimitCountsEveryLine) {
  std::atomic<int> handled{0};
  Served s(
      [&](ServerRequest&) {
        ++handled;
        return ServerResponse{200, {}, ""};
      },
      {.headerBytes = 16384});
  // A header of exactly total bytes, blank line included, in lines of about
  // line bytes each.
  auto header = [](std::size_t total, std::size_t line) {
    std::string h = "GET / HTTP/1.1\r\nHost: vqx\r\nConnection: close\r\n";
    const std::string end = "\r\n";
    for (int i = 0; h.size() + end.size() < total; ++i) {
      std::string name = "X-Pad-" + std::to_string(i) + ": ";
      std::size_t room = total - h.size() - end.size() - name.size() - 2;
      // Never leave less than a whole short line for the rest.
      std::size_t take = room <= line + 16 ? room : line;
      h += name + std::string(take, 'a') + "\r\n";
    }
    return h + end;
  };
  struct Case {
    std::string name;
    std::size_t total, line;
    bool pieces;  // sent a line at a time
    std::string status;
  } cases[] = {
      {"many lines up to the limit", 16384, 100, false, "HTTP/1.1 200"},
      {"many lines one byte over", 16385, 100, false, "HTTP/1.1 431"},
      {"many lines twice the limit", 32000, 100, false, "HTTP/1.1 431"},
      {"a few long lines over", 20000, 8000, false, "HTTP/1.1 431"},
      {"line by line up to the limit", 16384, 1000, true, "HTTP/1.1 200"},
      {"line by line over", 24000, 1000, true, "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = header(c.total, c.line);
    ASSERT_EQ(h.size(), c.total);
    int before = handled;
    int fd = dial(s.path());
    if (c.pieces) {
      for (std::size_t at = 0; at < h.size();) {
        auto eol = h.find("\r\n", at) + 2;
        if (::send(fd, h.data() + at, eol - at, MSG_NOSIGNAL) <= 0) break;
        at = eol;
      }
      h.clear();
    }
    auto got = http::exchange(fd, h);
    EXPECT_EQ(got.substr(0, 12), c.status) << got;
    EXPECT_EQ(handled - before, c.status == "HTTP/1.1 200" ? 1 : 0);
  }
}

// Requests the transport refuses are answered by the caller's refusal; a
// declared body of any size is the handler's to judge.
TEST(HttpServer, RefusalsAreTheCallersAndLargeBodiesTheHandlers) {
  std::atomic<int> handled{0};
  std::string bodyError;
  Served s(
      [&](ServerRequest& r) {
        ++handled;
        auto b = r.body(8192);
        bodyError = b ? "" : b.error().message;
        return ServerResponse{b ? 200 : 413, {{"X-Handled", "yes"}}, ""};
      },
      {.headerBytes = 1024},
      [](int status, std::string_view reason) {
        return ServerResponse{status, {{"X-Refused", "yes"}},
                              "refused " + std::to_string(status) + std::string(reason)};
      });
  struct Case {
    std::string name, request, status, marker;
    int handled;
  } cases[] = {
      {"a body declared far over any limit",
       "POST / HTTP/1.1\r\nHost: vqx\r\nContent-Length: 9000000\r\nConnection: close\r\n\r\nabc", "HTTP/1.1 413",
       "X-Handled: yes\r\n", 1},
      {"headers over the limit", "GET / HTTP/1.1\r\nHost: vqx\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", "X-Refused: yes\r\n", 0},
      {"no HTTP request", "GET / HTTP/1.1\r\nHost vqx\r\n\r\n", "HTTP/1.1 400", "X-Refused: yes\r\n", 0},
      {"a length that is no number", "POST / HTTP/1.1\r\nHost: vqx\r\nContent-Length: 9x\r\n\r\n", "HTTP/1.1 400",
       "X-Refused: yes\r\n", 0},
  };
  for (const auto& c : cases) {
    int before = handled;
    auto got = exchange(dial(s.path()), c.request);
    EXPECT_EQ(got.substr(0, 12), c.status) << c.name << ": " << got;
    EXPECT_NE(got.find(c.marker), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(handled - before, c.handled) << c.name;
    if (c.handled == 0) {
      EXPECT_TRUE(got.ends_with("\r\n\r\nrefused " + c.status.substr(9))) << c.name << ": " << got;
    }
  }
  EXPECT_EQ(bodyError, "request body too large");
}

// A connection no thread can be started for is answered through the
// caller's refusal, 503 with the system's reason (no body for HEAD), and
// closed: never closed unanswered, with or without a body sent, nor when
// the client sends nothing at all, and never handled. Once threads
// start again the next one is served.
TEST(HttpServer, AConnectionNoThreadCanBeStartedForIsAnsweredWithTheReason) {
  std::atomic<int> handled{0};
  Served s(
      [&](ServerRequest&) {
        ++handled;
        return ServerResponse{200, {}, "served"};
      },
      {}, [](int status, std::string_view reason) {
        auto r = plainRefusal(status, reason);
        r.headers.emplace_back("X-Refused", "yes");
        return r;
      });
  const std::string reason = "\r\n\r\nService Unavailable: cannot start a thread: Resource temporarily unavailable\n";
  struct Case {
    std::string name, request, tail;
  };
  const std::vector<Case> requests = {
      {"GET", "GET / HTTP/1.1\r\nHost: vqx\r\n\r\n", reason},
      {"POST", "POST / HTTP/1.1\r\nHost: vqx\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'a'), reason},
      // Nothing sent and the connection kept open: answered once the
      // header wait ends.
      {"silent", "", reason},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: vqx\r\n\r\n", "\r\n\r\n"},
  };
  // A kept connection holds the one thread started so far, so each
  // connection below needs a thread of its own.
  const int kept = dial(s.path());
  const std::string first = "GET / HTTP/1.1\r\nHost: vqx\r\n\r\n";
  ASSERT_EQ(::send(kept, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  char byte;
  ASSERT_EQ(::recv(kept, &byte, 1, 0), 1);
  std::vector<std::string> got;
  testing::withNoThreadToSpare([&] {
    for (const auto& c : requests) got.push_back(exchange(dial(s.path()), c.request));
  });
  ::close(kept);
  ASSERT_EQ(got.size(), requests.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(requests[i].name);
    EXPECT_EQ(got[i].substr(0, 12), "HTTP/1.1 503") << got[i];
    EXPECT_NE(got[i].find("\r\nX-Refused: yes\r\n"), std::string::npos) << got[i];
    EXPECT_NE(got[i].find("\r\nConnection: close\r\n"), std::string::npos) << got[i];
    EXPECT_TRUE(got[i].ends_with(requests[i].tail)) << got[i];
  }
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(exchange(dial(s.path()), "GET / HTTP/1.1\r\nHost: vqx\r\nConnection: close\r\n\r\n").substr(0, 12),
            "HTTP/1.1 200");
  EXPECT_EQ(handled, 2);
}

TEST(HttpServer, TimeLimitsAndAnImmediateClose) {
  std::atomic<int> handled{0};
  Served s(
      [&](ServerRequest& r) {
        ++handled;
        auto b = r.body(1 << 20);
        return ServerResponse{b ? 200 : 408, {}, ""};
      },
      {.header = 300ms, .request = 600ms, .idle = 300ms, .shutdown = 0ms});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(dial(s.path()), "GET / HTTP/1.1\r\nHost: vqx\r\n"), "");  // headers never end
  EXPECT_EQ(exchange(dial(s.path()), "POST / HTTP/1.1\r\nHost: vqx\r\nContent-Length: 10\r\n\r\nabc").substr(0, 12),
            "HTTP/1.1 408");  // the body never ends
  // A kept connection is closed once idle too long.
  EXPECT_EQ(exchange(dial(s.path()), "GET / HTTP/1.1\r\nHost: vqx\r\n\r\n").substr(0, 12), "HTTP/1.1 200");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(handled, 2);

  // The end of the context closes a stalled request at once.
  int stalled = dial(s.path());
  std::string partial = "POST / HTTP/1.1\r\nHost: vqx\r\nContent-Length: 10\r\n\r\na";
  ::send(stalled, partial.data(), partial.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(testing::waitUntil([&] { return handled == 3; }));
  auto t1 = std::chrono::steady_clock::now();
  s.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 200ms);
  EXPECT_TRUE(s.result.has_value());
  ::close(stalled);
}


// Every request's context ends when its own client goes away, and only
// then: the others under way and the later requests of a kept connection
// run on uncancelled.
TEST(HttpServer, AClientThatGoesAwayCancelsOnlyItsOwnRequest) {
  std::mutex mu;
  std::map<std::string, bool> cancelled;  // path -> seen cancelled
  std::atomic<int> waiting{0};
  Served s(
      [&](ServerRequest& r) {
        if (r.path().starts_with("/wait")) {
          ++waiting;
          bool ended = r.context().waitFor(20s);
          --waiting;
          std::lock_guard lock(mu);
          cancelled[r.path()] = ended;
          return ServerResponse{200, {}, "done"};
        }
        return ServerResponse{200, {}, r.context().done() ? "cancelled" : "live"};
      },
      {.idle = 5s, .shutdown = 0ms});
  int held[3];
  for (int i = 0; i < 3; i++) {
    held[i] = dial(s.path());
    std::string request = "GET /wait" + std::to_string(i) + " HTTP/1.1\r\nHost: vqx\r\n\r\n";
    ::send(held[i], request.data(), request.size(), MSG_NOSIGNAL);
  }
  ASSERT_TRUE(testing::waitUntil([&] { return waiting == 3; }));
  ::close(held[1]);
  ASSERT_TRUE(testing::waitUntil([&] {
    std::lock_guard lock(mu);
    return cancelled.contains("/wait1");
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(cancelled["/wait1"]);
    EXPECT_EQ(cancelled.size(), 1u) << "a request whose client stayed was ended";
  }
  EXPECT_EQ(waiting, 2);

  // Two requests on one kept connection, then the connection closed: the
  // first request's watch is over before the second begins.
  auto got = exchange(dial(s.path()),
                      "GET /a HTTP/1.1\r\nHost: vqx\r\n\r\nGET /b HTTP/1.1\r\nHost: vqx\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.find("cancelled"), std::string::npos) << got;
  auto first = got.find("live");
  ASSERT_NE(first, std::string::npos) << got;
  EXPECT_NE(got.find("live", first + 4), std::string::npos) << got;

  ::close(held[0]);
  ::close(held[2]);
  ASSERT_TRUE(testing::waitUntil([&] { return waiting == 0; }));
  std::lock_guard lock(mu);
  EXPECT_TRUE(cancelled["/wait0"]);
  EXPECT_TRUE(cancelled["/wait2"]);
}

}  // namespace
}  // namespace vqx::http
