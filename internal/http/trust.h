// TLS client contexts: which certificate authorities a connection trusts.
// Used by the HTTP client only; kept apart so its OpenSSL details stay small.
#pragma once

#include <string_view>

#include "internal/core/error.h"

struct ssl_ctx_st;

namespace vqx::http {

// A client TLS context for TLS 1.2 or later with peer verification on. It
// trusts exactly the certificates of pem when pem is not empty, else the
// system's authorities: the bundle named by SSL_CERT_FILE/SSL_CERT_DIR when
// set, otherwise the first bundle found at the usual Linux locations (a
// static executable cannot rely on the build machine's OpenSSL directory).
// The caller owns the result and frees it with SSL_CTX_free.
// With systemToo, the certificates of pem are trusted beside the system's.
Result<ssl_ctx_st*> newClientTlsContext(std::string_view pem, bool systemToo = false);

}  // namespace vqx::http
