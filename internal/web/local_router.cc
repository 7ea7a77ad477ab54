/*
 * Builds HTTP clients that reach a site through the local router and starts router children tied
 * to this process. Both public transport functions end in routerTransport, which loads the site's
 * authority file, keeps just its certificates and fixes the connection target. The proxy variant
 * differs by first looking for the site's share socket.
 */
#include "internal/web/local_router.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>

#include "internal/core/files.h"
#include "internal/http/pool.h"
#include "internal/web/caddyfile.h"

namespace vqx::web {

namespace {

// The certificates among the PEM blocks of text, written again as PEM.
std::string certificatesOf(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return "";
  for (;;) {
    X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    PEM_write_bio_X509(out.get(), cert);
    X509_free(cert);
  }
  // The loop ends on a failed read, which leaves an entry in OpenSSL's per-thread error queue; a
  // later OpenSSL call on this thread could be blamed for it.
  ERR_clear_error();
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // The data pointer belongs to the BIO, so the bytes are copied before out is freed.
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : "";
}

Result<http::Client> routerTransport(const std::string& dataRoot, const State& state, const Site& site,
                                     const std::string& unixSocket) {
  std::string authority =
      site.tls == "local" ? dataRoot + "/web/storage/pki/authorities/local/root.crt" : state.acmeRoot;
  std::string roots;
  if (!authority.empty()) {
    if (!ownedPath(authority, false, false)) return core::fail("the site's trusted certificate authority is unavailable");
    auto text = core::readFileNoFollow(authority, kMaxAuthorityFile);
    if (text) roots = certificatesOf(*text);
    // An unreadable file, an oversized one and one without a certificate all leave roots empty and
    // meet here.
    if (roots.empty()) return core::fail("the site's certificate authority could not be verified");
  }
  http::Options options;
  options.trustRoots = roots;
  options.systemRootsToo = true;
  if (!unixSocket.empty()) {
    options.unixSocket = unixSocket;
  } else {
    options.connectAddress = "127.0.0.1";
    options.connectPort = site.tls == "off" ? 80 : 443;
  }
  options.serverName = site.domain;
  options.connectTimeout = std::chrono::seconds(10);
  options.keepAlive = std::chrono::seconds(30);
  options.headerTimeout = std::chrono::seconds(60);
  options.maxHeaderSize = 1 << 20;
  options.maxRedirects = 0;
  options.pool = std::make_shared<http::ConnectionPool>();
  return http::Client(std::move(options));
}

}  // namespace

Result<http::Client> shareOriginTransport(const std::string& dataRoot, const State& state, const Site& site) {
  return routerTransport(dataRoot, state, site, "");
}

Result<http::Client> shareProxyTransport(const std::string& dataRoot, const State& state, const Site& site) {
  std::string socket = shareSocket(dataRoot, site);
  // A router still running a configuration staged before it had share
  // listeners is reached as before, on its public port.
  auto st = core::lstatPath(socket);
  // lstat does not follow links, so a symbolic link to a socket is refused too. The emptied path
  // makes routerTransport choose 127.0.0.1.
  if (!st || !S_ISSOCK(st->st_mode)) socket.clear();
  return routerTransport(dataRoot, state, site, socket);
}

Result<core::Child> startHealthRouter(core::SpawnOptions command) {
  // These assignments come last, so they win over whatever the caller set.
  command.newSession = false;
  command.newProcessGroup = false;
  command.parentDeathSignal = SIGTERM;
  return core::systemProcesses().start(std::move(command));
}

}  // namespace vqx::web
