// The shape of a command family's invocation validator: whether the family
// claims the invocation and, when it does, the invocation's error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/vqx/arguments.h"
#include "internal/core/error.h"

namespace vqx::cli {

using Words = std::vector<std::string>;

struct Claim {
  bool claimed = false;
  Status error;  // meaningful only when claimed; empty when valid
};

inline Claim notClaimed() { return {}; }
inline Claim claim(Status error = {}) { return {true, std::move(error)}; }

using FamilyValidator = std::function<Claim(const Words& words, const OptionMap& options)>;

}  // namespace vqx::cli
