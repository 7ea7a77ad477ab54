#pragma once

#include <string>

#include "internal/core/error.h"

namespace vqx::testing {

// A result's error text, or "" on success, so one expectation states both
// the outcome and the message.
inline std::string message(const core::Status& s) { return s ? "" : s.error().message; }
template <class T>
std::string message(const core::Result<T>& r) {
  return r ? "" : r.error().message;
}

// The same with "ok" for success, for tables whose rows name the outcome.
inline std::string outcome(const core::Status& s) { return s ? "ok" : s.error().message; }
template <class T>
std::string outcome(const core::Result<T>& r) {
  return r ? "ok" : r.error().message;
}

}  // namespace vqx::testing
