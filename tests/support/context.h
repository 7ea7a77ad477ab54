// A context that is never cancelled, for tests that pass one by reference.
#pragma once

#include "internal/core/context.h"

namespace vqx::testing {

const core::Context& background();

}  // namespace vqx::testing
