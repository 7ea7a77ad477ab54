// The environments and argument lists of the tools run in place of the
// command line. Plain functions of the caller's environment ("NAME=value"
// entries in their order) and arguments; nothing here looks at the disk.
//
// Every tool loses the caller's LD_ variables. PHP keeps PATH as it is;
// Composer, debug, coverage, Bun and Node.js put their package's programs
// (and Bun's and Node.js's private user programs) first. A PATH never ends
// with an empty element: without a caller PATH, or with an empty one, the
// value is the tool's own directories alone, so the working directory is
// never searched by accident.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace vqx::runtimes {

using Environment = std::vector<std::string>;

// The php passthrough: the caller's entries in order without those
// beginning with "LD_", then LD_LIBRARY_PATH=<package>/lib.
Environment phpEnvironment(const std::string& packageDirectory, const Environment& caller);

// The PHP tool environment of Composer, debug, coverage and tinker: the
// caller's entries without those beginning with "LD_" or "PATH=", then
// LD_LIBRARY_PATH=<package>/lib and PATH=<package>/bin[:caller's PATH].
Environment composerEnvironment(const std::string& packageDirectory, const Environment& caller);

// The Bun variables that point into the private user directory; a caller's
// value never reaches Bun.
inline constexpr std::string_view kManagedBunVariables[] = {
    "BUN_INSTALL",           "BUN_INSTALL_BIN",
    "BUN_INSTALL_GLOBAL_DIR", "BUN_INSTALL_CACHE_DIR",
    "BUN_RUNTIME_TRANSPILER_CACHE_PATH", "BUN_DISABLE_UPGRADE_CHECK",
    "BUN_OPTIONS",
};

// <dataRoot>/bun-user/<line> and <dataRoot>/node-user/<line>.
std::string bunUserDirectory(const std::string& dataRoot, const std::string& line);
std::string nodeUserDirectory(const std::string& dataRoot, const std::string& line);

// Bun's environment: caller entries named PATH are folded into the new PATH
// (package bin, private bin, then theirs), names of three or more characters
// beginning "LD_" and the managed Bun variables dropped, the rest kept in
// place; then PATH and the seven Bun entries appended. No LD_LIBRARY_PATH.
Environment bunEnvironment(const std::string& dataRoot, const std::string& packageDirectory,
                           const std::string& line, const Environment& caller);

// Node.js's environment: entries beginning "PATH=" folded into the new PATH,
// "LD_" entries dropped, "NPM_CONFIG_PREFIX=" in any letter case and
// "COREPACK_HOME=" as written dropped; then PATH, LD_LIBRARY_PATH,
// NPM_CONFIG_PREFIX and COREPACK_HOME appended.
Environment nodeEnvironment(const std::string& dataRoot, const std::string& packageDirectory,
                            const std::string& line, const Environment& caller);

// Bun's own upgrade is refused with this, wherever Bun would read it as the
// subcommand.
inline constexpr std::string_view kBunUpgradeRefusal =
    "Bun is managed by VQX; use vqx update or vqx bun setup stable for a signed update";

// The arguments Bun gets for the tool ("bun" or "bunx"): bunx becomes "x" and
// its arguments unchecked; bun's arguments unchanged once no "upgrade" stands
// where Bun would take it as its subcommand.
Result<std::vector<std::string>> bunPassthroughArguments(std::string_view tool, const std::vector<std::string>& args);

// Corepack's enable and disable write their shims into the private user
// programs directory: "--install-directory <bin>" is appended, and a user's
// own --install-directory refused. Other Corepack words and other tools pass
// unchanged.
Result<std::vector<std::string>> nodeToolArguments(std::string_view tool, const std::vector<std::string>& args,
                                                   const std::string& privateBin);

// debug and coverage: the PHP arguments with the mode's Xdebug settings
// appended (each after "-d"), and the environment without XDEBUG_MODE and
// XDEBUG_CONFIG, the mode's XDEBUG_MODE last. "coverage" selects coverage,
// any other word debugging.
std::pair<std::vector<std::string>, Environment> debugInvocation(std::string_view mode,
                                                                 std::vector<std::string> phpArguments,
                                                                 const Environment& environment);

}  // namespace vqx::runtimes
