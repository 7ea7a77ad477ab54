/*
 * One background thread accepts a connection, reads a single line from it, stores that line under
 * the mutex and hands the descriptor to the script; only then does it turn to the next connection.
 * The Answer constructor wraps its function in a script that sends the returned bytes. stop(),
 * which the destructor also calls, wakes the thread through an eventfd, joins it and then removes
 * the socket file.
 */
#include "tests/support/fake_daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vqx::testing {
namespace {

// One line without its line feed; nullopt on end of stream or after 15 s.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts anew for each byte, so 15 s bounds the silence between bytes, not the whole
    // line.
    if (::poll(&p, 1, 15000) <= 0) return std::nullopt;
    // Reading single bytes takes nothing past the line feed, so a script can still read what
    // follows.
    if (::read(fd, &c, 1) <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

FakeDaemon::FakeDaemon(const std::string& root, Answer answer)
    : FakeDaemon(root, Script([answer = std::move(answer)](int fd, const std::string& line) {
        writeSocket(fd, answer(line));
      })) {}

FakeDaemon::FakeDaemon(const std::string& root, Script script) : path_(root + "/control.sock") {
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    ADD_FAILURE() << "fake daemon cannot listen on " << path_ << ": " << std::strerror(errno);
    return;
  }
  stopFd_.reset(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this, script = std::move(script)] {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so connections still queued when stop() signals are not served.
      if (fds[1].revents != 0) return;
      core::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      auto line = readLine(conn.get());
      if (!line) continue;
      {
        std::lock_guard lock(mu_);
        // Stored before the script runs, so a test that has seen the reply also finds the request
        // in requests().
        requests_.push_back(*line);
      }
      script(conn.get(), *line);
    }
  });
}

FakeDaemon::~FakeDaemon() { stop(); }

void FakeDaemon::stop() {
  // False after the first join, or when listening failed and no thread was started, so repeated
  // calls are harmless.
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_.get(), &one, sizeof one);
    thread_.join();
  }
  if (listener_.valid()) {
    listener_.reset();
    ::unlink(path_.c_str());
  }
}

std::vector<std::string> FakeDaemon::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakeDaemon::idOf(const std::string& requestLine) {
  // With exceptions off, malformed text gives a discarded value, which is no object and so yields
  // "".
  auto j = nlohmann::json::parse(requestLine, nullptr, false);
  if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) return "";
  return j["id"].get<std::string>();
}

std::string FakeDaemon::reply(const std::string& requestLine, bool ok, const std::string& message,
                              const std::optional<std::string>& data) {
  std::string s = R"({"id":)" + nlohmann::json(idOf(requestLine)).dump() + R"(,"ok":)" + (ok ? "true" : "false") +
                  R"(,"message":)" + nlohmann::json(message).dump();
  if (data) s += R"(,"data":)" + *data;
  return s + "}\n";
}

void writeSocket(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test program.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool seesHangUp(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  // A peer that closes with our bytes still unread resets the connection.
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  // Waiting data makes n 1 and the answer false, and that byte is consumed.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace vqx::testing
