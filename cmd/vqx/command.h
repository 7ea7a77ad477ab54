// What the dispatcher hands a command handler once the invocation passed the
// grammar and the data root is prepared.
#pragma once

#include <string>
#include <vector>

#include "cmd/vqx/arguments.h"

namespace vqx::cli {

struct CommandInput {
  std::string dataRoot;
  std::vector<std::string> words;  // positional words, the command word first
  OptionMap options;
  bool json = false;     // --json
  bool preview = false;  // --preview
};

}  // namespace vqx::cli
