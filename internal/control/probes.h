// Readiness probes of the HTTP engines (MinIO, RustFS, Mailpit, Typesense,
// Meilisearch) and of Memcached. A probe succeeds only when the engine
// answers a request authenticated with the service password and, where the
// protocol allows it, proves that it is the process that was started. A
// failed probe is only "not ready yet": the start step decides what a
// failure means.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/http/client.h"
#include "internal/workspace/state.h"

namespace vqx::control {

// Bodies of this many bytes or more are refused.
inline constexpr std::size_t kProbeBodyLimit = 1 << 20;

// The one HTTP client of every probe: 2 seconds for a whole exchange, a new
// connection per request, no proxy, and no redirect followed (a redirect
// comes back as the response, and engineHTTP refuses it).
const http::Client& probeHTTPClient();

// GET http://127.0.0.1:PORT<path>, authenticated as the kind requires, with
// the probe client; returns the body. Errors: "service HTTP readiness check
// failed" for anything that keeps a 200 answer from arriving (refused
// connection, time limit, the context, a redirect, whose cause is "service
// redirect refused" and is not kept), "service did not accept authenticated
// readiness request" for another status, "invalid service readiness
// response" for a read error or a body of kProbeBodyLimit bytes or more,
// "empty service readiness response". The body is closed on every path.
Result<std::string> engineHTTP(const core::Context& ctx, int port, std::string_view path, std::string_view password,
                               std::string_view kind);

// Whether a body is the kind's ready answer; version is the service's
// registered version (Meilisearch). Each kind has its own refusal.
Status checkEngineAnswer(std::string_view kind, std::string_view body, std::string_view version);

// Memcached: authenticates over the text protocol with "vqx " and the
// password ("Memcached authentication failed" unless the answer is exactly
// "STORED"), then reads at most 256 statistics lines, which must name pid
// before "END" ("Memcached process identity differs"). Connection and read
// errors are returned as they are; the context's end closes the connection
// at once. At most 16 KiB of replies are read, and no exchange waits longer
// than 2 seconds.
Status probeMemcached(const core::Context& ctx, int port, std::string_view password, pid_t pid);

// The probe of an HTTP kind or of Memcached for a running engine; other
// kinds get "unsupported service readiness protocol".
Status probeEngineKind(const core::Context& ctx, std::string_view password, pid_t pid,
                       const workspace::Service& service);

}  // namespace vqx::control
