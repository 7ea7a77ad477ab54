// The invocation grammar: every command line that is not help, --version or
// a tool run in place of the command line is checked here before any work.
// The families' validators are asked first, in a fixed order, and the first
// that claims the invocation decides; the core rules judge the rest. Pure:
// nothing is read, written or started.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vqx/validator.h"
#include "internal/core/error.h"

namespace vqx::cli {

struct Family {
  std::string_view name;
  FamilyValidator validate;
};

// The family validators of the command table in the order the grammar asks
// them.
const std::vector<Family>& familyValidators();

// The whole grammar; an empty result means the invocation is valid.
Status validateInvocation(const Words& words, const OptionMap& options);

// The command words of an argument list (without the program name) that
// parses and passes the whole grammar: the check of the command runners.
Result<Words> checkedWords(const std::vector<std::string>& arguments);

// The grammar with the given families in place of the built-in ones.
Status validateInvocationWith(const std::vector<Family>& families, const Words& words, const OptionMap& options);

// The core rules alone, for invocations no family claims: the rule of the
// command word's family, then the options that form accepts and the ports.
Status validateCoreRules(const Words& words, const OptionMap& options);

// The core rules of the families without a validator of their own (rows of
// the command table): each judges the words of one family and fills the
// options its form accepts.
using Allowed = std::set<std::string>;
Status mcpRule(const Words& words, const OptionMap& options, Allowed& allowed);
Status runtimeToolRule(const Words& words, const OptionMap& options, Allowed& allowed);  // php and node
Status whichRule(const Words& words, const OptionMap& options, Allowed& allowed);
Status daemonRule(const Words& words, const OptionMap& options, Allowed& allowed);
Status doctorRule(const Words& words, const OptionMap& options, Allowed& allowed);
Status legacyRule(const Words& words, const OptionMap& options, Allowed& allowed);
Status catalogRule(const Words& words, const OptionMap& options, Allowed& allowed);
Status runtimeRule(const Words& words, const OptionMap& options, Allowed& allowed);
Status serviceRule(const Words& words, const OptionMap& options, Allowed& allowed);
Status startupRule(const Words& words, const OptionMap& options, Allowed& allowed);
Status composerRule(const Words& words, const OptionMap& options, Allowed& allowed);
Status listRule(const Words& words, const OptionMap& options, Allowed& allowed);  // runtimes and services
Status selfUpdateRule(const Words& words, const OptionMap& options, Allowed& allowed);

}  // namespace vqx::cli
