// The option parser shared by the command line, the dashboard and the MCP
// server: splits arguments into positional words and named options.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace vqx::cli {

using OptionMap = std::map<std::string, std::string>;

struct Invocation {
  std::vector<std::string> words;
  OptionMap options;
};

// Known option names; yes/no flags carry the value "yes".
bool isFlagOption(std::string_view name);
bool isValueOption(std::string_view name);

// Walks the arguments once; the first error ends the walk.
Result<Invocation> parseOptions(const std::vector<std::string>& arguments);

// A yes/no option is on exactly when its value is "yes".
bool flagOn(const OptionMap& options, const std::string& name);
// The value of an option, or "" when absent.
std::string optionValue(const OptionMap& options, const std::string& name);

}  // namespace vqx::cli
