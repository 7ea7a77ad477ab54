// A failure whose message is formatted. Kept apart from error.h so that only
// the units that format their messages pay for the formatting library.
#pragma once

#include <fmt/core.h>

#include <utility>

#include "internal/core/error.h"

namespace vqx::core {

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...), 0});
}

}  // namespace vqx::core
