#include <utility>

#include "internal/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/core/task_group.h"
#include "internal/core/threads.h"

namespace vqx::http {
namespace {

namespace bhttp = boost::beast::http;
using SteadyClock = std::chrono::steady_clock;

int msUntil(SteadyClock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Waits for the descriptor to become ready (or for wake) until the
// deadline; false on time-out, wake or error.
bool waitReady(int fd, short events, std::optional<SteadyClock::time_point> deadline, int wake = -1) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, wake >= 0 ? 2 : 1, deadline ? msUntil(*deadline) : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (wake >= 0 && (p[1].revents & POLLIN)) return false;
    return true;
  }
}

bool writeAllBy(int fd, std::string_view data, std::optional<SteadyClock::time_point> deadline) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The connections of one serveHTTP run, for the shutdown.
struct Registry {
  std::mutex mu;
  std::map<int, bool> connections;  // fd → busy with a request
  bool closing = false;

  void shutdownWhere(bool idleOnly) {
    std::lock_guard lock(mu);
    for (auto& [fd, busy] : connections) {
      if (!idleOnly || !busy) ::shutdown(fd, SHUT_RDWR);
    }
  }
  bool anyBusy() {
    std::lock_guard lock(mu);
    for (auto& [fd, busy] : connections) {
      if (busy) return true;
    }
    return false;
  }
  // Marks the connection; false once the server is closing and it is idle.
  bool setBusy(int fd, bool busy) {
    std::lock_guard lock(mu);
    connections[fd] = busy;
    return busy || !closing;
  }
};

// Watches the connections whose requests are being handled for the client
// going away, all on one thread: a request costs two epoll calls rather
// than a thread of its own.
class HangupWatcher {
 public:
  HangupWatcher() = default;
  // The epoll set and the thread; the system's error when either cannot be
  // made.
  Status start() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return std::unexpected(core::sysError("epoll", errno));
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stop_.valid()) return std::unexpected(core::sysError("eventfd", errno));
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = 0;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &e) != 0)
      return std::unexpected(core::sysError("epoll", errno));
    return core::startThread(thread_, [this] { loop(); });
  }
  ~HangupWatcher() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
  }
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Calls cancel once the peer of fd hangs up, until unwatch with the
  // returned key; 0 when nothing watches (not started, or the
  // descriptor cannot be added: the request then runs unwatched).
  std::uint64_t watch(int fd, core::CancelFunc cancel) {
    if (!thread_.joinable()) return 0;
    std::lock_guard lock(mu_);
    const std::uint64_t key = next_++;
    epoll_event e{};
    // One report is enough: the request is cancelled once.
    e.events = EPOLLRDHUP | EPOLLONESHOT;
    e.data.u64 = key;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e) != 0) return 0;
    watched_.emplace(key, Entry{fd, std::move(cancel)});
    return key;
  }

  // After this returns, the cancel of that watch is never called (a report
  // that came in meanwhile finds no entry).
  void unwatch(std::uint64_t key) {
    if (key == 0) return;
    std::lock_guard lock(mu_);
    auto it = watched_.find(key);
    if (it == watched_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    watched_.erase(it);
  }

 private:
  struct Entry {
    int fd;
    core::CancelFunc cancel;
  };

  void loop() {
    epoll_event events[16];
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events, 16, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; i++) {
        if (events[i].data.u64 == 0) return;
        if (!(events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
        // Called under the lock, so that unwatch cannot return while the
        // request's cancel is still running; a cancel only marks contexts.
        std::lock_guard lock(mu_);
        if (auto it = watched_.find(events[i].data.u64); it != watched_.end()) it->second.cancel();
      }
    }
  }

  core::UniqueFd epoll_, stop_;
  std::mutex mu_;
  std::map<std::uint64_t, Entry> watched_;
  std::uint64_t next_ = 1;
  std::thread thread_;
};

}  // namespace

ServerResponse plainRefusal(int status, std::string_view reason) {
  std::string text = status == 431   ? "Request Header Fields Too Large"
                     : status == 503 ? "Service Unavailable"
                                     : "Bad Request";
  if (!reason.empty()) text += ": " + std::string(reason);
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, text + "\n"};
}

struct ServerRequest::Impl {
  int fd = -1;
  std::string& pending;
  SteadyClock::time_point requestDeadline;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header;
  bool bodyTaken = false;
  bool bodyComplete = false;
  std::string method, target, path, query;
  bool hasQuery = false;
  Headers headers;
  std::string peer;
  bool peerLoopback = false;
  core::Context context = core::Context::background();
};

const std::string& ServerRequest::method() const { return impl_.method; }
const std::string& ServerRequest::target() const { return impl_.target; }
const std::string& ServerRequest::path() const { return impl_.path; }
const std::string& ServerRequest::query() const { return impl_.query; }
bool ServerRequest::hasQuery() const { return impl_.hasQuery; }
const Headers& ServerRequest::headers() const { return impl_.headers; }
const std::string& ServerRequest::peer() const { return impl_.peer; }
bool ServerRequest::peerLoopback() const { return impl_.peerLoopback; }
const core::Context& ServerRequest::context() const { return impl_.context; }

Result<std::string> ServerRequest::body(std::size_t limit) {
  if (impl_.bodyTaken) return core::fail("request body already read");
  impl_.bodyTaken = true;
  bhttp::request_parser<bhttp::string_body> parser{std::move(*impl_.header)};
  // The declared length was judged when the headers were read, under the
  // parser's default limit: judge it against this one.
  if (auto declared = parser.content_length(); declared && *declared > limit) return core::fail("request body too large");
  parser.body_limit(limit);
  boost::beast::error_code ec;
  bool needMore = impl_.pending.empty();
  while (!parser.is_done()) {
    if (needMore) {
      char chunk[16384];
      if (!waitReady(impl_.fd, POLLIN, impl_.requestDeadline)) return core::fail("request body timed out");
      auto n = ::recv(impl_.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return core::fail("request body ended early");
      impl_.pending.append(chunk, static_cast<std::size_t>(n));
    }
    auto used = parser.put(boost::asio::buffer(impl_.pending), ec);
    impl_.pending.erase(0, used);
    // The parser takes only whole elements: what is left waits for more.
    needMore = ec == bhttp::error::need_more || impl_.pending.empty();
    if (ec == bhttp::error::need_more) {
      ec = {};
      continue;
    }
    if (ec) return core::fail(ec == bhttp::error::body_limit ? "request body too large" : "invalid request body");
  }
  impl_.bodyComplete = true;
  return std::move(parser.get().body());
}

Result<core::UniqueFd> listenTCP4(const std::string& address, int port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(core::sysError("socket", errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return core::fail("invalid IPv4 address " + address);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return std::unexpected(core::sysError("listen tcp " + address + ":" + std::to_string(port), errno));
  if (::listen(fd.get(), 128) != 0) return std::unexpected(core::sysError("listen", errno));
  return fd;
}

std::optional<std::pair<std::string, int>> localTCP4(int fd) {
  sockaddr_storage s{};
  socklen_t n = sizeof s;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &n) != 0 || s.ss_family != AF_INET) return std::nullopt;
  int type = 0;
  socklen_t tn = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tn) != 0 || type != SOCK_STREAM) return std::nullopt;
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return std::pair<std::string, int>{text, ntohs(a->sin_port)};
}

namespace {

void peerOf(int fd, std::string& text, bool& loopback) {
  sockaddr_storage s{};
  socklen_t n = sizeof s;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &n) != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    loopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  } else if (s.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127);
  }
  text = buf;
}

std::string serialize(const ServerResponse& r, bool keepAlive, bool head) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), 11};
  for (const auto& [name, value] : r.headers) res.insert(name, value);
  res.body() = r.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  std::ostringstream os;
  os << res;
  std::string text = os.str();
  if (head) text.erase(text.find("\r\n\r\n") + 4);
  return text;
}

// Writes a refusal on a connection that is closed after it. Closed with
// the rest of the request unread, the connection would be reset and the
// refusal might never be read: once it is written, what the client still
// sends is read and dropped until it closes, for at most a second.
void refuseAndDrain(int fd, const std::string& refusal, int wake = -1) {
  auto by = SteadyClock::now() + std::chrono::seconds(1);
  if (!writeAllBy(fd, refusal, by)) return;
  ::shutdown(fd, SHUT_WR);
  char chunk[16384];
  while (waitReady(fd, POLLIN, by, wake) && ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
}

// A connection no thread could be started for, answered on the accepting
// thread: its request's header is awaited for at most a second (or the
// header limit, when shorter) and the refusal written as its answer, so the
// client reads why instead of a closed connection. Accepting is held up for
// at most that wait plus another second to write the answer and drain what
// the client still sends; a client that sends nothing is answered when the
// wait ends.
void refuseUnserved(int fd, const ServerResponse& refusal, const ServerLimits& limits, int wake) {
  const auto by = SteadyClock::now() + std::min<std::chrono::milliseconds>(limits.header, std::chrono::seconds(1));
  std::string seen;
  while (seen.find("\r\n\r\n") == std::string::npos && seen.size() < limits.headerBytes &&
         waitReady(fd, POLLIN, by, wake)) {
    char chunk[4096];
    auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  refuseAndDrain(fd, serialize(refusal, false, seen.starts_with("HEAD ")), wake);
}

// One connection, request after request.
void serveConnection(int fd, const ServerHandler& handler, const ServerLimits& limits, const RefusalHandler& refuse,
                     Registry& registry, HangupWatcher& hangups, const core::Context& connections) {
  std::string pending;
  std::string peer;
  bool loopback = false;
  peerOf(fd, peer, loopback);
  bool first = true;
  for (;;) {
    if (!registry.setBusy(fd, false)) break;
    if (pending.empty()) {
      auto wait = first ? limits.header : limits.idle;
      if (!waitReady(fd, POLLIN, SteadyClock::now() + wait, connections.fd())) break;
    }
    if (!registry.setBusy(fd, true)) break;
    first = false;
    auto start = SteadyClock::now();
    std::string scratch;
    ServerRequest::Impl impl{fd, pending, start + limits.request, std::nullopt};
    impl.header.emplace();
    impl.header->header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    // The parser would refuse a declared length over its default body limit
    // with the headers; the handler sets the limit when it reads the body.
    // (No limit at all reads as a limit below every length in this Beast.)
    impl.header->body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    bool closed = false;
    bool needMore = pending.empty();
    // The parser's own limit applies to one part of the header at a time; the
    // whole header, start line and every field, is counted here.
    std::size_t headerSeen = 0;
    while (!impl.header->is_header_done()) {
      if (needMore) {
        char chunk[16384];
        if (!waitReady(fd, POLLIN, std::min(start + limits.header, start + limits.request))) {
          closed = true;
          break;
        }
        auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          closed = true;
          break;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
      }
      auto used = impl.header->put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      headerSeen += used;
      // Short of the header's end, all that is buffered belongs to it.
      std::size_t unfinished = ec == bhttp::error::need_more ? pending.size() : 0;
      if (headerSeen + unfinished > limits.headerBytes) {
        ec = bhttp::error::header_limit;
        break;
      }
      needMore = ec == bhttp::error::need_more || pending.empty();
      if (ec == bhttp::error::need_more) {
        ec = {};
        continue;
      }
      if (ec) break;
    }
    if (closed) break;
    if (ec) {
      refuseAndDrain(fd, serialize(refuse(ec == bhttp::error::header_limit ? 431 : 400, {}), false, false));
      break;
    }
    const auto& message = impl.header->get();
    impl.method = std::string(message.method_string());
    impl.target = std::string(message.target());
    auto q = impl.target.find('?');
    impl.path = impl.target.substr(0, q);
    impl.hasQuery = q != std::string::npos;
    impl.query = impl.hasQuery ? impl.target.substr(q + 1) : "";
    for (const auto& field : message) impl.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    impl.peer = peer;
    impl.peerLoopback = loopback;
    bool keepAlive = message.keep_alive();
    bool bodyExpected = message.chunked() || (message.has_content_length() && impl.header->content_length().value_or(0) > 0);

    // A client that goes away while its request is handled cancels it.
    auto scope = core::Context::withCancel(connections);
    impl.context = scope.context;
    auto watched = hangups.watch(fd, scope.cancel);
    ServerRequest request(impl);
    ServerResponse response = handler(request);
    hangups.unwatch(watched);
    scope.cancel();

    // An unread body would be taken for the next request.
    if (bodyExpected && !impl.bodyComplete) keepAlive = false;
    {
      std::lock_guard lock(registry.mu);
      if (registry.closing) keepAlive = false;
    }
    std::optional<SteadyClock::time_point> writeBy;
    if (limits.write.count() > 0) writeBy = SteadyClock::now() + limits.write;
    bool written = writeAllBy(fd, serialize(response, keepAlive, impl.method == "HEAD"), writeBy);
    if (!written || !keepAlive) break;
  }
  std::lock_guard lock(registry.mu);
  registry.connections.erase(fd);
}

}  // namespace

Status serveHTTP(const core::Context& context, int listener, const ServerHandler& handler, const ServerLimits& limits,
                 const RefusalHandler& refuse) {
  Registry registry;
  HangupWatcher hangups;
  if (auto started = hangups.start(); !started) return started;
  auto connections = core::Context::withCancel(core::Context::background());
  core::TaskGroup tasks;
  Status outcome = core::ok();
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {context.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (context.done()) break;
    if (r < 0) {
      outcome = std::unexpected(core::sysError("poll", errno));
      break;
    }
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        outcome = core::fail("accept: listener closed");
        break;
      }
      continue;
    }
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      outcome = std::unexpected(core::sysError("accept", errno));
      break;
    }
    {
      std::lock_guard lock(registry.mu);
      registry.connections[fd] = false;
    }
    auto started = tasks.start([fd, &handler, &limits, &refuse, &registry, &hangups, ctx = connections.context] {
      serveConnection(fd, handler, limits, refuse, registry, hangups, ctx);
      ::close(fd);
    });
    if (!started) {
      {
        std::lock_guard lock(registry.mu);
        registry.connections.erase(fd);
      }
      refuseUnserved(fd, refuse(503, started.error().message), limits, context.fd());
      ::close(fd);
    }
  }
  {
    std::lock_guard lock(registry.mu);
    registry.closing = true;
  }
  // Idle connections go at once; requests under way get the grace period.
  registry.shutdownWhere(true);
  auto deadline = SteadyClock::now() + limits.shutdown;
  while (registry.anyBusy() && SteadyClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  connections.cancel();
  registry.shutdownWhere(false);
  tasks.wait();
  return outcome;
}

}  // namespace vqx::http
