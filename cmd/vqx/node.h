// The node management commands and the Node.js tools run in place of the command line.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

// words: the words after node, a management word first.
Status nodeCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                   const OptionMap& options, bool json);

// Replaces the process with a Node.js tool; returns only on failure.
Status execNode(const std::string& dataRoot, const std::string& word, const Words& arguments);

}  // namespace vqx::cli
