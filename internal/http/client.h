// The program's HTTP/1.1 client: every exchange with a web server (the
// download server, S3 storage, the Cloudflare API, template sources, the
// router's admin socket) goes through it.
//
// One request per connection ("Connection: close") unless the client keeps
// idle connections in a pool; no proxies, no cookies, no caching. Bodies are passed through exactly as sent: nothing is ever
// decompressed, so byte counts and limits always speak of the bytes on the
// wire. Every call is bounded by the caller's core::Context and, when set, by
// the client's overall time limit; cancelling the context closes the
// connection at once, also in the middle of a body.
//
// Failures of the exchange read "<METHOD> "<url>": <reason>"; a cancelled
// context gives the context's own error ("context canceled", "context
// deadline exceeded") unchanged, and a request refused before anything is
// sent (a malformed URL or header) says what was wrong with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::http {

class ConnectionPool;

// Header fields in order; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to case.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

// The bytes of a streamed request body, read in order; 0 only at the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// A request body streamed from a source, for bodies too large to hold in
// memory (a file or a section of one, or a body passed on as it arrives).
// open is called for every sending of the request (a redirect sends it
// again) and must return a reader at the body's first byte. Of known length:
// exactly length bytes are sent with that Content-Length; a source that ends
// early or has more fails the call. chunked: the length is unknown and the
// body is sent with chunked transfer coding until the reader ends.
struct BodySource {
  std::function<Result<std::unique_ptr<BodyReader>>()> open;
  std::uint64_t length = 0;
  bool chunked = false;
};

// A source over a text held in memory (shared by every sending).
BodySource textBody(std::shared_ptr<const std::string> text);

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  // Sent as given. Host defaults to the URL's authority and may be replaced
  // (an empty value sends an empty Host field). Content-Length, Connection and
  // Transfer-Encoding are the client's own and are refused here. Names must
  // be tokens and values free of control characters.
  Headers headers;
  // Sent with a Content-Length; methods other than GET, HEAD, DELETE and
  // OPTIONS always carry one, also when empty.
  std::string body;
  // When set, the body comes from here instead (body must then be empty).
  std::optional<BodySource> source;
};

// A complete response; body is empty when it went to a sink.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

// Receives a body in order, chunk by chunk, on the calling thread. An error
// stops the transfer, closes the connection and is returned to the caller
// unchanged.
using BodySink = std::function<Status(std::string_view chunk)>;

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Per-client settings; a Client is cheap to copy and copies share the TLS
// trust store loaded from these settings.
struct Options {
  // Overall limit of one call, from the first connection attempt until the
  // body is complete (for open(): until the stream ends or is closed),
  // redirects included. Zero: only the context limits it.
  std::chrono::steady_clock::duration timeout{};
  // Limit on waiting for the response headers, counted from the moment the
  // request (body included) has been sent; independent of timeout, so a
  // silent server is given up on while a long body may still stream for as
  // long as it needs. Zero: none.
  std::chrono::steady_clock::duration headerTimeout{};
  // Largest body accepted. A response declaring a longer Content-Length is
  // refused before any of its body is read; a body that turns out longer is
  // refused as soon as it passes the limit.
  std::uint64_t maxBodySize = kNoLimit;
  // Redirects (301, 302, 303, 307, 308 with a Location) followed per call.
  // 0: none; the redirect itself is the response. A further redirect after
  // maxRedirects were followed is an error.
  int maxRedirects = 0;
  // Following a redirect to anything but an https:// URL is an error.
  bool httpsRedirectsOnly = false;
  // Judges each redirect that the two settings above allow, before it is
  // followed: given the chain's first URL, the URL it leads to and the
  // number of requests made so far in the chain. Its error ends the call
  // and is returned unchanged. Unset: every such redirect is followed.
  std::function<Status(const std::string& first, const std::string& next, int requests)> redirectPolicy;
  // PEM certificates that alone are trusted for HTTPS; empty: the system's
  // certificate authorities. The server's name (or IP literal) is always
  // checked against its certificate, and SNI is sent for names.
  std::string trustRoots;
  // With trustRoots set: trust them in addition to the system's authorities
  // rather than alone.
  bool systemRootsToo = false;
  // Connect to this Unix socket instead of the URL's host; the URL still
  // supplies the target, the Host field and, for https://, the name the
  // certificate is checked for (unless serverName is set).
  std::string unixSocket;
  // Connect every connection to this IP address and port, whatever the URL
  // names; the URL still supplies the target, the Host field and, unless
  // serverName is set, the name the certificate is checked for. Empty: the
  // URL's host.
  std::string connectAddress;
  std::uint16_t connectPort = 0;
  // The name sent for SNI and checked against the server's certificate in
  // place of the URL's host.
  std::string serverName;
  // Limit on establishing the connection, and again on the TLS handshake.
  // Zero: only timeout and the context limit them.
  std::chrono::steady_clock::duration connectTimeout{};
  // TCP keep-alive probes after this much idle time. Zero: the system's.
  std::chrono::seconds keepAlive{0};
  // Largest response header block.
  std::uint32_t maxHeaderSize = 64 * 1024;
  // Where connections wait between calls (see pool.h). Without one, every
  // request has its own connection and asks the server to close it. With
  // one, a connection goes back to the pool once its response has been read
  // completely and the server allowed it to stay open, and a call takes a
  // kept connection for the same host before making a new one. A request
  // that fails on a kept connection before any byte of its response arrived
  // (the server closed it meanwhile) is sent once more on a new connection
  // when its method may be repeated (GET, HEAD, OPTIONS, TRACE, PUT, DELETE).
  std::shared_ptr<ConnectionPool> pool;
};

// An open response: status and headers have arrived, the body is read on
// demand. Owned by one thread at a time. Destroying or closing it before
// the body is complete drops the connection; the time limit of the call that
// opened it keeps running until then.
class Stream {
 public:
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  int status() const;
  const Headers& headers() const;
  std::optional<std::string> header(std::string_view name) const;
  // The length the response declared, when it declared one.
  std::optional<std::uint64_t> contentLength() const;

  // Reads up to size bytes of the body into data; 0 once the body is complete.
  // A transport failure, a cut-off body, the size limit, the time limit or the
  // context ends the body with an error, and every later read repeats it.
  Result<std::size_t> read(char* data, std::size_t size);
  // Reads the rest of the body and hands it to sink chunk by chunk.
  Status readTo(const BodySink& sink);
  // Reads the rest of the body into memory (bounded by maxBodySize).
  Result<std::string> readAll();
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  Client();
  explicit Client(Options options);

  const Options& options() const { return options_; }

  // Sends the request and reads the whole response into memory.
  Result<Response> send(const core::Context& ctx, const Request& request) const;
  // Sends the request and passes the body to sink; Response::body stays empty.
  // For any status: a caller that wants only 200 bodies checks the status in
  // the sink or uses open().
  Result<Response> send(const core::Context& ctx, const Request& request, const BodySink& sink) const;
  // Sends the request and returns once the headers have arrived, so that the
  // caller can look at them before deciding how to read the body.
  Result<Stream> open(const core::Context& ctx, const Request& request) const;
  // Opens a new connection to where the URL leads, completes the TLS
  // handshake with the certificate checks of a request (for https://), and
  // closes it again without sending anything: whether the server would take
  // a request for that name, asked without reaching whatever serves it.
  // Failures read "CONNECT "<url>": <reason>".
  Status handshake(const core::Context& ctx, const std::string& url) const;

  struct TlsCache;

 private:
  Options options_;
  std::shared_ptr<TlsCache> tls_;
};

}  // namespace vqx::http
