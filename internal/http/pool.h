// Idle connections a client keeps between requests, so that a caller talking
// to the same server again skips the connect and the TLS handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace vqx::http {

struct PoolLimits {
  std::size_t maxIdle = 64;         // idle connections kept in all
  std::size_t maxIdlePerHost = 32;  // idle connections kept for one host
  // How long a connection may stay idle before it is closed.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
};

// Safe for use from any number of threads. A connection is in the pool only
// while nobody uses it: take() hands it to exactly one caller, who gives it
// back with put() once its response was read completely, or drops it.
// Connections are grouped by a key the client chooses (the scheme, the host
// the request names and where the connection really goes). Expired
// connections are closed whenever the pool is next used, and all with the
// pool.
class ConnectionPool {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A kept connection; what it carries is the client's business. fd is the
  // socket, watched while the connection is idle.
  class Idle {
   public:
    virtual ~Idle() = default;
    virtual int fd() const = 0;
  };

  explicit ConnectionPool(PoolLimits limits = {}, Clock now = std::chrono::steady_clock::now);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const PoolLimits& limits() const { return limits_; }

  // The most recently returned connection for key that has not expired and
  // that the server has not closed or written to meanwhile; nullptr when
  // there is none. Connections found dead on the way are closed.
  std::unique_ptr<Idle> take(const std::string& key);
  // Keeps connection for later: closed instead when key already has
  // maxIdlePerHost idle connections; the least recently returned connection
  // of any key is closed when the pool would exceed maxIdle.
  void put(const std::string& key, std::unique_ptr<Idle> connection);
  // How many connections are idle.
  std::size_t idle() const;

 private:
  struct Entry {
    std::string key;
    std::chrono::steady_clock::time_point since;
    std::unique_ptr<Idle> connection;
  };
  // Most recently returned first. Closing happens outside the lock.
  void expire(std::chrono::steady_clock::time_point now, std::list<Entry>& closed);

  PoolLimits limits_;
  Clock now_;
  mutable std::mutex mu_;
  std::list<Entry> idle_;
};

}  // namespace vqx::http
