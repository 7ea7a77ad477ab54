// The node management commands and the Node.js tools run in place of the command line.
#pragma once

#include <string>

#include "cmd/vqx/command.h"
#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

// node and a management word, with the dispatcher's catalog client.
Status nodeCommand(const core::Context& context, const CommandInput& input);

// Replaces the process with a Node.js tool; returns only on failure.
Status execNode(const std::string& dataRoot, const std::string& word, const Words& arguments);

}  // namespace vqx::cli
