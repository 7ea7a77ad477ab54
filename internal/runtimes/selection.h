// The runtime a command uses in a project: an explicit selector (Bun and
// Node.js only), else the nearest project pin file found walking up from
// the working directory, else the workspace default of the kind. Also the
// pin files themselves: written by isolate, removed by unisolate.
//
// Pin files are .php-version, .bun-version and .node-version: regular files
// (never followed through a symbolic link) of at most 128 bytes whose text,
// trimmed of white space, is a selector. Selection reads pins and the state
// without locks; isolate replaces a pin atomically.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/runtimes/registration.h"

namespace vqx::catalog {
struct Client;
}

namespace vqx::runtimes {

inline constexpr std::size_t kMaxPinBytes = 128;

// "." + kind + "-version".
std::string pinFileName(std::string_view kind);

// The text without leading and trailing white space, Unicode's included
// (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000 beside the ASCII ones).
std::string trimWhiteSpace(std::string_view text);

// The text of the pin file name in the directory: nullopt when there is no
// such entry. An entry that is not a regular file or is larger than 128
// bytes gives invalidMessage; any other failure to look is returned as it is.
Result<std::optional<std::string>> readPin(const std::string& directory, const std::string& name,
                                           const std::string& invalidMessage);
// readPin in the directory and each of its parents up to the root: the text
// of the nearest pin, nullopt when there is none.
Result<std::optional<std::string>> nearestPin(const std::string& directory, const std::string& name,
                                              const std::string& invalidMessage);

// The process's working directory: PWD when it names the current directory
// (the same device and inode), else the physical path.
Result<std::string> workingDirectory();

// The registration or historical package that a pin (or an explicit
// selector) names: a registration by version, line or id; else, for an
// exact version (for PHP also with an alpha, beta or RC suffix) that no
// registration names, the one verified installed package of that version.
Result<Registration> projectRuntimeSelection(const std::string& dataRoot, const std::string& kind,
                                             const std::string& text, const catalog::Client& client);

// The selection of the kind for a directory. An explicit selector (Bun and
// Node.js only; empty: none) decides alone; else the nearest pin from the
// directory up to the root; else the kind's default.
Result<Registration> selectIn(const std::string& directory, const std::string& dataRoot, const std::string& kind,
                              const std::string& selector, const catalog::Client& client);

// The selections for the working directory.
Result<Registration> selectedWithClient(const std::string& dataRoot, const catalog::Client& client);
Result<Registration> selected(const std::string& dataRoot);
Result<Registration> selectedBunWithClient(const std::string& dataRoot, const std::string& selector,
                                           const catalog::Client& client);
Result<Registration> selectedNodeWithClient(const std::string& dataRoot, const std::string& selector,
                                            const catalog::Client& client);
Result<Registration> selectedNode(const std::string& dataRoot, const std::string& selector);

// Writes the kind's pin in the directory (mode 0644, atomically): PHP the
// selector as typed once a registration matches it, Bun and Node.js the
// compatibility line of the registration it names once its package
// verifies. Returns the confirmation line. Nothing is written on failure.
Result<std::string> isolateIn(const std::string& directory, const std::string& dataRoot, const std::string& kind,
                              const std::string& selector, const catalog::Client& client);
// The same in the working directory.
Result<std::string> isolate(const std::string& dataRoot, const std::string& kind, const std::string& selector,
                            const catalog::Client& client);

// Removes the kind's pin from the directory; silent when there is none. A
// pin that is not a regular file is refused and left in place.
Status unisolateIn(const std::string& directory, const std::string& kind);
// The same in the working directory.
Status unisolate(const std::string& kind);

}  // namespace vqx::runtimes
