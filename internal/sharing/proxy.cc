// The share worker's local proxy: it admits only requests that carry the
// private Host value the connector alone knows, forwards them to the site
// through the verified local-router transport, and rewrites what the site
// says about its own host name so that links and cookies work under the
// public name. Bodies stream both ways and are never held whole.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/core/task_group.h"
#include "internal/core/text.h"
#include "internal/http/url.h"
#include "internal/sharing/worker.h"

namespace vqx::sharing {

using web::Site;

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxRequestHeader = 1u << 20;
constexpr auto kHeaderLimit = std::chrono::seconds(15);
// Used for the wait between requests, for each read of the request body and for each write of a
// site's answer, so a long transfer may go on as long as it keeps moving.
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr std::size_t kChunk = 64 * 1024;

// A connected socket read and written with deadlines, for Beast's
// synchronous algorithms. A deadline that passes reads as a timed-out error.
class DeadlineSocket {
 public:
  explicit DeadlineSocket(int fd) : fd_(fd) {}

  // Sets a fixed point in time that all later waits share, so a peer that sends one byte at a time
  // cannot stretch it.
  void expiresAfter(SteadyClock::duration d) { deadline_ = SteadyClock::now() + d; }
  void noDeadline() { deadline_.reset(); }

  // Waits for the first byte of a request; false when the time passed or
  // the peer left.
  bool waitReadable(SteadyClock::duration d) {
    // poll also returns when the peer has closed, so true does not promise a byte; the header read
    // that follows then ends with an error.
    pollfd p{fd_, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    for (;;) {
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

  // Ends the answer and reads what the client still sends for a while, so
  // that it sees the answer rather than a reset.
  void finishAndDrain() {
    ::shutdown(fd_, SHUT_WR);
    expiresAfter(std::chrono::seconds(2));
    char sink[65536];
    for (std::size_t total = 0; total < (8u << 20);) {
      error_code ec;
      if (!wait(POLLIN, ec)) return;
      ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      total += static_cast<std::size_t>(n);
    }
  }

  // Fills at most the first non-empty buffer and leaves the others for the next call, which
  // Beast's algorithms allow. An orderly close becomes eof with a count of 0, so that it is not
  // taken for an empty read.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (!wait(POLLIN, ec)) return 0;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ec.assign(errno, boost::system::system_category());
          return 0;
        }
        if (n == 0) ec = boost::asio::error::eof;
        return static_cast<std::size_t>(n);
      }
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Keeps sending until every buffer is out, an error comes or the deadline passes, and returns
  // the bytes sent even on error. MSG_NOSIGNAL turns a write to a closed connection into an error
  // instead of a SIGPIPE, which by default ends the process.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    std::size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b = *it;
      const char* data = static_cast<const char*>(b.data());
      std::size_t left = b.size();
      while (left > 0) {
        if (!wait(POLLOUT, ec)) return total;
        ssize_t n = ::send(fd_, data, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ec.assign(errno, boost::system::system_category());
          return total;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
        total += static_cast<std::size_t>(n);
      }
    }
    return total;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits until the socket is ready or the deadline passes, and without limit when there is none.
  // The time left is computed anew after a signal, so signals do not extend it.
  bool wait(short events, error_code& ec) {
    pollfd p{fd_, events, 0};
    for (;;) {
      int ms = -1;
      if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - SteadyClock::now()).count();
        // The time left is cut to whole milliseconds, so 0.4 ms becomes 0 and counts as passed.
        if (left <= 0) {
          ec = boost::asio::error::timed_out;
          return false;
        }
        ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
      if (r == 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      return true;
    }
  }

  // Borrowed: ShareProxyServer::serve closes it once the handler returns.
  int fd_;
  std::optional<SteadyClock::time_point> deadline_;
};

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// CRYPTO_memcmp takes the same time wherever the texts differ, so the answer time does not show
// how much of the private host was right. The sizes are compared first because it reads the same
// count from both.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::toLower(a) == core::toLower(b);
}

// Headers that belong to one connection, never passed on.
bool hopByHop(std::string_view name) {
  // content-length is in the list because each side gets its own framing: the site from the
  // BodySource, the client from the length or chunking set on the answer.
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "proxy-authenticate",
                             "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade", "content-length"}) {
    if (equalsIgnoringCase(name, h)) return true;
  }
  return false;
}

// Whatever a client says about where it came from is dropped; the proxy
// sets only the public side's values.
bool forwardingHeader(std::string_view name) {
  for (std::string_view h : {"forwarded", "x-forwarded-for", "x-forwarded-host", "x-forwarded-proto",
                             "x-forwarded-port", "x-real-ip", "cf-connecting-ip", "true-client-ip", "cf-visitor"}) {
    if (equalsIgnoringCase(name, h)) return true;
  }
  return false;
}

// A name with anything but letters, digits and hyphens is dropped, as
// common web servers do: an application reading headers the CGI way (PHP
// among them) reads "-", "_" and "." alike, so X_Forwarded_Host or
// X.Forwarded.Host would pass for a header set or dropped here.
bool unusualName(std::string_view name) {
  return !std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Names a Connection header lists are hop-by-hop for this message.
std::vector<std::string> connectionTokens(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    for (auto& token : core::split(v, ',')) {
      auto t = core::toLower(core::trimSpace(token));
      if (!t.empty()) out.push_back(t);
    }
  }
  return out;
}

void writeSimple(DeadlineSocket& socket, unsigned status, std::string_view body, bool close) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(body) + "\n";
  res.keep_alive(!close);
  res.prepare_payload();
  socket.expiresAfter(kHeaderLimit);
  error_code ec;
  bhttp::write(socket, res, ec);
  // Draining only makes sense after an answer that went out and on a connection that is ending; a
  // kept one still needs the next request's bytes.
  if (close && !ec) socket.finishAndDrain();
}

// The request's body, pulled from the client's connection as the site reads it.
class ClientBody : public http::BodyReader {
 public:
  ClientBody(DeadlineSocket& socket, boost::beast::flat_buffer& buffer, RequestParser& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {}

  Result<std::size_t> read(char* out, std::size_t n) override {
    // A return of 0 means the end of the body to the reader, so no failure below may produce it.
    if (parser_.is_done() || n == 0) return std::size_t{0};
    auto& body = parser_.get().body();
    body.data = out;
    body.size = n;
    socket_.expiresAfter(kIdleLimit);
    error_code ec;
    bhttp::read(socket_, buffer_, parser_, ec);
    // need_buffer only says that out is full, the normal end of a call while more of the body is
    // to come.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return core::fail("request body: " + ec.message());
    // Beast leaves in body.size the room it did not use: with n = 65536 and 64536 left, 1000 bytes
    // were read.
    std::size_t got = n - body.size;
    // Zero bytes with the parser done is a real end, as when only the last chunk marker arrived.
    // Zero bytes before that would make the site take a cut-off body for a whole one.
    if (got == 0 && !parser_.is_done()) return core::fail("request body: no progress");
    return got;
  }

 private:
  DeadlineSocket& socket_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
};

}  // namespace

// Only URLs on the site's own host with no port, 80 or 443 are changed; the rest goes back as it
// came. For site shop.test and public host pub.example.com, an http URL of Shop.test:80/cart?x=1
// becomes an https one of pub.example.com/cart?x=1, while port 8080 stays. siteDomain must be in
// lower case to match.
std::string rewriteShareLocation(std::string_view location, const std::string& siteDomain,
                                 const std::string& publicHost) {
  auto url = http::parseUrl(location);
  if (!url || url->hasUserinfo) return std::string(location);
  if (core::toLower(url->host) != siteDomain) return std::string(location);
  if (!url->port.empty() && url->port != "80" && url->port != "443") return std::string(location);
  std::string out = "https://" + publicHost + url->path;
  if (url->hasQuery) out += "?" + url->query;
  if (url->hasFragment) out += "#" + url->fragment;
  return out;
}

namespace {

bool cookieNameChar(char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
}

bool cookieValueChar(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

// Parses the cookie and writes it anew; no value back means that the cookie is dropped. For site
// shop.test, "sid=a; secure; Domain=.Shop.test; Path=/" comes out as "sid=a; Path=/; Domain=" with
// the public host, then "; Secure". Of a repeated attribute the last accepted value counts.
std::optional<std::string> rewriteShareCookie(std::string_view header, const std::string& siteDomain,
                                              const std::string& publicHost) {
  auto parts = core::split(header, ';');
  std::string first = core::trimSpace(parts[0]);
  auto eq = first.find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  std::string name = first.substr(0, eq);
  std::string value = first.substr(eq + 1);
  if (!std::all_of(name.begin(), name.end(), cookieNameChar)) return std::nullopt;
  std::string bare = value;
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
  if (!std::all_of(bare.begin(), bare.end(), cookieValueChar)) return std::nullopt;
  // Attributes in their standard order: Path, Domain, Expires, Max-Age,
  // HttpOnly, Secure, SameSite; unknown ones are dropped.
  std::string path, domain, expires, maxAge, sameSite;
  bool httpOnly = false, secure = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string attribute = core::trimSpace(parts[i]);
    if (attribute.empty()) continue;
    auto aeq = attribute.find('=');
    // For an attribute without =, aeq is npos and substr takes the whole of it, so Secure is found
    // as well.
    std::string key = core::toLower(attribute.substr(0, aeq));
    std::string val = aeq == std::string::npos ? "" : core::trimSpace(attribute.substr(aeq + 1));
    bool printable = std::all_of(val.begin(), val.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != ';'; });
    if (!printable) continue;
    if (key == "path") path = val;
    if (key == "domain" && !val.empty()) {
      std::string d = core::toLower(val);
      if (d.starts_with(".")) d.erase(0, 1);
      // The site's own domain becomes the public host, since a browser refuses a cookie for a
      // domain that does not cover the host it asked. Another domain is kept, lowered and without
      // its leading dot.
      domain = d == siteDomain ? publicHost : d;
    }
    if (key == "expires") expires = val;
    if (key == "max-age" && !val.empty() && (std::isdigit(static_cast<unsigned char>(val[0])) || val[0] == '-')) {
      maxAge = val;
    }
    if (key == "httponly") httpOnly = true;
    if (key == "secure") secure = true;
    if (key == "samesite") sameSite = val;
  }
  std::string out = name + "=" + value;
  if (!path.empty()) out += "; Path=" + path;
  if (!domain.empty()) out += "; Domain=" + domain;
  if (!expires.empty()) out += "; Expires=" + expires;
  if (!maxAge.empty()) out += "; Max-Age=" + maxAge;
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (!sameSite.empty()) out += "; SameSite=" + sameSite;
  return out;
}

ShareHandler shareProxy(const std::string& privateHost, std::function<std::string()> publicHost,
                        http::Client transport, const Site& site, core::Context ctx) {
  // The handler holds its own settings, and socket, buffer and parser are local to the call, so
  // calls for different connections share no parsing state. It returns when the connection is to
  // end and leaves closing fd to the caller.
  return [privateHost, publicHost = std::move(publicHost), transport = std::move(transport), site,
          ctx](int fd) {
    DeadlineSocket socket(fd);
    boost::beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      // A client may send its next request early, and those bytes are then already in buffer;
      // waiting on the socket would stall although a request is there.
      if (!first && buffer.size() == 0 && !socket.waitReadable(kIdleLimit)) return;
      RequestParser parser;
      parser.header_limit(kMaxRequestHeader);
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      socket.expiresAfter(kHeaderLimit);
      error_code ec;
      bhttp::read_header(socket, buffer, parser, ec);
      if (ec == bhttp::error::header_limit) {
        writeSimple(socket, 431, "Request Header Fields Too Large", true);
        return;
      }
      if (ec) return;
      auto& req = parser.get();
      std::string target(req.target());
      bool absolute = !target.starts_with("/") && target.find("://") != std::string::npos;
      std::string host(req[bhttp::field::host]);
      if (absolute) {
        auto url = http::parseUrl(target);
        // In the absolute form the target's authority counts and the Host header does not, as HTTP
        // requires; an unreadable target leaves the host empty.
        host = url ? url->authority() : "";
      }
      std::string known = publicHost();
      // The 404 below is given without reading the request body, whose bytes would otherwise be
      // parsed as the next request.
      bool mustClose = !req.keep_alive() || req.has_content_length() || req.chunked();
      // The private host is checked before the form of the request, and a wrong host and a share
      // without a public name get the same 404, so the answer does not tell which it was.
      if (!sameText(host, privateHost) || known.empty()) {
        writeSimple(socket, 404, "404 page not found", mustClose);
        if (mustClose) return;
        continue;
      }
      if (req.method() == bhttp::verb::connect || absolute) {
        writeSimple(socket, 400, "Unsupported request.", true);
        return;
      }

      http::Request out;
      out.method = std::string(req.method_string());
      out.url = std::string(site.tls == "off" ? "http://" : "https://") + site.domain + target;
      std::vector<std::string> connectionValues;
      for (const auto& field : req) {
        if (field.name() == bhttp::field::connection) connectionValues.emplace_back(field.value());
      }
      auto listed = connectionTokens(connectionValues);
      for (const auto& field : req) {
        std::string name(field.name_string());
        std::string lower = core::toLower(name);
        if (hopByHop(name) || forwardingHeader(name) || unusualName(name) || lower == "host" ||
            std::find(listed.begin(), listed.end(), lower) != listed.end()) {
          continue;
        }
        out.headers.emplace_back(name, std::string(field.value()));
      }
      // Added after the filter has dropped the client's own versions, so the site gets one value
      // of each.
      out.headers.emplace_back("Host", site.domain);
      out.headers.emplace_back("X-Forwarded-Host", known);
      out.headers.emplace_back("X-Forwarded-Proto", "https");
      out.headers.emplace_back("X-Forwarded-Port", "443");
      bool hasBody = req.chunked() || (req.has_content_length() && parser.content_length().value_or(0) > 0);
      bool opened = false;
      if (hasBody) {
        http::BodySource source;
        // The lambda and ClientBody refer to the socket, buffer and parser of this round, so the
        // body must be read before the round ends. Bytes already taken from the client are gone,
        // so a second open fails instead of sending a remainder.
        source.open = [&]() -> Result<std::unique_ptr<http::BodyReader>> {
          if (opened) return core::fail("the request body cannot be sent twice");
          opened = true;
          return std::unique_ptr<http::BodyReader>(new ClientBody(socket, buffer, parser));
        };
        if (req.chunked()) {
          source.chunked = true;
        } else {
          source.length = *parser.content_length();
        }
        out.source = std::move(source);
      } else if (!parser.is_done()) {
        // A body without a declared end cannot be told from the next request.
        writeSimple(socket, 400, "Unsupported request.", true);
        return;
      }
      // No client deadline runs while the site prepares its answer; ClientBody sets its own for
      // each read.
      socket.noDeadline();
      auto answer = transport.open(ctx, out);
      // Asked again because the public name may have changed or gone while the site worked, and
      // the rewriting needs the current one.
      std::string now = publicHost();
      if (!answer || now.empty()) {
        writeSimple(socket, 502, "The local site is unavailable.", true);
        return;
      }
      // An answer can come before the whole body was read. The connection is then closed after it,
      // since the rest would pass for a new request.
      bool keep = req.keep_alive() && parser.is_done();

      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(answer->status()), 11};
      std::vector<std::string> upstreamConnection;
      for (const auto& [name, value] : answer->headers()) {
        if (equalsIgnoringCase(name, "connection")) upstreamConnection.push_back(value);
      }
      auto upstreamListed = connectionTokens(upstreamConnection);
      bool cookies = false;
      for (const auto& [name, value] : answer->headers()) {
        std::string lower = core::toLower(name);
        if (hopByHop(name) || std::find(upstreamListed.begin(), upstreamListed.end(), lower) != upstreamListed.end()) {
          continue;
        }
        if (lower == "location") {
          res.insert(name, rewriteShareLocation(value, site.domain, now));
        } else if (lower == "set-cookie") {
          cookies = true;
        } else {
          res.insert(name, value);
        }
      }
      if (cookies) {
        for (const auto& [name, value] : answer->headers()) {
          if (!equalsIgnoringCase(name, "set-cookie")) continue;
          if (auto cookie = rewriteShareCookie(value, site.domain, now)) res.insert("Set-Cookie", *cookie);
        }
      }
      int status = answer->status();
      // These answers end with their header, so no body is read or sent even when a length is
      // given; for HEAD it tells the size a GET would have.
      bool bodiless = req.method() == bhttp::verb::head || status == 204 || status == 304 || (status >= 100 && status < 200);
      auto length = answer->contentLength();
      if (bodiless) {
        if (length) res.set(bhttp::field::content_length, std::to_string(*length));
      } else if (length) {
        res.content_length(*length);
      } else {
        // Without a known length, chunking is what shows the client where the body ends on a kept
        // connection.
        res.chunked(true);
      }
      res.keep_alive(keep);
      bhttp::response_serializer<bhttp::empty_body> serializer(res);
      socket.expiresAfter(kIdleLimit);
      // Only the header goes through the serializer, as its body type is empty; the loop below
      // writes the body bytes itself.
      bhttp::write_header(socket, serializer, ec);
      if (ec) return;
      if (!bodiless) {
        std::vector<char> chunk(kChunk);
        for (;;) {
          auto n = answer->read(chunk.data(), chunk.size());
          if (!n) return;  // the client sees a cut-off body, as the site gave it
          socket.expiresAfter(kIdleLimit);
          if (*n == 0) {
            if (!length) boost::asio::write(socket, bhttp::make_chunk_last(), ec);
            break;
          }
          if (length) {
            boost::asio::write(socket, boost::asio::buffer(chunk.data(), *n), ec);
          } else {
            boost::asio::write(socket, bhttp::make_chunk(boost::asio::buffer(chunk.data(), *n)), ec);
          }
          if (ec) return;
        }
        if (ec) return;
      }
      answer->close();
      if (!keep) return;
    }
  };
}

namespace {

// Refused connections whose clients may still be sending: they stay open,
// read and dropped, until the client closes or a short while passes, since
// closing with a request unread would reset the connection and lose the
// answer. Bounded, the oldest goes first.
constexpr std::size_t kLingering = 64;
constexpr auto kLinger = std::chrono::seconds(2);

struct Lingering {
  int fd;
  SteadyClock::time_point until;
};

// The busy answer, written without waiting: a fresh connection's send
// buffer always takes it whole.
void refuseBusy(int fd, std::vector<Lingering>& lingering) {
  constexpr std::string_view kBody = "The share is busy. Try again soon.\n";
  const std::string busy = std::string("HTTP/1.1 503 Service Unavailable\r\n"
                                       "Content-Type: text/plain; charset=utf-8\r\n"
                                       "X-Content-Type-Options: nosniff\r\n"
                                       "Connection: close\r\n"
                                       "Content-Length: ") +
                           std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
  (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // New entries go to the back and all get the same 2 seconds, so the front is the oldest and the
  // next due.
  if (lingering.size() >= kLingering) {
    ::close(lingering.front().fd);
    lingering.erase(lingering.begin());
  }
  lingering.push_back({fd, SteadyClock::now() + kLinger});
}

// Reads what a lingering client sent; false once it is done with.
bool drainLingering(const Lingering& l, short revents) {
  if (SteadyClock::now() >= l.until) return false;
  if (revents == 0) return true;
  char sink[16384];
  for (;;) {
    auto n = ::recv(l.fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

// One loop accepts, refuses and drains, and each admitted connection runs handler in a task of its
// own. The loop ends when stop_ becomes ready or poll fails; the open connections are then shut
// down and their tasks waited for.
Status ShareProxyServer::serve(int listener, const ShareHandler& handler) {
  std::mutex mu;
  std::vector<int> open;  // guarded by mu: the connections being served
  std::vector<Lingering> lingering;
  core::TaskGroup connections;
  std::vector<pollfd> fds;
  for (;;) {
    // Built anew each round: 0 is the listener, 1 the stop signal, and lingering entry i sits at i
    // + 2, so lingering must not change before its results are read.
    fds.assign({{listener, POLLIN, 0}, {stop_.get(), POLLIN, 0}});
    int wait = -1;  // until the first lingering connection is due
    for (const auto& l : lingering) {
      fds.push_back({l.fd, POLLIN, 0});
      // Rounded up: with 0.4 ms left, a wait of 0 would spin until the time is due, while a wait
      // of 1 wakes just after it.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(l.until - SteadyClock::now()).count();
      int ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
      if (wait < 0 || ms < wait) wait = ms;
    }
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    std::vector<Lingering> still;
    for (std::size_t i = 0; i < lingering.size(); ++i) {
      if (drainLingering(lingering[i], fds[i + 2].revents)) {
        still.push_back(lingering[i]);
      } else {
        ::close(lingering[i].fd);
      }
    }
    lingering = std::move(still);
    if (fds[0].revents == 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // An answer goes out as its header and then its body; on a kept
    // connection Nagle's rule would hold the body back until the visitor's
    // delayed acknowledgement of the header, some 40 ms per request.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Visitors decide how many connections come: past the bound, or when
    // the system has no thread to spare, they are told to come back.
    if (connections.running() >= maxConnections_) {
      refuseBusy(fd, lingering);
      continue;
    }
    {
      std::lock_guard lock(mu);
      // Entered before the task starts, so that a task that ends at once still finds its fd to
      // erase.
      open.push_back(fd);
    }
    auto started = connections.start([&mu, &open, &handler, fd] {
      handler(fd);
      // Erasing and closing happen under one lock. Otherwise the stop could shut down an fd number
      // that was already closed and given to something else.
      std::lock_guard inner(mu);
      std::erase(open, fd);
      ::close(fd);
    });
    if (!started) {
      {
        std::lock_guard lock(mu);
        // The task never ran, so the fd leaves open here and passes to lingering, which closes it.
        std::erase(open, fd);
      }
      refuseBusy(fd, lingering);
    }
  }
  {
    std::lock_guard lock(mu);
    // shutdown wakes tasks blocked on the socket but keeps the fd valid; each task closes its own.
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
  }
  // The tasks use mu, open and handler by reference, so they must be done before this returns. The
  // lock is already released, as each task needs it to finish.
  connections.wait();
  for (const auto& l : lingering) ::close(l.fd);
  return core::ok();
}

}  // namespace vqx::sharing
