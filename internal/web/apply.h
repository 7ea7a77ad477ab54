// What the guarded apply step takes and gives: the change of the next state,
// the preparation outside it with its undo, and the outcome.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/web/site.h"

namespace vqx::web {

// The outcome of an apply (and of a reload): the committed state (empty
// before the commit), whether the router confirmed it, the user's message
// and the warnings of retiring old workers. JSON keys: state, applied,
// message, warnings (left out when empty).
struct ApplyResult {
  State state;
  bool applied = false;
  std::string message;
  std::vector<std::string> warnings;
};
core::Json toJson(const ApplyResult& result);

// An apply's result with its failure; the result is filled as far as the
// step got.
struct Applied {
  ApplyResult result;
  Status status;
};

// A change of the next state (a copy of the committed one with a new
// revision already set).
using Change = std::function<Status(State& next)>;
// Reverts a preparation; runs when an apply ends without its commit.
using Undo = std::function<Status()>;
// Prepares outside state under the web lock before the change. It may set
// the undo even when it fails; that undo then runs before the error is
// returned.
using Preparation = std::function<Status(Undo& undo)>;

}  // namespace vqx::web
