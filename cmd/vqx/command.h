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

  // The positional word at i, empty past the end: the grammar has checked
  // the word counts, and a command reached some other way must not index
  // past them.
  const std::string& word(std::size_t i) const {
    static const std::string empty;
    return i < words.size() ? words[i] : empty;
  }
};

}  // namespace vqx::cli
