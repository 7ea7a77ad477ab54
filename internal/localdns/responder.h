// The authoritative responder for the .test zone: every name whose last label
// is "test" is 127.0.0.1, every other name does not exist. It never forwards,
// caches or recurses.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/localdns/response.h"

namespace vqx::localdns {

// Answers on UDP and TCP at address ("A.B.C.D:PORT") until the context ends
// (no error) or accepting a TCP connection fails (that error). A bind failure
// of either socket is returned after closing what was already open.
Status serve(const core::Context& context, const std::string& address);

}  // namespace vqx::localdns
