// A stand-in web server for tests: serves a directory on 127.0.0.1 (or on a
// Unix socket) from its own threads, plain or over TLS with a certificate it
// makes itself, and can be told to misbehave per path so that clients can be
// tested against broken, hostile or slow servers. It counts hits and records
// every request. Loopback only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vqx::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class DownloadServer {
 public:
  // How one path (the request target without its query) is answered. The
  // defaults serve the file under the root with status 200, or 404.
  struct Rule {
    int status = 0;                                // 0: 200 when the file exists, else 404
    std::string location;                          // a Location header, for redirects
    std::optional<std::string> body;               // served instead of the file
    bool omitLength = false;                       // no Content-Length: the body ends at close
    std::optional<std::uint64_t> declaredLength;   // Content-Length to claim instead of the real one
    std::string contentEncoding;                   // a Content-Encoding header
    std::optional<std::uint64_t> truncateAt;       // close after this many body bytes
    std::string extend;                            // bytes sent after the body
    std::optional<std::uint64_t> stallAfter;       // send this many body bytes, then wait for the
                                                   // client to hang up (or the server to stop)
    std::optional<std::uint64_t> pauseAfter;       // send this many body bytes, then wait for
                                                   // resume() before sending the rest
    HeaderList headers;                            // further response headers
    bool closeAfter = false;                       // answer with "Connection: close" and close
    bool dropWhenReused = false;                   // on a connection that served before: read the
                                                   // request, then close without an answer
    bool dropAnswer = false;                       // close without any answer
  };

  struct Recorded {
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;
    std::string serverName;  // the TLS server name indication, if any

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  };

  // Answers requests itself when set: a rule it returns is used instead of
  // the path's own. Runs on the connection's thread and may block there (a
  // held request) as long as it wakes up for stop().
  using Handler = std::function<std::optional<Rule>(const Recorded& request)>;

  struct Options {
    // Directory served for GET and HEAD; "" serves only the rules' bodies.
    std::string root;
    // TLS with a new self-signed P-256 certificate (see certificatePem()).
    bool https = false;
    // Names and IP literals the certificate is issued for.
    std::vector<std::string> certificateNames = {"127.0.0.1", "localhost"};
    // Listen on this Unix socket instead of a loopback port.
    std::string unixSocket;
    // The loopback port; 0 picks a free one. A fixed port lets a build whose
    // download origin is http://127.0.0.1:PORT be pointed at this server.
    int port = 0;
    // Keep connections open for further requests unless the client or the
    // rule asks to close (rules that end a body early always close).
    bool keepAlive = false;
    Handler handler;
  };

  // Starts listening and serving; a failure aborts the test.
  explicit DownloadServer(Options options);
  DownloadServer();
  ~DownloadServer();
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  int port() const { return port_; }                // 0 on a Unix socket
  std::string origin() const;                       // "http://127.0.0.1:PORT" (https with TLS)
  std::string url(std::string_view path) const;     // origin + "/" + path
  const std::string& certificatePem() const { return certificatePem_; }

  void setRule(const std::string& path, Rule rule);  // path begins with "/"
  int hits(const std::string& path) const;
  int totalHits() const;
  std::vector<Recorded> requests() const;
  // Waits until a stalled response's client has closed its connection;
  // false when that did not happen within the time.
  bool waitForClientHangUp(std::chrono::milliseconds within) const;
  // Responses that have sent their part and wait at their stall so far; a
  // client that goes away after that is always counted as a hang-up.
  int stalls() const;
  // Waits until stalls() reaches count; false when it did not within the time.
  bool waitForStalls(int count, std::chrono::milliseconds within) const;

  // Responses that have sent their part and wait for resume() so far.
  int pauses() const;
  // Waits until pauses() reaches count; false when it did not within the time.
  bool waitForPauses(int count, std::chrono::milliseconds within) const;
  // Lets every paused response, and every later one, send the rest.
  void resume();

  // Connections accepted so far.
  int accepted() const;
  // Closes the kept-alive connections that have sent their last response
  // and wait for a further request, as a server does when they stay idle
  // too long; returns once they are closed.
  void closeIdleConnections();

  // Closes every connection, ends every stall and joins the threads.
  void stop();

 private:
  struct Tls;
  void acceptLoop();
  void serve(int fd);
  Rule ruleFor(const std::string& path) const;
  void setIdle(int fd, bool idle);

  Options options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::string certificatePem_;
  std::unique_ptr<Tls> tls_;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  int hangUps_ = 0;
  int stalls_ = 0;
  int pauses_ = 0;
  bool resumed_ = false;
  std::map<std::string, Rule> rules_;
  std::map<std::string, int> hits_;
  std::vector<Recorded> requests_;
  std::vector<int> connections_;
  std::set<int> idle_;  // kept-alive connections waiting for a request
  int accepted_ = 0;
  std::vector<std::thread> workers_;
};

// The catalog kit's served tree in the test build ($VQX_BUILD_DIR/catalog-kit,
// fixture catalog_packages); below buildDir when VQX_BUILD_DIR is not set
// (a benchmark started by hand).
std::string kitDir(const std::string& buildDir = "");

}  // namespace vqx::testing
