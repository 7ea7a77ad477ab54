// A scripted stand-in for the daemon on a data root's control.sock: it
// records every request line and answers as the test's script says.
#pragma once

#include <functional>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/files.h"

namespace vqx::testing {

class FakeDaemon {
 public:
  // Runs for each connection once its request line (without the line feed)
  // has arrived; the connection is closed when it returns.
  using Script = std::function<void(int fd, const std::string& requestLine)>;
  // The bytes to write back for a request line.
  using Answer = std::function<std::string(const std::string& requestLine)>;

  // Listens on root/control.sock and serves connections one after another
  // until stop() or destruction.
  FakeDaemon(const std::string& root, Script script);
  FakeDaemon(const std::string& root, Answer answer);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Stops accepting after the connection being served, removes the socket.
  void stop();
  // The request lines received so far, in order.
  std::vector<std::string> requests();

  // A reply line echoing the request's id; data is JSON text when given.
  static std::string reply(const std::string& requestLine, bool ok, const std::string& message,
                           const std::optional<std::string>& data = std::nullopt);
  // The "id" of a request line.
  static std::string idOf(const std::string& requestLine);

 private:
  std::string path_;
  core::UniqueFd listener_;
  core::UniqueFd stopFd_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Writes all of s to a socket, ignoring a peer that went away.
void writeSocket(int fd, std::string_view s);
// True when the peer closes or shuts down its side within the limit.
bool seesHangUp(int fd, std::chrono::milliseconds limit);

}  // namespace vqx::testing
