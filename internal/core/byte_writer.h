// A destination of bytes: the service log, a redacting filter in front of
// it, an in-memory collector. Engine output copiers write through it.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/core/error.h"

namespace vqx::core {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes the bytes; returns how many were accepted, or the error.
  virtual Result<std::size_t> write(std::string_view bytes) = 0;
};

}  // namespace vqx::core
