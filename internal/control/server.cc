// The daemon end of the control socket: one thread waits on every open
// connection at once while clients send their request lines, and watches
// each connection for a hang-up while its request is handled on a task.
// An idle or slow client costs a descriptor and a small buffer, never a
// thread.
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/control/io.h"
#include "internal/control/protocol.h"
#include "internal/core/allocation.h"
#include "internal/core/files.h"
#include "internal/core/task_group.h"

namespace vqx::control {
namespace {

// The reader's buffer starts this small and grows only for a long line.
constexpr std::size_t kInitialBuffer = 512;
// Epoll tags of the two descriptors that are not connections.
constexpr std::uint64_t kListenerTag = 0;
constexpr std::uint64_t kWakeTag = 1;
constexpr std::uint64_t kDaemonTag = 2;
constexpr std::uint64_t kFirstConnection = 3;

std::string replyLine(const Response& response) {
  std::string line = encodeResponse(response);
  line.push_back('\n');
  return line;
}

void writeReply(int fd, std::string_view line) {
  // A reply that cannot be written is dropped: the operation's outcome stands
  // and the client reports it as unconfirmed.
  (void)detail::writeFully(fd, line, core::Clock::now() + kServerWriteLimit, -1);
}

struct Connection {
  Connection(int raw, core::Clock::time_point until)
      : fd(raw), reader(raw, kMaxRequestLine, kInitialBuffer), deadline(until) {}
  core::UniqueFd fd;
  detail::LineReader reader;
  core::Clock::time_point deadline;
  bool handling = false;  // a task owns the request; the loop only watches
  std::string id;              // of the request being handled
  bool watched = false;   // registered with epoll
  core::CancelFunc cancel;
  // The rest of an immediate reply, written as the socket takes it.
  std::string out;
};

struct PendingRequest {
  std::uint64_t tag;
  Request request;
  core::Context operation;
};

class Server {
 public:
  Server(const core::Context& daemon, int listenFd, uid_t uid, Handler& handler, const ServeOptions& options)
      : daemon_(daemon), listenFd_(listenFd), uid_(uid), handler_(handler), options_(options) {}

  Status run();

 private:
  Status add(int fd, std::uint64_t tag, std::uint32_t events);
  void accept();
  void readable(std::uint64_t tag, std::uint32_t events);
  void dispatch(std::uint64_t tag, Connection& c, Request request, bool cancelAtOnce);
  void stopAtOnce(std::uint64_t tag, Connection& c, const std::string& id);
  void refuseNewClients();
  void answerAtOnce(std::uint64_t tag, Connection& c, const Request& request);
  // Tells the client that its request was cancelled before it ran, then
  // closes the connection.
  void answerCancelled(std::uint64_t tag, Connection& c);
  // False once the connection is done (and closed).
  bool writeMore(std::uint64_t tag, Connection& c);
  void startQueued();
  bool launch(PendingRequest& p, bool slot);
  void collectFinished();
  void close(std::uint64_t tag);
  void unwatch(Connection& c);
  void expire(core::Clock::time_point now);
  int timeoutMs(core::Clock::time_point now) const;

  const core::Context& daemon_;
  int listenFd_;
  uid_t uid_;
  Handler& handler_;
  ServeOptions options_;

  core::UniqueFd epoll_, wake_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::uint64_t nextTag_ = kFirstConnection;
  // Connections in the order they were accepted; every one has the same read
  // limit, so the front is always the next to expire.
  std::deque<std::pair<core::Clock::time_point, std::uint64_t>> deadlines_;
  std::optional<core::Clock::time_point> acceptPausedUntil_;
  bool refusing_ = false;

  // Immediate replies still being written, by when they must be done.
  std::deque<std::pair<core::Clock::time_point, std::uint64_t>> writeDeadlines_;

  // Complete requests waiting for one of the bounded handler tasks, and
  // those that take the operation slot, waiting for theirs one at a time:
  // a request that only waits for the slot must not hold a task that a
  // read-only request needs.
  std::deque<PendingRequest> queued_;
  std::deque<PendingRequest> slotQueued_;
  bool slotRequestHandled_ = false;
  std::size_t handling_ = 0;
  core::TaskGroup tasks_;

  std::mutex mu_;
  // Handled requests and whether each took the slot lane.
  std::vector<std::pair<std::uint64_t, bool>> finished_;  // guarded by mu_
};

Status Server::add(int fd, std::uint64_t tag, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return std::unexpected(core::sysError("epoll_ctl", errno));
  return {};
}

void Server::unwatch(Connection& c) {
  if (!c.watched) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  c.watched = false;
}

void Server::close(std::uint64_t tag) {
  auto it = connections_.find(tag);
  if (it == connections_.end()) return;
  unwatch(*it->second);
  connections_.erase(it);
}

void Server::accept() {
  if (refusing_) return;
  int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (conn < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory for a moment: a burst of clients must
      // not end the daemon. Connections wait in the backlog meanwhile.
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listenFd_, nullptr);
      acceptPausedUntil_ = core::Clock::now() + std::chrono::milliseconds(50);
    }
    return;
  }
  core::UniqueFd fd(conn);
  if (!checkPeer(conn, uid_)) return;
  auto deadline = core::Clock::now() + options_.readLimit;
  std::uint64_t tag = nextTag_++;
  auto c = std::make_unique<Connection>(fd.release(), deadline);
  if (!add(c->fd.get(), tag, EPOLLIN | EPOLLRDHUP)) return;
  c->watched = true;
  connections_.emplace(tag, std::move(c));
  deadlines_.emplace_back(deadline, tag);
  // The request line often arrives with the connection.
  readable(tag, 0);
}

void Server::readable(std::uint64_t tag, std::uint32_t events) {
  auto it = connections_.find(tag);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  if (!c.out.empty()) {
    writeMore(tag, c);
    return;
  }
  if (c.handling) {
    // The hang-up watcher: any further byte from the client, the end of its
    // stream or an error cancels the operation. A request still waiting for
    // its turn (at the slot or for a handler task) is answered as cancelled
    // at once, never handled.
    c.cancel();
    unwatch(c);
    auto ofThis = [tag](const PendingRequest& p) { return p.tag == tag; };
    if (std::erase_if(slotQueued_, ofThis) + std::erase_if(queued_, ofThis) > 0) answerCancelled(tag, c);
    return;
  }
  (void)events;
  // A server that woke late must not serve a line that came after the limit.
  if (core::Clock::now() >= c.deadline) return close(tag);
  auto read = c.reader.readAvailable();
  if (read.outcome == detail::LineReader::Outcome::pending) return;
  if (read.outcome != detail::LineReader::Outcome::line) return close(tag);
  auto request = decodeRequest(read.line);
  if (!request || request->id.empty() || request->id.size() > kMaxRequestID) return close(tag);
  // A stop is answered here, never behind the handler tasks: those may all
  // be taken by operations that wait for the slot or run on.
  if (request->command == kStopCommand) return stopAtOnce(tag, c, request->id);
  // Bytes that came in with the request line count as a hang-up too.
  bool hungUp = c.reader.hasBuffered();
  if (!hungUp && handler_.immediate(*request)) return answerAtOnce(tag, c, *request);
  dispatch(tag, c, std::move(*request), hungUp);
}

void Server::stopAtOnce(std::uint64_t tag, Connection& c, const std::string& id) {
  // Refused before the confirmation, so a client that saw it and asks again
  // is told the daemon is not running rather than having its connection closed.
  refuseNewClients();
  writeReply(c.fd.get(), replyLine(Response{id, true, std::string(kStopMessage), nullptr}));
  close(tag);
  handler_.stopDaemon();
}

void Server::answerAtOnce(std::uint64_t tag, Connection& c, const Request& request) {
  Response response = handler_.answer(daemon_, request);
  response.id = request.id;
  c.out = replyLine(response);
  if (writeMore(tag, c)) {
    // A reply larger than the socket's buffer: the rest goes out as the
    // client reads, within the write limit.
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = tag;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
    writeDeadlines_.emplace_back(core::Clock::now() + kServerWriteLimit, tag);
  }
}

void Server::answerCancelled(std::uint64_t tag, Connection& c) {
  // The request never reached the handler, so nothing of it was applied;
  // the reply says so, where a closed connection would leave the client
  // unable to tell it from a daemon that died.
  writeReply(c.fd.get(), replyLine(Response{c.id, false, std::string(kCancelledMessage), nullptr}));
  close(tag);
}

bool Server::writeMore(std::uint64_t tag, Connection& c) {
  for (;;) {
    ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Written, or the client is gone: either way this connection is done.
    if (n < 0 || static_cast<std::size_t>(n) == c.out.size()) {
      close(tag);
      return false;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}

void Server::dispatch(std::uint64_t tag, Connection& c, Request request, bool cancelAtOnce) {
  c.id = request.id;
  if (cancelAtOnce) return answerCancelled(tag, c);
  auto [operation, cancel] = core::Context::withCancel(daemon_);
  c.handling = true;
  c.cancel = cancel;
  if (handler_.takesSlot(request)) {
    slotQueued_.push_back(PendingRequest{tag, std::move(request), operation});
  } else {
    queued_.push_back(PendingRequest{tag, std::move(request), operation});
  }
  startQueued();
}

void Server::startQueued() {
  // Once the daemon stops, nothing that waited starts: run answers it.
  if (daemon_.done()) return;
  while (!slotRequestHandled_ && !slotQueued_.empty() && handling_ < options_.maxHandlers) {
    PendingRequest p = std::move(slotQueued_.front());
    slotQueued_.pop_front();
    if (launch(p, true)) slotRequestHandled_ = true;
  }
  while (!queued_.empty() && handling_ < options_.maxHandlers) {
    PendingRequest p = std::move(queued_.front());
    queued_.pop_front();
    (void)launch(p, false);
  }
}

bool Server::launch(PendingRequest& p, bool slot) {
  auto it = connections_.find(p.tag);
  if (it == connections_.end()) return false;
  Connection& c = *it->second;
  int fd = c.fd.get();
  auto started = tasks_.start([this, fd, slot, tag = p.tag, request = std::move(p.request), operation = p.operation,
                               cancel = c.cancel] {
    Response response = handler_.answer(operation, request);
    response.id = request.id;
    writeReply(fd, replyLine(response));
    // An operation of the slot (an import, a backup, a restore) may have
    // read documents of many megabytes: the memory their freeing left with
    // the allocator goes back to the system, not to the daemon's lifetime.
    if (slot) ::malloc_trim(0);
    cancel();
    {
      std::lock_guard g(mu_);
      finished_.emplace_back(tag, slot);
    }
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  });
  if (!started) {
    // No thread for it: the request is refused with the reason, never
    // handled, so the client does not take it for one that may have run.
    c.cancel();
    writeReply(fd, replyLine(Response{c.id, false, core::notRun(started.error().message), nullptr}));
    close(p.tag);
    return false;
  }
  ++handling_;
  return true;
}

void Server::collectFinished() {
  std::uint64_t count;
  (void)!::read(wake_.get(), &count, sizeof count);
  std::vector<std::pair<std::uint64_t, bool>> done;
  {
    std::lock_guard g(mu_);
    done.swap(finished_);
  }
  for (auto [tag, slot] : done) {
    --handling_;
    if (slot) slotRequestHandled_ = false;
    close(tag);
  }
  startQueued();
}

void Server::expire(core::Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    auto tag = deadlines_.front().second;
    deadlines_.pop_front();
    auto it = connections_.find(tag);
    // A late request line is dropped; a request already taken runs on.
    if (it != connections_.end() && !it->second->handling && it->second->out.empty()) close(tag);
  }
  while (!writeDeadlines_.empty() && writeDeadlines_.front().first <= now) {
    close(writeDeadlines_.front().second);
    writeDeadlines_.pop_front();
  }
  if (acceptPausedUntil_ && *acceptPausedUntil_ <= now) {
    acceptPausedUntil_.reset();
    (void)add(listenFd_, kListenerTag, EPOLLIN);
  }
}

int Server::timeoutMs(core::Clock::time_point now) const {
  std::optional<core::Clock::time_point> next;
  if (!deadlines_.empty()) next = deadlines_.front().first;
  if (!writeDeadlines_.empty() && (!next || writeDeadlines_.front().first < *next)) next = writeDeadlines_.front().first;
  if (acceptPausedUntil_ && (!next || *acceptPausedUntil_ < *next)) next = acceptPausedUntil_;
  if (!next) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// From here new clients learn at once that the daemon is not running instead
// of waiting in the backlog while the requests still being handled finish;
// those already in the backlog see the connection closed.
void Server::refuseNewClients() {
  if (refusing_) return;
  refusing_ = true;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listenFd_, nullptr);
  acceptPausedUntil_.reset();
  ::shutdown(listenFd_, SHUT_RDWR);
  for (int fd; (fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
}

Status Server::run() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return std::unexpected(core::sysError("epoll_create1", errno));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return std::unexpected(core::sysError("eventfd", errno));
  if (auto s = add(listenFd_, kListenerTag, EPOLLIN); !s) return s;
  if (auto s = add(wake_.get(), kWakeTag, EPOLLIN); !s) return s;
  if (auto s = add(daemon_.fd(), kDaemonTag, EPOLLIN); !s) return s;

  Status result;
  std::vector<epoll_event> events(256);
  while (!daemon_.done()) {
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeoutMs(core::Clock::now()));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(core::sysError("wait for control connections", errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
      if (tag == kListenerTag) {
        accept();
      } else if (tag == kWakeTag) {
        collectFinished();
      } else if (tag >= kFirstConnection) {
        readable(tag, events[static_cast<std::size_t>(i)].events);
      }
    }
    expire(core::Clock::now());
  }

  refuseNewClients();
  // Requests still being handled see the daemon's end through their
  // contexts; their connections stay open until their replies are written.
  // Those that never started are answered as cancelled here.
  for (auto* waiting : {&queued_, &slotQueued_}) {
    for (const auto& p : *waiting) {
      if (auto it = connections_.find(p.tag); it != connections_.end()) answerCancelled(p.tag, *it->second);
    }
    waiting->clear();
  }
  tasks_.wait();
  connections_.clear();
  return result;
}

}  // namespace

Status serveConnections(const core::Context& daemon, int listenFd, uid_t uid, Handler& handler,
                        const ServeOptions& options) {
  Server server(daemon, listenFd, uid, handler, options);
  return server.run();
}

}  // namespace vqx::control
