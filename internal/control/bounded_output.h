// The daemon's parts name the shared bounded collector as their own.
#pragma once

#include "internal/control/byte_writer.h"
#include "internal/core/bounded_output.h"

namespace vqx::control {

using core::BoundedOutput;

}  // namespace vqx::control
