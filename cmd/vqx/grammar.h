// The invocation grammar: every command line that is not help, --version or
// a tool run in place of the command line is checked here before any work.
// The families' validators are asked first, in a fixed order, and the first
// that claims the invocation decides; the core rules judge the rest. Pure:
// nothing is read, written or started.
#pragma once

#include <string_view>
#include <vector>

#include "cmd/vqx/validator.h"
#include "internal/core/error.h"

namespace vqx::cli {

struct Family {
  std::string_view name;
  FamilyValidator validate;
};

// The fourteen family validators in the order the grammar asks them.
const std::vector<Family>& familyValidators();

// The whole grammar; an empty result means the invocation is valid.
Status validateInvocation(const Words& words, const OptionMap& options);

// The grammar with the given families in place of the built-in ones.
Status validateInvocationWith(const std::vector<Family>& families, const Words& words, const OptionMap& options);

// The core rules alone, for invocations no family claims.
Status validateCoreRules(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
