// The authoritative responder for the .test zone: every name whose last label
// is "test" is 127.0.0.1, every other name does not exist. It never forwards,
// caches or recurses.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::localdns {

// The reply to one DNS message, or an empty string when nothing is to be
// sent. Keeps no state; safe to call from many threads at once.
std::string Response(std::string_view request);

// Answers on UDP and TCP at address ("A.B.C.D:PORT") until the context ends
// (no error) or accepting a TCP connection fails (that error). A bind failure
// of either socket is returned after closing what was already open.
Status serve(const core::Context& context, const std::string& address);

}  // namespace vqx::localdns
