// Error values returned beside results. No exception crosses a package
// boundary: fallible calls return Result<T> or Status.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vqx::core {

// The identity of one kind of failure that a caller must recognise however
// much context was wrapped around it. Compared by address, never by text:
// define each as a constant in the package that raises it.
struct ErrorKind {
  std::string_view name;
};

// Error is a message plus, for errors that came from the system, the errno
// value so callers can tell "not found" apart without parsing text, and for
// the few failures callers act on, their kind. wrap and join keep both.
struct Error {
  std::string message;
  int code = 0;                      // errno of a system error, else 0
  const ErrorKind* kind = nullptr;   // set only where a caller must tell it apart

  bool is(int err) const { return code == err; }
  bool is(const ErrorKind& k) const { return kind == &k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected(Error{std::move(message), code});
}

// The system's text for errno, lower-cased in its first letter so it reads
// like the rest of our messages ("no such file or directory").
std::string errnoText(int err);

// "op path: reason" for a failed system call on a path.
Error pathError(std::string_view op, std::string_view path, int err);
// "context: reason" for a failed system call.
Error sysError(std::string_view context, int err);

// Wrapping keeps the cause's errno so callers can still test it.
Error wrap(std::string_view context, const Error& cause);
// Two failures reported together, one per line (an undo step that also failed).
Error join(const Error& first, const Error& second);

inline Status ok() { return {}; }

}  // namespace vqx::core

namespace vqx {
using core::Error;
using core::Result;
using core::Status;
}  // namespace vqx
