/*
 * Passes idle connections from one request to the next, keeping those of all keys in one list
 * under one mutex. put() stamps a connection and adds it at the front, so take() meets the newest
 * first and the total limit drops from the back. Both first expire old entries of every key, then
 * move what must close into a list that outlives the lock.
 */
#include "internal/http/pool.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace vqx::http {

namespace {

// An idle connection has nothing to say: anything readable (the server's
// close, a reset, stray bytes) means it can no longer carry a request.
bool stillQuiet(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  // A poll that fails leaves n at -1, so the connection counts as dead.
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

}  // namespace

ConnectionPool::ConnectionPool(PoolLimits limits, Clock now) : limits_(limits), now_(std::move(now)) {}

ConnectionPool::~ConnectionPool() = default;

void ConnectionPool::expire(std::chrono::steady_clock::time_point now, std::list<Entry>& closed) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    // Saved before the splice, after which it would step through closed instead of idle_.
    auto next = std::next(it);
    if (now - it->since >= limits_.idleTimeout) closed.splice(closed.end(), idle_, it);
    it = next;
  }
}

std::unique_ptr<ConnectionPool::Idle> ConnectionPool::take(const std::string& key) {
  std::list<Entry> closed;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  expire(now_(), closed);
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto next = std::next(it);
    if (it->key == key) {
      if (stillQuiet(it->connection->fd())) {
        auto c = std::move(it->connection);
        idle_.erase(it);
        return c;
      }
      closed.splice(closed.end(), idle_, it);
    }
    it = next;
  }
  return nullptr;
}

void ConnectionPool::put(const std::string& key, std::unique_ptr<Idle> connection) {
  std::list<Entry> closed;
  std::lock_guard lock(mu_);
  auto now = now_();
  expire(now, closed);
  auto same = static_cast<std::size_t>(
      std::count_if(idle_.begin(), idle_.end(), [&](const Entry& e) { return e.key == key; }));
  // The parameter outlives the lock guard, so this close too happens with mu_ released.
  if (same >= limits_.maxIdlePerHost || limits_.maxIdle == 0) return;  // connection closes here
  idle_.push_front(Entry{key, now, std::move(connection)});
  while (idle_.size() > limits_.maxIdle) closed.splice(closed.end(), idle_, std::prev(idle_.end()));
}

std::size_t ConnectionPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace vqx::http
