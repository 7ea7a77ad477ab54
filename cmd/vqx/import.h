// service detect and service import: existing local database servers.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/error.h"

namespace vqx::cli {

// Runs service detect and service import; nullopt when the words are not
// one of them, else the command's outcome.
std::optional<Status> runImportCommand(const std::string& dataRoot, const Words& words, const OptionMap& options,
                                       bool json);

// Claims service followed by detect or import and checks the common
// mistakes before any password is asked for.
Claim validateImportInvocation(const Words& words, const OptionMap& options);

struct ImportPasswords {
  std::string source;
  std::string application;
};

// One hidden prompt: echo off on terminal while the line is read from
// lineSource (the same descriptor outside tests), the prompt and a final
// newline written to prompts. SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGTSTP
// cancel it instead of acting.
Result<std::string> readImportPassword(int terminal, int lineSource, std::FILE* prompts, const std::string& prompt);

// The passwords an import needs, read from the terminal at hidden prompts
// written to prompts, or as one JSON object from any other input. Nothing
// is read when neither is needed.
Result<ImportPasswords> readImportCredentials(int input, std::FILE* prompts, bool needSource, bool needApplication);

}  // namespace vqx::cli
