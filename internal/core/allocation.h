// Allocation failures as error values. Work on hostile input (an archive, a
// package tree) runs inside allocationGuarded, so input that outgrows memory
// fails that one operation instead of ending the whole process.
#pragma once

#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "internal/core/error.h"

namespace vqx::core {

// Short enough to need no allocation of its own.
inline Error outOfMemory() { return Error{"out of memory", ENOMEM}; }

// A thread the system would not start, however much context is wrapped
// around it: nothing was run for the work it was to do.
inline constexpr ErrorKind kThreadRefused{"cannot start a thread"};

// A thread the system would not start, as an error value.
inline Error threadStartError(const std::system_error& e) {
  return Error{std::string("cannot start a thread: ") + e.what(), e.code().value(), &kThreadRefused};
}

// The answer to a request refused for such a reason: the client learns that
// nothing of it ran, so trying again is safe.
inline std::string notRun(std::string_view reason) {
  return "VQX did not run this request: " + std::string(reason);
}

// Runs fn, which returns a Result or Status; std::bad_alloc thrown inside it
// becomes outOfMemory(), and a thread that could not be started (the
// std::system_error of std::thread) becomes its message.
template <class F>
std::invoke_result_t<F&> allocationGuarded(F&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return std::unexpected(outOfMemory());
  } catch (const std::system_error& e) {
    return std::unexpected(threadStartError(e));
  }
}

}  // namespace vqx::core
