/*
 * Asks a local engine one authenticated question and judges the answer. probeEngineKind picks the
 * question by kind: the HTTP kinds go through engineHTTP, which fetches a bounded body, and then
 * checkEngineAnswer, which inspects it without any network access. Memcached takes its own path
 * over a raw socket, where memcachedConnection must authenticate before probeMemcached asks for
 * statistics. The waits on that socket share one deadline and also watch the context. No state is
 * kept between probes except the shared HTTP client.
 */
#include "internal/control/probes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "internal/control/io.h"
#include "internal/control/service_s3_sign.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/text.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHTTPFailed = "service HTTP readiness check failed";

// A 3xx without Location is not a redirect here; engineHTTP then refuses it for its status, with a
// different message.
bool isRedirect(const http::Stream& stream) {
  int s = stream.status();
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && stream.header("Location").has_value();
}

std::optional<core::Json> decode(std::string_view body) {
  auto value = core::parseJSON(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool isS3BucketList(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return false;
  std::string_view name = doc.document_element().name();
  // pugixml keeps the namespace prefix in the name, so s3:ListAllMyBucketsResult is cut to the
  // part after the colon.
  auto colon = name.find(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name == "ListAllMyBucketsResult";
}

// Reads a connection with a cap on all it ever reads, through a buffer of
// at most 4 KiB per read.
class CappedLineReader {
 public:
  CappedLineReader(int fd, std::string where, std::size_t cap) : fd_(fd), where_(std::move(where)), left_(cap) {}

  // One line with its line feed. The cap reached, or the peer's end, is
  // "unexpected end of file".
  Result<std::string> readLine(const core::Context& ctx, detail::Deadline deadline) {
    // A buffered line is served before the cap is looked at, so lines that arrived within the cap
    // are still returned once left_ is 0.
    for (;;) {
      auto lf = buffered_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffered_.substr(0, lf + 1);
        buffered_.erase(0, lf + 1);
        return line;
      }
      if (left_ == 0) return core::fail("read " + where_ + ": unexpected end of file");
      auto w = detail::waitFor(fd_, POLLIN, deadline, ctx.fd());
      if (!w) return std::unexpected(w.error());
      if (*w == detail::Wait::cancelled) return std::unexpected(ctx.err());
      if (*w == detail::Wait::timeout) return core::fail("read " + where_ + ": i/o timeout");
      char buf[4096];
      // Reading at most left_ bytes keeps the total exact: with 16384 allowed and 16000 read, the
      // next call asks for 384 and not 4096.
      auto n = ::recv(fd_, buf, std::min(sizeof buf, left_), MSG_DONTWAIT);
      if (n < 0) {
        // Readiness can prove false or a signal can interrupt; the loop then waits again under the
        // same deadline.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return std::unexpected(core::sysError("read " + where_, errno));
      }
      if (n == 0) return core::fail("read " + where_ + ": unexpected end of file");
      left_ -= static_cast<std::size_t>(n);
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string where_;
  std::size_t left_;
  std::string buffered_;
};

struct MemcachedConnection {
  core::UniqueFd fd;
  detail::Deadline deadline;
  std::string where;
  // Empty until the connection stands. It borrows the descriptor number that fd owns, so it must
  // not be used after fd is closed.
  std::optional<CappedLineReader> reader;

  Status send(const core::Context& ctx, std::string_view bytes) {
    auto w = detail::writeFully(fd.get(), bytes, deadline, ctx.fd());
    switch (w.outcome) {
      case detail::WriteOutcome::written:
        return {};
      case detail::WriteOutcome::cancelled:
        return std::unexpected(ctx.err());
      case detail::WriteOutcome::timeout:
        return core::fail("write " + where + ": i/o timeout");
      case detail::WriteOutcome::failed:
        break;
    }
    return std::unexpected(core::sysError("write " + where, w.err));
  }
};

// An authenticated connection to the Memcached at the port.
Result<MemcachedConnection> memcachedConnection(const core::Context& ctx, int port, std::string_view password) {
  MemcachedConnection c;
  c.where = "127.0.0.1:" + std::to_string(port);
  if (ctx.done()) return std::unexpected(ctx.err());
  // One deadline covers dialling, authentication and statistics together. A context with 500 ms
  // left lowers it to that; one with 10 s left does not raise it.
  c.deadline = core::Clock::now() + 2s;
  if (auto d = ctx.deadline(); d && *d < *c.deadline) c.deadline = *d;

  c.fd = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!c.fd.valid()) return std::unexpected(core::sysError("dial " + c.where, errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(core::sysError("dial " + c.where, errno));
    auto w = detail::waitFor(c.fd.get(), POLLOUT, c.deadline, ctx.fd());
    if (!w) return std::unexpected(w.error());
    if (*w == detail::Wait::cancelled) return std::unexpected(ctx.err());
    if (*w == detail::Wait::timeout) return core::fail("dial " + c.where + ": i/o timeout");
    // Writability only says that the attempt has ended. SO_ERROR tells whether it succeeded, for
    // example ECONNREFUSED when nothing listens on the port.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(core::sysError("dial " + c.where, err));
  }
  // The cap counts the authentication reply too, since the same reader serves the whole
  // connection.
  c.reader.emplace(c.fd.get(), c.where, 16 << 10);

  // The command states the length of its data without the line end: 4 bytes of prefix plus a
  // 64-character password gives 68.
  std::string data = "vqx " + std::string(password);
  auto sent = c.send(ctx, "set _vqx_auth 0 0 " + std::to_string(data.size()) + "\r\n" + data + "\r\n");
  if (!sent) return std::unexpected(sent.error());
  auto answer = c.reader->readLine(ctx, c.deadline);
  // The line keeps its ending, so the comparison also refuses an answer ended by a bare line feed.
  if (!answer || *answer != "STORED\r\n") return core::fail("Memcached authentication failed");
  return c;
}

}  // namespace

const http::Client& probeHTTPClient() {
  // Built once on first use, also when several threads arrive together, and shared from then on.
  static const http::Client client([] {
    http::Options o;
    o.timeout = 2s;
    o.maxRedirects = 0;
    return o;
  }());
  return client;
}

Result<std::string> engineHTTP(const core::Context& ctx, int port, std::string_view path, std::string_view password,
                               std::string_view kind) {
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  if (kind == "minio" || kind == "rustfs") {
    signServiceS3(request, password);
  } else if (kind == "mailpit") {
    request.headers.emplace_back("Authorization", "Basic " + core::base64Encode("vqx:" + std::string(password)));
  } else if (kind == "typesense") {
    request.headers.emplace_back("X-TYPESENSE-API-KEY", std::string(password));
  } else if (kind == "meilisearch") {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(password));
  }
  auto stream = probeHTTPClient().open(ctx, request);
  if (!stream) return core::fail(std::string(kHTTPFailed));
  // The stream closes its connection when it goes out of scope, on every path.
  // The client follows no redirect and hands it back as the answer; a probe
  // refuses it ("service redirect refused") like every other failure to get
  // a response, whose cause the check does not keep.
  if (isRedirect(*stream)) return core::fail(std::string(kHTTPFailed));
  if (stream->status() != 200) return core::fail("service did not accept authenticated readiness request");
  // The buffer is one byte larger than the longest accepted body, 1048575 bytes. Filling it
  // therefore proves the body too long without a further read.
  std::string body(kProbeBodyLimit, '\0');
  std::size_t used = 0;
  while (used < body.size()) {
    auto n = stream->read(body.data() + used, body.size() - used);
    if (!n) return core::fail("invalid service readiness response");
    if (*n == 0) break;
    used += *n;
  }
  stream->close();
  if (used >= kProbeBodyLimit) return core::fail("invalid service readiness response");
  if (used == 0) return core::fail("empty service readiness response");
  body.resize(used);
  return body;
}

Status checkEngineAnswer(std::string_view kind, std::string_view body, std::string_view version) {
  if (kind == "minio" || kind == "rustfs") {
    if (!isS3BucketList(body)) return core::fail("invalid S3 readiness response");
    return {};
  }
  if (kind == "mailpit") {
    auto v = decode(body);
    // The order matters: the type and presence checks keep the lookup from touching a value that
    // is not an object or inserting a missing key.
    if (!v || !v->is_object() || !v->contains("messages") || !(*v)["messages"].is_array())
      return core::fail("invalid Mailpit readiness response");
    return {};
  }
  if (kind == "typesense") {
    auto v = decode(body);
    if (!v || !v->is_array()) return core::fail("invalid Typesense readiness response");
    return {};
  }
  if (kind == "meilisearch") {
    auto v = decode(body);
    // get throws on a value that is not a string, so is_string must come first.
    if (!v || !v->is_object() || !v->contains("pkgVersion") || !(*v)["pkgVersion"].is_string() ||
        (*v)["pkgVersion"].get<std::string>() != version)
      return core::fail("Meilisearch runtime version differs");
    return {};
  }
  return core::fail("unsupported service readiness protocol");
}

Status probeMemcached(const core::Context& ctx, int port, std::string_view password, pid_t pid) {
  auto c = memcachedConnection(ctx, port, password);
  if (!c) return std::unexpected(c.error());
  if (auto sent = c->send(ctx, "stats\r\n"); !sent) return sent;
  // Compared with a whole line, ending included, so that pid 4242 does not match a process 42420.
  const std::string identity = "STAT pid " + std::to_string(pid) + "\r\n";
  bool seen = false;
  // END counts towards the 256 lines, so at most 255 statistics can come before it.
  for (int i = 0; i < 256; i++) {
    auto line = c->reader->readLine(ctx, c->deadline);
    if (!line) return std::unexpected(line.error());
    if (*line == "END\r\n") {
      // The pid alone is not enough; the listing must also be complete.
      if (seen) return {};
      break;
    }
    if (*line == identity) {
      seen = true;
    } else if (!core::hasPrefix(*line, "STAT ")) {
      break;
    }
  }
  return core::fail("Memcached process identity differs");
}

Status probeEngineKind(const core::Context& ctx, std::string_view password, pid_t pid,
                       const workspace::Service& service) {
  const std::string& kind = service.kind;
  // Only this kind proves its process: the HTTP kinds are checked by their answer, and pid is not
  // used for them.
  if (kind == "memcached") return probeMemcached(ctx, service.port, password, pid);
  std::string_view path;
  if (kind == "minio" || kind == "rustfs") {
    path = "/";
  } else if (kind == "mailpit") {
    path = "/api/v1/messages";
  } else if (kind == "typesense") {
    path = "/collections";
  } else if (kind == "meilisearch") {
    path = "/version";
  } else {
    return core::fail("unsupported service readiness protocol");
  }
  auto body = engineHTTP(ctx, service.port, path, password, kind);
  if (!body) return std::unexpected(body.error());
  return checkEngineAnswer(kind, *body, service.version);
}

}  // namespace vqx::control
