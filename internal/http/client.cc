#include "internal/http/client.h"

#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <variant>

#include "internal/core/failf.h"
#include "internal/core/text.h"
#include "internal/http/pool.h"
#include "internal/http/trust.h"
#include "internal/http/url.h"

namespace vqx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;
// TCP and Unix-socket connections alike, so that every HTTP step is built
// for two stream types (plain and TLS) rather than four.
using Socket = asio::generic::stream_protocol::socket;
using TlsSocket = asio::ssl::stream<Socket>;

struct Client::TlsCache {
  std::mutex mu;
  std::shared_ptr<asio::ssl::context> ctx;
};

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  std::string want = core::toLower(name);
  for (const auto& [n, v] : headers) {
    if (core::toLower(n) == want) return v;
  }
  return std::nullopt;
}

BodySource textBody(std::shared_ptr<const std::string> text) {
  struct Reader final : BodyReader {
    std::shared_ptr<const std::string> t;
    std::size_t pos = 0;
    Result<std::size_t> read(char* buf, std::size_t n) override {
      std::size_t k = std::min(n, t->size() - pos);
      std::copy_n(t->data() + pos, k, buf);
      pos += k;
      return k;
    }
  };
  std::uint64_t length = text->size();
  return {[text]() -> Result<std::unique_ptr<BodyReader>> {
            auto r = std::make_unique<Reader>();
            r->t = text;
            return std::unique_ptr<BodyReader>(std::move(r));
          },
          length};
}

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validHeaderName(std::string_view n) { return !n.empty() && std::all_of(n.begin(), n.end(), isTokenChar); }

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool methodCarriesBody(std::string_view m) {
  return m != "GET" && m != "HEAD" && m != "DELETE" && m != "OPTIONS";
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The system's text for an error, lower-cased in its first letter like the
// rest of our messages.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

template <class T>
constexpr bool isTls = std::is_same_v<T, TlsSocket>;

std::string limitText(std::uint64_t limit) { return fmt::format("response body exceeds the limit of {} bytes", limit); }

}  // namespace

// A transport connection with the event loop that drives it. Each has its
// own io_context, so that a kept-alive connection can carry a later call on
// whatever thread makes it.
struct Connection final : ConnectionPool::Idle {
  std::shared_ptr<asio::ssl::context> tls;  // outlives the TLS stream built on it
  asio::io_context ioc{1};
  tcp::resolver resolver{ioc};
  std::variant<std::monostate, Socket, TlsSocket> conn;
  int socket = -1;

  int fd() const override { return socket; }
};

// One call's use of a connection: one request and its response. Asio runs on
// the calling thread: each blocking step starts an asynchronous operation and
// runs the connection's io_context until it completes, so that cancellation
// (posted from whatever thread cancels the context) can close the socket
// under a pending read.
struct Stream::Impl {
  explicit Impl(std::unique_ptr<Connection> c)
      : link(std::move(c)), tls(link->tls), ioc(link->ioc), resolver(link->resolver), conn(link->conn) {}

  // Gone once the response is complete and the connection was kept for
  // later; the references below are not used after that.
  std::unique_ptr<Connection> link;
  std::shared_ptr<asio::ssl::context>& tls;
  asio::io_context& ioc;
  tcp::resolver& resolver;
  decltype(Connection::conn)& conn;
  beast::flat_buffer buffer;
  std::shared_ptr<ConnectionPool> pool;  // where a reusable connection goes back to
  std::string poolKey;
  // The request failed on its connection before any byte of a response came.
  bool unanswered = false;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;

  std::string method;
  std::string url;
  core::Context caller = core::Context::background();
  core::Context limited = core::Context::background();  // caller plus the time limit
  std::uint64_t maxBody = kNoLimit;
  std::uint64_t received = 0;
  Headers headers;
  int status = 0;
  std::optional<std::uint64_t> declared;
  bool finished = false;
  std::optional<Error> failure;
  std::atomic<bool> aborted{false};
  bool headerWaitExpired = false;
  std::chrono::steady_clock::duration headerTimeout{};
  std::uint32_t headerLimit = 64 * 1024;
  bool connectWaitExpired = false;
  core::CancelRegistration registration;  // last: unregistered first

  ~Impl() { registration.release(); }

  void closeConnection() {
    if (!link) return;
    error_code ignored;
    resolver.cancel();
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (isTls<T>) {
            c.lowest_layer().close(ignored);
          } else if constexpr (!std::is_same_v<T, std::monostate>) {
            c.close(ignored);
          }
        },
        conn);
  }

  void watch() {
    registration = limited.onCancel([this] {
      aborted = true;
      asio::post(ioc, [this] { closeConnection(); });
    });
  }

  // Runs one asynchronous operation to completion on this thread.
  template <class Initiate>
  error_code run(Initiate&& initiate) {
    if (aborted) return asio::error::operation_aborted;
    bool done = false;
    error_code result;
    initiate([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
    if (!done) return asio::error::operation_aborted;
    if (aborted && !result) return asio::error::operation_aborted;
    return result;
  }

  // The response has been read completely: the connection is kept for a
  // later call when the server allows that and nothing unread is left on it.
  void complete() {
    finished = true;
    registration.release();  // waits for a cancellation that is under way
    if (pool && !aborted && parser->keep_alive() && buffer.size() == 0) {
      pool->put(poolKey, std::move(link));
    } else {
      closeConnection();
    }
  }

  // Whether the request may go again on a new connection: it failed before
  // any byte of a response arrived (a kept connection the server had given
  // up on), for a method that can be repeated, with time left.
  bool retryable(std::string_view method) const {
    static constexpr std::string_view kIdempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    return unanswered && !aborted && !headerWaitExpired && !caller.done() && !limited.done() &&
           std::find(std::begin(kIdempotent), std::end(kIdempotent), method) != std::end(kIdempotent);
  }

  Error error(std::string reason) const {
    return Error{fmt::format("{} {}: {}", method, core::quote(url), reason), 0};
  }

  // The same, for a failure whose errno and kind callers still act on.
  Error error(std::string reason, const Error& cause) const {
    Error e = error(std::move(reason));
    e.code = cause.code;
    e.kind = cause.kind;
    return e;
  }

  // The error of a failed step: the context's own when it was cancelled, the
  // time limit when that ran out, else the transport's.
  Error stepError(std::string_view step, const error_code& ec) {
    if (caller.done()) return caller.err();
    if (aborted || limited.done()) {
      // A limit that could not be kept (no thread to time it) ended the
      // call before any time passed: its own reason, not a late server.
      const Error why = limited.err();
      if (!why.is(core::kDeadlineExceeded)) return error(why.message, why);
      return error("time limit exceeded", why);
    }
    if (headerWaitExpired) return error("no response headers within the time limit");
    if (connectWaitExpired) return error(std::string(step) + ": no answer within the time limit");
    if (ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
      return error("connection closed before the response was complete");
    }
    if (ec == bhttp::error::body_limit) return error(limitText(maxBody));
    std::string reason = lowerFirst(ec.message());
    if (SSL* ssl = tlsHandle(); ssl != nullptr && ec.category() == asio::error::get_ssl_category()) {
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) reason = "certificate verify failed: " + std::string(X509_verify_cert_error_string(verify));
    }
    return error(step.empty() ? reason : std::string(step) + ": " + reason);
  }

  template <class F>
  decltype(auto) withStream(F&& f) {
    return std::visit(
        [&](auto& c) -> error_code {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return asio::error::not_connected;
          } else {
            return f(c);
          }
        },
        conn);
  }

  SSL* tlsHandle() {
    if (auto* s = std::get_if<TlsSocket>(&conn)) return s->native_handle();
    return nullptr;
  }

  // The TLS handshake on a connected stream, the certificate checked for
  // serverName (else the URL's host).
  template <class TlsStream>
  Status handshake(TlsStream& s, const Url& u, const Options& opt) {
    SSL* ssl = s.native_handle();
    std::string name = opt.serverName.empty() ? u.host : opt.serverName;
    if (isLiteralAddress(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set1_host(ssl, name.c_str());
    }
    error_code ec =
        limitedStep(opt.connectTimeout, [&](auto h) { s.async_handshake(asio::ssl::stream_base::client, h); });
    if (ec) return std::unexpected(stepError("TLS handshake", ec));
    return core::ok();
  }

  Socket& newSocket(const Url& u) {
    if (u.scheme == "https") return conn.emplace<TlsSocket>(ioc, *tls).next_layer();
    return conn.emplace<Socket>(ioc);
  }

  Status connect(const Url& u, const Options& opt) {
    error_code ec;
    if (!opt.unixSocket.empty()) {
      Socket& sock = newSocket(u);
      asio::generic::stream_protocol::endpoint at(unix_socket::endpoint(opt.unixSocket));
      ec = limitedStep(opt.connectTimeout, [&](auto h) { sock.async_connect(at, h); });
      if (ec) return std::unexpected(stepError("connect " + core::quote(opt.unixSocket), ec));
      link->socket = sock.native_handle();
      if (u.scheme != "https") return core::ok();
      return handshake(std::get<TlsSocket>(conn), u, opt);
    }
    bool fixed = !opt.connectAddress.empty();
    std::string host = fixed ? opt.connectAddress : u.host;
    const auto portNumber = static_cast<std::uint16_t>(fixed ? opt.connectPort : u.effectivePort());
    std::vector<asio::generic::stream_protocol::endpoint> addresses;
    // An address needs no resolving, and the resolver would start a thread
    // of its own for this connection.
    error_code literal;
    auto address = asio::ip::make_address(host, literal);
    if (!literal) {
      addresses.emplace_back(tcp::endpoint(address, portNumber));
    } else {
      tcp::resolver::results_type endpoints;
      ec = run([&](auto h) {
        resolver.async_resolve(host, std::to_string(portNumber), tcp::resolver::numeric_service,
                               [&endpoints, h](error_code e, tcp::resolver::results_type r) mutable {
                                 endpoints = std::move(r);
                                 h(e);
                               });
      });
      if (ec) return std::unexpected(stepError("resolve " + core::quote(host), ec));
      for (const auto& e : endpoints) addresses.emplace_back(e.endpoint());
    }
    Socket* sock = &newSocket(u);
    ec = limitedStep(opt.connectTimeout, [&](auto h) { asio::async_connect(*sock, addresses, h); });
    if (ec) return std::unexpected(stepError("connect", ec));
    link->socket = sock->native_handle();
    // A request's head and a streamed body go out in separate writes, which
    // must not wait for the server's delayed acknowledgement.
    error_code noDelay;
    sock->set_option(tcp::no_delay(true), noDelay);
    if (opt.keepAlive.count() > 0) {
      error_code ignored;
      sock->set_option(asio::socket_base::keep_alive(true), ignored);
      int idle = static_cast<int>(opt.keepAlive.count());
      ::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    }
    if (u.scheme != "https") return core::ok();
    return handshake(std::get<TlsSocket>(conn), u, opt);
  }

  // One step of connecting, given up on (the connection closed) when it
  // takes longer than limit; zero: no limit of its own.
  template <class Initiate>
  error_code limitedStep(std::chrono::steady_clock::duration limit, Initiate&& initiate) {
    if (limit <= std::chrono::steady_clock::duration::zero()) return run(std::forward<Initiate>(initiate));
    asio::steady_timer wait(ioc);
    wait.expires_after(limit);
    wait.async_wait([this](error_code e) {
      if (e) return;
      connectWaitExpired = true;
      closeConnection();
    });
    error_code ec = run(std::forward<Initiate>(initiate));
    wait.cancel();
    return ec;
  }

  static bool isLiteralAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
  }

  template <class Message>
  void setHeaders(Message& msg, const Url& u, const Request& req) const {
    msg.method_string(req.method);
    msg.target(u.target());
    msg.version(11);
    bool hostSet = false;
    for (const auto& [n, v] : req.headers) {
      if (core::toLower(n) == "host") {
        msg.set(bhttp::field::host, v);
        hostSet = true;
      } else {
        msg.insert(n, v);
      }
    }
    if (!hostSet) msg.set(bhttp::field::host, u.authority());
    if (!pool) msg.set(bhttp::field::connection, "close");
  }

  // Sends a fresh reader of the source as chunks until it ends, then the
  // last chunk.
  Status sendChunkedBody(const BodySource& source) {
    auto reader = source.open();
    if (!reader) return std::unexpected(error("request body: " + reader.error().message));
    std::vector<char> buf(256 * 1024);
    for (;;) {
      if (caller.done()) return std::unexpected(caller.err());
      auto n = (*reader)->read(buf.data(), buf.size());
      if (!n) return std::unexpected(error("request body: " + n.error().message));
      error_code ec = withStream([&](auto& c) {
        return run([&](auto h) {
          if (*n == 0) {
            asio::async_write(c, bhttp::make_chunk_last(), h);
          } else {
            asio::async_write(c, bhttp::make_chunk(asio::buffer(buf.data(), *n)), h);
          }
        });
      });
      if (ec) {
        unanswered = true;
        return std::unexpected(stepError("send request body", ec));
      }
      if (*n == 0) return core::ok();
    }
  }

  // Sends exactly source.length bytes of a fresh reader of the source.
  Status sendBody(const BodySource& source) {
    if (source.chunked) return sendChunkedBody(source);
    auto reader = source.open();
    if (!reader) return std::unexpected(error("request body: " + reader.error().message));
    std::vector<char> buf(256 * 1024);
    std::uint64_t left = source.length;
    while (left > 0) {
      if (caller.done()) return std::unexpected(caller.err());
      auto n = (*reader)->read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
      if (!n) return std::unexpected(error("request body: " + n.error().message));
      if (*n == 0) return std::unexpected(error("request body ended before its length"));
      error_code ec = withStream([&](auto& c) {
        return run([&](auto h) { asio::async_write(c, asio::buffer(buf.data(), *n), h); });
      });
      if (ec) {
        unanswered = true;
        return std::unexpected(stepError("send request body", ec));
      }
      left -= *n;
    }
    char extra;
    auto more = (*reader)->read(&extra, 1);
    if (!more) return std::unexpected(error("request body: " + more.error().message));
    if (*more != 0) return std::unexpected(error("request body is longer than its length"));
    return core::ok();
  }

  Status exchange(const Url& u, const Request& req) {
    error_code ec;
    if (req.source) {
      bhttp::request<bhttp::empty_body> msg;
      setHeaders(msg, u, req);
      if (req.source->chunked) {
        msg.chunked(true);
      } else {
        msg.content_length(req.source->length);
      }
      bhttp::request_serializer<bhttp::empty_body> sr(msg);
      ec = withStream([&](auto& c) { return run([&](auto h) { bhttp::async_write_header(c, sr, h); }); });
      if (ec) {
        unanswered = true;
        return std::unexpected(stepError("send request", ec));
      }
      if (auto st = sendBody(*req.source); !st) return st;
    } else {
      bhttp::request<bhttp::string_body> msg;
      setHeaders(msg, u, req);
      msg.body() = req.body;
      if (methodCarriesBody(req.method) || !req.body.empty()) msg.prepare_payload();
      ec = withStream([&](auto& c) { return run([&](auto h) { bhttp::async_write(c, msg, h); }); });
      if (ec) {
        unanswered = true;
        return std::unexpected(stepError("send request", ec));
      }
    }

    // Beast reads at most the buffer's free capacity per call; a small
    // buffer would turn a large body into thousands of tiny reads.
    buffer.reserve(kReadBuffer);
    parser.emplace();
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->header_limit(headerLimit);
    if (req.method == "HEAD") parser->skip(true);
    asio::steady_timer headerWait(ioc);
    if (headerTimeout > std::chrono::steady_clock::duration::zero()) {
      headerWait.expires_after(headerTimeout);
      headerWait.async_wait([this](error_code e) {
        if (e) return;
        headerWaitExpired = true;
        closeConnection();
      });
    }
    ec = withStream([&](auto& c) { return run([&](auto h) { bhttp::async_read_header(c, buffer, *parser, h); }); });
    headerWait.cancel();
    ioc.restart();
    ioc.poll();  // lets the cancelled wait finish before the timer goes
    if (ec) {
      unanswered = !parser->got_some() && buffer.size() == 0;
      return std::unexpected(stepError("read response", ec));
    }

    const auto& res = parser->get();
    status = static_cast<int>(res.result_int());
    for (const auto& f : res) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto len = parser->content_length()) declared = *len;
    if (parser->is_done()) complete();
    return core::ok();
  }

  Result<std::size_t> read(char* data, std::size_t size) {
    if (failure) return std::unexpected(*failure);
    if (finished || size == 0) return 0;
    // Never ask for more than one byte past the limit: that byte proves the
    // body too long without reading the rest of it.
    if (maxBody != kNoLimit) size = static_cast<std::size_t>(std::min<std::uint64_t>(size, maxBody - received + 1));
    for (;;) {
      auto& body = parser->get().body();
      body.data = data;
      body.size = size;
      error_code ec = withStream([&](auto& c) { return run([&](auto h) { bhttp::async_read(c, buffer, *parser, h); }); });
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return fail(stepError("read response body", ec));
      std::size_t got = size - parser->get().body().size;
      received += got;
      if (received > maxBody) return fail(error(limitText(maxBody)));
      if (parser->is_done()) complete();
      if (got > 0 || finished) return got;
    }
  }

  std::unexpected<Error> fail(Error e) {
    failure = e;
    closeConnection();
    return std::unexpected(std::move(e));
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

int Stream::status() const { return impl_->status; }
const Headers& Stream::headers() const { return impl_->headers; }
std::optional<std::string> Stream::header(std::string_view name) const { return findHeader(impl_->headers, name); }
std::optional<std::uint64_t> Stream::contentLength() const { return impl_->declared; }

Result<std::size_t> Stream::read(char* data, std::size_t size) { return impl_->read(data, size); }

Status Stream::readTo(const BodySink& sink) {
  std::vector<char> buf(128 * 1024);
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return core::ok();
    if (auto st = sink(std::string_view(buf.data(), *n)); !st) {
      close();
      return st;
    }
  }
}

Result<std::string> Stream::readAll() {
  std::string body;
  auto st = readTo([&](std::string_view chunk) {
    body.append(chunk);
    return core::ok();
  });
  if (!st) return std::unexpected(st.error());
  return body;
}

void Stream::close() {
  impl_->registration.release();
  impl_->closeConnection();
  if (!impl_->finished && !impl_->failure) impl_->failure = impl_->error("response body closed");
  impl_->finished = true;
}

Client::Client() : Client(Options{}) {}
Client::Client(Options options) : options_(std::move(options)), tls_(std::make_shared<TlsCache>()) {}

namespace {

Result<std::shared_ptr<asio::ssl::context>> tlsContext(Client::TlsCache& cache, const Options& opt) {
  std::lock_guard lock(cache.mu);
  if (!cache.ctx) {
    auto raw = newClientTlsContext(opt.trustRoots, opt.systemRootsToo);
    if (!raw) return std::unexpected(raw.error());
    cache.ctx = std::make_shared<asio::ssl::context>(*raw);
  }
  return cache.ctx;
}

// Connections are kept apart by everything that decides where they go and
// what they were verified for, so clients of other settings may share a
// pool; "per host" limits count the URL's authority.
std::string poolKey(const Url& u, const Options& opt) {
  std::string via = !opt.unixSocket.empty()     ? opt.unixSocket
                    : !opt.connectAddress.empty() ? fmt::format("{}:{}", opt.connectAddress, opt.connectPort)
                                                  : "";
  std::string trust;
  if (u.scheme == "https") {
    trust = fmt::format("{:x}{}", std::hash<std::string>{}(opt.trustRoots), opt.systemRootsToo ? "+" : "");
  }
  return fmt::format("{}://{} {} {} {}", u.scheme, u.authority(), via, opt.serverName, trust);
}

std::unique_ptr<Connection> takeKept(ConnectionPool& pool, const std::string& key) {
  auto idle = pool.take(key);
  auto* c = dynamic_cast<Connection*>(idle.get());
  if (c == nullptr) return nullptr;
  idle.release();
  return std::unique_ptr<Connection>(c);
}

Status checkRequest(const Request& req) {
  if (!validHeaderName(req.method)) return core::failf("invalid HTTP method {}", core::quote(req.method));
  if (req.source && (!req.source->open || !req.body.empty()))
    return core::fail("a streamed request body needs a source and no body text");
  for (const auto& [n, v] : req.headers) {
    std::string lower = core::toLower(n);
    if (!validHeaderName(n) || !validHeaderValue(v)) return core::failf("invalid HTTP header {}", core::quote(n));
    if (lower == "content-length" || lower == "connection" || lower == "transfer-encoding") {
      return core::failf("the HTTP header {} is set by the client itself", core::quote(n));
    }
  }
  return core::ok();
}

// Request changes when a redirect is followed: the method turns into GET
// where browsers do so, and credentials stay with the origin they were
// meant for.
void adjustForRedirect(Request& req, int status, const Url& from, const Url& to) {
  if ((status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST")) {
    req.method = "GET";
    req.body.clear();
    req.source.reset();
  }
  if (from.origin() != to.origin()) {
    std::erase_if(req.headers, [](const auto& h) {
      std::string n = core::toLower(h.first);
      return n == "authorization" || n == "cookie" || n == "host";
    });
  }
  req.url = to.str();
}

}  // namespace

Result<Stream> Client::open(const core::Context& ctx, const Request& request) const {
  const Options& opt = options_;
  if (auto st = checkRequest(request); !st) return std::unexpected(st.error());
  auto parsed = parseUrl(request.url);
  if (!parsed) return std::unexpected(parsed.error());
  Url url = *parsed;
  Request current = request;
  // One time limit for the whole call, redirects and body included.
  core::Context limited = ctx;
  if (opt.timeout > std::chrono::steady_clock::duration::zero()) {
    limited = core::Context::withTimeout(ctx, opt.timeout).context;
  }
  for (int followed = 0;; ++followed) {
    std::string key = opt.pool ? poolKey(url, opt) : "";
    std::unique_ptr<Stream::Impl> impl;
    // A kept connection first, if there is one; a new one when there is none
    // or when the kept one turns out to be closed by the server.
    for (bool fresh : {false, true}) {
      std::unique_ptr<Connection> kept;
      if (!fresh && opt.pool) kept = takeKept(*opt.pool, key);
      if (!fresh && !kept) continue;
      impl = std::make_unique<Stream::Impl>(fresh ? std::make_unique<Connection>() : std::move(kept));
      impl->method = current.method;
      impl->url = url.str();
      impl->caller = ctx;
      impl->limited = limited;
      impl->maxBody = opt.maxBodySize;
      impl->headerTimeout = opt.headerTimeout;
      impl->headerLimit = opt.maxHeaderSize;
      impl->pool = opt.pool;
      impl->poolKey = key;
      if (ctx.done()) return std::unexpected(ctx.err());
      if (fresh && url.scheme == "https") {
        auto tls = tlsContext(*tls_, opt);
        if (!tls) return std::unexpected(impl->error(tls.error().message));
        impl->tls = *tls;
      }
      impl->watch();
      if (fresh) {
        if (auto st = impl->connect(url, opt); !st) return std::unexpected(st.error());
      }
      auto st = impl->exchange(url, current);
      if (st) break;
      if (fresh || !impl->retryable(current.method)) return std::unexpected(st.error());
    }

    std::optional<std::string> location = findHeader(impl->headers, "Location");
    if (opt.maxRedirects > 0 && isFollowedRedirect(impl->status) && location) {
      if (followed >= opt.maxRedirects) {
        return std::unexpected(impl->error(fmt::format("stopped after {} redirects", opt.maxRedirects)));
      }
      auto next = resolveReference(url, *location);
      if (!next) return std::unexpected(impl->error("invalid redirect: " + next.error().message));
      if (opt.httpsRedirectsOnly && next->scheme != "https") {
        return std::unexpected(impl->error("refusing to follow a redirect to " + core::quote(next->str())));
      }
      if (opt.redirectPolicy) {
        if (auto st = opt.redirectPolicy(request.url, next->str(), followed + 1); !st) {
          return std::unexpected(st.error());
        }
      }
      adjustForRedirect(current, impl->status, url, *next);
      url = *next;
      continue;
    }
    if (impl->declared && *impl->declared > opt.maxBodySize) {
      return std::unexpected(impl->error(limitText(opt.maxBodySize)));
    }
    return Stream(std::move(impl));
  }
}

Status Client::handshake(const core::Context& ctx, const std::string& url) const {
  const Options& opt = options_;
  auto parsed = parseUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  core::Context limited = ctx;
  if (opt.timeout > std::chrono::steady_clock::duration::zero()) {
    limited = core::Context::withTimeout(ctx, opt.timeout).context;
  }
  if (ctx.done()) return std::unexpected(ctx.err());
  auto impl = std::make_unique<Stream::Impl>(std::make_unique<Connection>());
  impl->method = "CONNECT";
  impl->url = parsed->str();
  impl->caller = ctx;
  impl->limited = limited;
  if (parsed->scheme == "https") {
    auto tls = tlsContext(*tls_, opt);
    if (!tls) return std::unexpected(impl->error(tls.error().message));
    impl->tls = *tls;
  }
  impl->watch();
  auto st = impl->connect(*parsed, opt);
  impl->closeConnection();
  return st;
}

Result<Response> Client::send(const core::Context& ctx, const Request& request) const {
  auto stream = open(ctx, request);
  if (!stream) return std::unexpected(stream.error());
  auto body = stream->readAll();
  if (!body) return std::unexpected(body.error());
  return Response{stream->status(), stream->headers(), std::move(*body)};
}

Result<Response> Client::send(const core::Context& ctx, const Request& request, const BodySink& sink) const {
  auto stream = open(ctx, request);
  if (!stream) return std::unexpected(stream.error());
  if (auto st = stream->readTo(sink); !st) return std::unexpected(st.error());
  return Response{stream->status(), stream->headers(), {}};
}

}  // namespace vqx::http
