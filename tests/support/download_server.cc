/*
 * Answers HTTP or HTTPS on a loopback port or a Unix socket, with answers a test can delay,
 * shorten or cut off. The constructor makes the certificate, binds and starts acceptLoop(), which
 * gives each connection its own thread in serve(). That thread reads requests in turn, records
 * each one, picks a rule and writes the answer. The mutex guards the rules, counters and
 * descriptor lists, while the condition variable announces pauses, stalls, hang-ups and closed
 * connections to waiting tests. stop() first unblocks these threads and then joins them, so it has
 * to finish before the members go away.
 */
#include "tests/support/download_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "internal/core/files.h"
#include "internal/core/text.h"

namespace vqx::testing {
namespace {

// Aborts because ADD_FAILURE only records the failure and would let a half-built server run on.
[[noreturn]] void die(const std::string& what) {
  ADD_FAILURE() << "download server: " << what;
  std::abort();
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// The buffer fits the larger IPv6 form and so serves both families; the parsed bytes are not used.
bool isIpLiteral(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, since it signs itself. X509_add_ext stores a
  // copy, which is why the extension is freed here.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// Owns the TLS context. SSL_CTX_free accepts null, so this can be destroyed before ctx is set.
struct DownloadServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// One accepted connection, plain or TLS.
class Conn {
 public:
  // Borrows the descriptor: serve() closes it after this object is gone. A null context means a
  // plain connection, and ssl_ then stays null.
  Conn(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd);
    }
  }
  ~Conn() { SSL_free(ssl_); }

  bool handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }

  // Empty for a plain connection and for a TLS client that sent no server name.
  std::string serverName() const {
    const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
  }

  // End of stream and errors both become -1, so callers need a single check for "nothing more
  // comes".
  long readSome(char* buf, std::size_t n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? r : -1;
    }
  }

  // A write may take only part of the data, so the loop drops what was sent and goes on with the
  // rest.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      long w;
      if (ssl_ != nullptr) {
        w = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      } else {
        w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  // The TLS close notice goes out before the write side shuts, so the client can tell a finished
  // answer from a cut connection. This matters when no length was declared.
  void finish() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

// The request line, headers and body of one request.
bool readRequest(Conn& c, DownloadServer::Recorded& r) {
  std::string data;
  char buf[16384];
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    // The size is checked before each read, so a head may reach 65536 + 16384 = 81920 bytes before
    // it is refused.
    if (data.size() > 65536) return false;
    long n = c.readSome(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Splitting at the line feed leaves a carriage return on the lines, except the last, which ends
  // before the terminator. Trimming removes it here, and the loop below pops it from the headers.
  auto lines = core::split(std::string_view(data).substr(0, end), '\n');
  auto first = core::split(core::trimSpace(lines[0]), ' ');
  if (first.size() != 3) return false;
  r.method = first[0];
  r.target = first[1];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    r.headers.emplace_back(line.substr(0, colon), core::trimSpace(line.substr(colon + 1)));
  }
  // A read may run past the head; what follows the four terminator bytes is already the start of
  // the body.
  r.body = data.substr(end + 4);
  // Chunked framing is tested first because in HTTP it takes precedence over Content-Length.
  if (core::toLower(r.header("Transfer-Encoding").value_or("")) == "chunked") {
    // Chunk sizes in hexadecimal, each chunk followed by CRLF, ending with a
    // chunk of size 0 and an empty line (no trailers are sent to us).
    std::string raw = std::move(r.body), body;
    // Position in raw of the next chunk's size line; consumed bytes stay in raw, so it only moves
    // forward.
    std::size_t at = 0;
    // Reads until raw holds at least the wanted number of bytes; false when the connection ends
    // first.
    auto fill = [&](std::size_t want) {
      while (raw.size() < want) {
        long n = c.readSome(buf, sizeof buf);
        if (n <= 0) return false;
        raw.append(buf, static_cast<std::size_t>(n));
      }
      return true;
    };
    for (;;) {
      std::size_t eol;
      while ((eol = raw.find("\r\n", at)) == std::string::npos) {
        // Asking for one byte more than is there forces exactly one further successful read before
        // the search is repeated.
        if (!fill(raw.size() + 1)) return false;
      }
      // With at 0, a size line "1a" gives eol 2 and size 26: the data starts at 4, 32 bytes are
      // needed in all, and the next size line starts at 32.
      std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
      at = eol + 2;
      // The extra two bytes are the line end after the data. For the chunk of size 0 they are the
      // closing empty line, which must be consumed too.
      if (!fill(at + size + 2)) return false;
      body.append(raw, at, size);
      at += size + 2;
      if (size == 0) break;
    }
    r.body = std::move(body);
  } else if (auto len = r.header("Content-Length")) {
    std::size_t want = std::stoul(*len);
    while (r.body.size() < want) {
      long n = c.readSome(buf, sizeof buf);
      if (n <= 0) return false;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    // Cuts off bytes beyond the declared length. They are not kept for the next request, so a
    // client has to await each answer before sending again.
    r.body.resize(want);
  }
  return true;
}

}  // namespace

// Names compare without regard to case, and the first of several equal headers wins. An absent
// header gives nullopt, an empty one an empty string.
std::optional<std::string> DownloadServer::Recorded::header(std::string_view name) const {
  std::string want = core::toLower(name);
  for (const auto& [n, v] : headers) {
    if (core::toLower(n) == want) return v;
  }
  return std::nullopt;
}

DownloadServer::DownloadServer() : DownloadServer(Options{}) {}

DownloadServer::DownloadServer(Options options) : options_(std::move(options)) {
  // A client that hangs up mid-body must not kill the test with SIGPIPE from
  // a TLS write.
  std::signal(SIGPIPE, SIG_IGN);
  if (options_.https) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) die("cannot make a key");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the positive serial fits 16 bytes; DER would otherwise put a zero
    // byte in front.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Valid from an hour ago, so a client whose clock is slightly behind still accepts it, until
    // seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    // A name of its own: a client trusting several of these servers finds
    // each one's own certificate by its subject.
    std::string common = "vqx test server ";
    // The comma joins both appends into one loop body. Four serial bytes become eight hexadecimal
    // digits; 0x3f gives "3" and then "f".
    for (int i = 0; i < 4; i++) common += "0123456789abcdef"[serial[i] >> 4], common += "0123456789abcdef"[serial[i] & 15];
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(cert, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& n : options_.certificateNames) {
      if (!san.empty()) san += ",";
      san += (isIpLiteral(n) ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) addExtension(cert, NID_subject_alt_name, san);
    // Signing comes after all fields and extensions are set, because the signature covers them.
    if (X509_sign(cert, key, EVP_sha256()) == 0) die("cannot sign the certificate");
    certificatePem_ = pemOf(cert);
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to both, so the local ones can be released below.
    if (SSL_CTX_use_certificate(tls_->ctx, cert) != 1 || SSL_CTX_use_PrivateKey(tls_->ctx, key) != 1) {
      die("cannot use the certificate");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  if (!options_.unixSocket.empty()) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The limit leaves room for the terminating null that strcpy writes. The path is then
    // unlinked, because bind fails on one that exists.
    if (options_.unixSocket.size() >= sizeof addr.sun_path) die("socket path too long");
    std::strcpy(addr.sun_path, options_.unixSocket.c_str());
    ::unlink(options_.unixSocket.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind " + options_.unixSocket);
  } else {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    // Lets a fixed port be bound again while connections of an earlier server still linger.
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind 127.0.0.1");
    // With port 0 the kernel picks a free one, so the real number has to be read back for
    // origin().
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  if (::listen(listenFd_, 64) != 0) die("listen");
  // Never read once written, so a single write in stop() wakes the acceptor and every stalled
  // connection.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since the thread at once uses the listening socket, the wake descriptor and the
  // TLS context.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DownloadServer::~DownloadServer() { stop(); }

// For a Unix socket the host is only nominal; the client must be given the socket path separately.
std::string DownloadServer::origin() const {
  if (!options_.unixSocket.empty()) return "http://localhost";
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string DownloadServer::url(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return origin() + "/" + std::string(path);
}

// Replaces an earlier rule for the path. A request already being answered keeps the copy it took.
void DownloadServer::setRule(const std::string& path, Rule rule) {
  std::lock_guard lock(mu_);
  rules_[path] = std::move(rule);
}

// Paths are counted without their query. Looking up with find avoids adding an entry for a path
// never requested.
int DownloadServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

int DownloadServer::totalHits() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(requests_.size());
}

std::vector<DownloadServer::Recorded> DownloadServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// False on timeout. The counter only grows here, so after the first hang-up later calls return at
// once.
bool DownloadServer::waitForClientHangUp(std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return hangUps_ > 0; });
}

int DownloadServer::pauses() const {
  std::lock_guard lock(mu_);
  return pauses_;
}

// The count is the total since the server started, not the number paused at the moment.
bool DownloadServer::waitForPauses(int count, std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return pauses_ >= count; });
}

// The flag stays set, so later pauses are still counted but no longer block.
void DownloadServer::resume() {
  std::lock_guard lock(mu_);
  resumed_ = true;
  cv_.notify_all();
}

int DownloadServer::stalls() const {
  std::lock_guard lock(mu_);
  return stalls_;
}

bool DownloadServer::waitForStalls(int count, std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return stalls_ >= count; });
}

// Returns a copy so that serve() can use it without the lock; a path without a rule gets the
// default one.
DownloadServer::Rule DownloadServer::ruleFor(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = rules_.find(path);
  return it == rules_.end() ? Rule{} : it->second;
}

void DownloadServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Shutting down wakes threads blocked on a client but leaves closing to serve(), so no
    // descriptor number is reused under them.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  // The acceptor goes first because it adds to workers_. Joining happens without the lock, which
  // the workers need in order to finish.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  if (!options_.unixSocket.empty()) ::unlink(options_.unixSocket.c_str());
}

void DownloadServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a pending client cannot delay the stop.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Heads and bodies go out in separate writes: without this, a kept-alive
    // connection waits for the client's delayed acknowledgement each time.
    int one = 1;
    if (options_.unixSocket.empty()) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Testing the flag under the lock closes a gap: a connection arriving during stop() is either
    // listed in time to be shut down or closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(fd);
    ++accepted_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void DownloadServer::serve(int fd) {
  {
    // The inner scope destroys this, and with it the TLS state, before the descriptor is closed at
    // the end.
    Conn c(fd, tls_ ? tls_->ctx : nullptr);
    bool open = c.handshake();
    for (int served = 0; open; ++served) {
      Recorded req;
      bool got = readRequest(c, req);
      setIdle(fd, false);
      if (!got) break;
      req.serverName = c.serverName();
      std::string path = req.target.substr(0, req.target.find('?'));
      Rule rule = ruleFor(path);
      {
        // Recorded before the handler runs and before the drop checks, so tests also see requests
        // that get no answer.
        std::lock_guard lock(mu_);
        ++hits_[path];
        requests_.push_back(req);
      }
      if (options_.handler) {
        if (auto answer = options_.handler(req)) rule = std::move(*answer);
      }
      if (rule.dropAnswer) break;
      // The first request on a connection has served 0 and is answered; only one arriving on a
      // kept connection is cut.
      if (rule.dropWhenReused && served > 0) break;
      // Reuse needs an answer whose end the client can find, so rules that drop the length,
      // shorten, stall or extend the body force a close.
      bool keep = options_.keepAlive && !rule.closeAfter && !rule.omitLength && !rule.truncateAt &&
                  !rule.stallAfter && rule.extend.empty() && core::toLower(req.header("Connection").value_or("")) != "close";

      // The body: the rule's, the file's, or a short text for a missing file.
      std::string body;
      core::UniqueFd file;
      std::uint64_t size = 0;
      int status = rule.status;
      if (rule.body) {
        body = *rule.body;
        size = body.size();
      } else if (!options_.root.empty()) {
        auto f = core::openForRead(core::joinPath(options_.root, core::cleanPath(path)));
        struct stat st {};
        // Only a regular file counts; a directory falls through to the missing-file answer.
        if (f && ::fstat(f->get(), &st) == 0 && S_ISREG(st.st_mode)) {
          file = std::move(*f);
          size = static_cast<std::uint64_t>(st.st_size);
        }
      }
      // Status 0 leaves the choice to the server: 200 when there is something to send, otherwise
      // 404.
      if (status == 0) status = (rule.body || file.valid()) ? 200 : 404;
      if (!rule.body && !file.valid()) {
        body = status == 404 ? "not found\n" : "";
        size = body.size();
      }

      std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
      if (!rule.omitLength) {
        // A declared length overrides the real one: a body of 10 bytes with 20 declared announces
        // 20 and sends 10.
        head += "Content-Length: " + std::to_string(rule.declaredLength.value_or(size)) + "\r\n";
      }
      if (!rule.contentEncoding.empty()) head += "Content-Encoding: " + rule.contentEncoding + "\r\n";
      if (!rule.location.empty()) head += "Location: " + rule.location + "\r\n";
      for (const auto& [n, v] : rule.headers) head += n + ": " + v + "\r\n";
      head += keep ? "\r\n" : "Connection: close\r\n\r\n";

      // Idle from here on for closeIdleConnections(): a client that has
      // the whole response must find the connection closable.
      if (keep) setIdle(fd, true);
      bool ok = c.writeAll(head);
      // The smallest bound wins: size 1000, truncation at 400 and a stall at 600 send 400 bytes.
      // HEAD sends none, though its head still states the length.
      std::uint64_t limit = size;
      if (rule.truncateAt) limit = std::min(limit, *rule.truncateAt);
      if (rule.stallAfter) limit = std::min(limit, *rule.stallAfter);
      if (req.method == "HEAD") limit = 0;
      std::uint64_t sent = 0;
      std::vector<char> buf(65536);
      // Continues from what was already sent. With a pause at 100 and a limit of 400, the first
      // call sends bytes 0 to 99 and the second 100 to 399.
      auto sendUpTo = [&](std::uint64_t end) {
        while (ok && sent < end) {
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - sent));
          if (file.valid()) {
            ssize_t r = ::pread(file.get(), buf.data(), n, static_cast<off_t>(sent));
            if (r <= 0) return;
            n = static_cast<std::size_t>(r);
            ok = c.writeAll(std::string_view(buf.data(), n));
          } else {
            ok = c.writeAll(std::string_view(body).substr(sent, n));
          }
          sent += n;
        }
      };
      if (rule.pauseAfter && *rule.pauseAfter < limit) {
        sendUpTo(*rule.pauseAfter);
        std::unique_lock lock(mu_);
        // Counted before waiting, so that waitForPauses() can return while the connection is held.
        // stop() also ends the wait, or the join would hang.
        ++pauses_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return resumed_ || stopping_; });
      }
      sendUpTo(limit);
      if (ok && keep) continue;
      if (ok && rule.stallAfter && req.method != "HEAD") {
        {
          std::lock_guard lock(mu_);
          ++stalls_;
          cv_.notify_all();
        }
        // Holds the connection open without sending until the client's side shows activity or a
        // hang-up, or stop() signals the wake descriptor.
        pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wakeFd_, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        // A signalled wake descriptor means the server is stopping, which is not counted as a
        // hang-up.
        if (fds[1].revents == 0) {
          std::lock_guard lock(mu_);
          ++hangUps_;
          cv_.notify_all();
        }
        // Skips the orderly finish below, so a stalled answer ends without a TLS close notice.
        ok = false;
      }
      // These bytes follow the complete body and are not included in the computed Content-Length.
      if (ok && !rule.truncateAt && !rule.extend.empty() && req.method != "HEAD") ok = c.writeAll(rule.extend);
      if (ok) c.finish();
      open = false;
    }
  }
  std::lock_guard lock(mu_);
  // Unlisted before closing and under the same lock; otherwise stop() could shut down an unrelated
  // descriptor that got the same number.
  std::erase(connections_, fd);
  ::close(fd);
  cv_.notify_all();
}

// A connection becomes idle just before a reusable answer is written and stops being so once the
// next read returns. A new connection is not idle before its first answer.
void DownloadServer::setIdle(int fd, bool idle) {
  std::lock_guard lock(mu_);
  if (idle) {
    idle_.insert(fd);
  } else {
    idle_.erase(fd);
  }
}

// Counts connections, not requests, so comparing it with totalHits() shows whether the client
// reused them.
int DownloadServer::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void DownloadServer::closeIdleConnections() {
  std::unique_lock lock(mu_);
  // Works on a copy because the wait releases the lock and the connection threads then change
  // idle_.
  std::vector<int> closing(idle_.begin(), idle_.end());
  // The shutdown makes each thread's blocked read fail, whereupon serve() unlists the descriptor
  // and notifies the wait below.
  for (int fd : closing) ::shutdown(fd, SHUT_RDWR);
  // Off the list once their threads have closed them.
  cv_.wait(lock, [&] {
    return std::none_of(closing.begin(), closing.end(), [&](int fd) { return std::ranges::count(connections_, fd) > 0; });
  });
}

// The environment variable, when set, takes precedence over the directory passed in.
std::string kitDir(const std::string& buildDir) {
  const char* b = std::getenv("VQX_BUILD_DIR");
  return std::string(b ? b : buildDir) + "/catalog-kit";
}

}  // namespace vqx::testing
