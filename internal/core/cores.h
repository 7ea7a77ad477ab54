// How many processors work may be spread over right now.
#pragma once

namespace vqx::core {

// The processors this process may run on (its affinity, not every processor
// of the machine), less its share of the threads already waiting to run
// anywhere; at least 1. Read afresh on every call.
unsigned idleCores();

}  // namespace vqx::core
