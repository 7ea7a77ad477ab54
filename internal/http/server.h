// The program's HTTP/1.1 server, for the local dashboard (a loopback TCP
// port) and the capture collector (a private Unix socket). Each connection
// has a task of its own; every phase of a request is bounded in time, and the
// handler sees the request exactly as sent: the raw header list in order,
// duplicates included, and the peer's address. The body is read only when
// the handler asks for it, so a request can be judged on its headers first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/http/client.h"

namespace vqx::http {

struct ServerLimits {
  std::chrono::milliseconds header{5000};    // from the request's first byte to the end of its headers
  std::chrono::milliseconds request{15000};  // from the first byte to the end of the body
  std::chrono::milliseconds write{0};        // for writing one response; 0: none
  std::chrono::milliseconds idle{30000};     // waiting for the next request on a kept connection
  std::size_t headerBytes = 16384;
  // On the end of the serving context: how long requests under way may
  // finish before their connections are closed; 0 closes everything at once.
  std::chrono::milliseconds shutdown{5000};
};

class ServerRequest {
 public:
  struct Impl;
  explicit ServerRequest(Impl& impl) : impl_(impl) {}

  const std::string& method() const;
  const std::string& target() const;  // as sent
  const std::string& path() const;    // the target up to "?"
  const std::string& query() const;   // after "?", "" when none
  bool hasQuery() const;              // a "?" was sent, even with nothing after it
  const Headers& headers() const;     // every field in order, names as sent
  // The peer's IP address as text ("127.0.0.1", "::1"), "" on a Unix socket.
  const std::string& peer() const;
  bool peerLoopback() const;
  // Ends when the client goes away or the server closes its connections.
  const core::Context& context() const;
  // The body, refused (error) when it is larger than limit bytes or cannot be
  // read in the request's time.
  Result<std::string> body(std::size_t limit);

 private:
  Impl& impl_;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

using ServerHandler = std::function<ServerResponse(ServerRequest& request)>;
// The answer to a request refused before any handler sees it: status 431
// for headers over the limit, 400 for bytes that are no HTTP request, 503
// for a connection no thread could be started to serve, with the system's
// refusal as the reason ("cannot start a thread: …"; empty for the others).
// A declared body is never refused here; the handler judges it when it asks
// for it.
using RefusalHandler = std::function<ServerResponse(int status, std::string_view reason)>;
// Plain text with the status's reason phrase, and the reason after it.
ServerResponse plainRefusal(int status, std::string_view reason = {});

// A TCP listener on one IPv4 address and port; the system's error as is.
Result<core::UniqueFd> listenTCP4(const std::string& address, int port);
// The local IPv4 address and port of a listening socket, or nothing when it
// is not an IPv4 TCP socket.
std::optional<std::pair<std::string, int>> localTCP4(int fd);

// Serves the listening socket until the context ends (then shuts down within
// limits.shutdown and returns no error) or accepting fails (that error). The
// listener itself stays the caller's: it is neither closed nor unlinked.
Status serveHTTP(const core::Context& context, int listener, const ServerHandler& handler,
                 const ServerLimits& limits = {}, const RefusalHandler& refuse = plainRefusal);

}  // namespace vqx::http
