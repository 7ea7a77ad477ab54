/*
 * Builds the TLS client context that holds the certificate authorities a server's chain is checked
 * against. The roots come from the caller's PEM text, the system's store or both, and are added to
 * the context's own store. A failure on the caller's PEM frees the context and is returned as an
 * error, while finding no system roots is not reported.
 */
#include "internal/http/trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace vqx::http {
namespace {

// Where Linux distributions keep their authority bundles.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS 7
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",  // Alpine
};
constexpr const char* kDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

std::string openSslError() {
  // Takes the oldest queued error, then empties the thread's queue so leftovers cannot be blamed
  // on a later call.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Status addPem(SSL_CTX* ctx, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 BIO_free);
  if (!bio) return core::fail("cannot read trust roots: " + openSslError());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    int rc = X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so ours is dropped whether or not the add succeeded.
    X509_free(cert);
    if (rc != 1) return core::fail("cannot use trust roots: " + openSslError());
    ++added;
  }
  // The loop ends on the first failure; anything but a clean end of input
  // means the bundle holds damaged text.
  unsigned long last = ERR_peek_last_error();
  // After two good certificates the third read finds no start line, which is a normal end; a
  // damaged second one leaves a different error, so the whole text is refused although one was
  // added.
  bool cleanEnd = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (added == 0) return core::fail("trust roots contain no PEM certificate");
  if (last != 0 && !cleanEnd) return core::fail("trust roots contain an unreadable certificate");
  return core::ok();
}

void addSystemRoots(SSL_CTX* ctx) {
  // Either variable being set replaces the search below entirely.
  if (std::getenv(X509_get_default_cert_file_env()) != nullptr ||
      std::getenv(X509_get_default_cert_dir_env()) != nullptr) {
    SSL_CTX_set_default_verify_paths(ctx);
    ERR_clear_error();
    return;
  }
  for (const char* file : kBundles) {
    if (::access(file, R_OK) == 0 && SSL_CTX_load_verify_locations(ctx, file, nullptr) == 1) {
      ERR_clear_error();
      return;
    }
  }
  // Reached only when no bundle loaded; unlike bundles, every accessible directory is added.
  for (const char* dir : kDirectories) {
    if (::access(dir, R_OK | X_OK) == 0) SSL_CTX_load_verify_locations(ctx, nullptr, dir);
  }
  ERR_clear_error();
}

}  // namespace

Result<ssl_ctx_st*> newClientTlsContext(std::string_view pem, bool systemToo) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return core::fail("cannot set up TLS: " + openSslError());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Empty PEM means system roots even when systemToo is false.
  if (pem.empty() || systemToo) addSystemRoots(ctx);
  if (pem.empty()) return ctx;
  if (auto st = addPem(ctx, pem); !st) {
    SSL_CTX_free(ctx);
    return std::unexpected(st.error());
  }
  return ctx;
}

}  // namespace vqx::http
