// The daemon's parts name the shared byte sink as their own.
#pragma once

#include "internal/core/byte_writer.h"

namespace vqx::control {

using core::ByteWriter;

}  // namespace vqx::control
