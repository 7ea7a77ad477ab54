// What the dispatcher hands a command handler once the invocation passed the
// grammar and the data root is prepared.
#pragma once

#include <string>
#include <vector>

#include "cmd/vqx/arguments.h"

namespace vqx::catalog {
struct Client;
}

namespace vqx::cli {

struct CommandInput {
  std::string dataRoot;
  std::vector<std::string> words;  // positional words, the command word first
  OptionMap options;
  bool json = false;     // --json
  bool preview = false;  // --preview
  // The dispatcher's catalog client for the build's download origin; lives
  // as long as the invocation.
  const catalog::Client* catalog = nullptr;
};

}  // namespace vqx::cli
