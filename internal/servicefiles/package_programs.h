// What every engine and engine client of an installed package runs with:
// its fixed environment and the programs of its executable table.
#pragma once

#include <string>
#include <vector>

#include "internal/catalog/manifest.h"
#include "internal/core/error.h"

namespace vqx::servicefiles {

// The environment of every engine and engine client, K being the package
// directory: PATH=K/bin:/usr/bin:/bin, HOME=/nonexistent,
// LD_LIBRARY_PATH=K/lib, LC_ALL=C, LANG=C. Nothing of the daemon's own
// environment is passed on.
std::vector<std::string> packageEnv(const std::string& packageDir);

// The program of the package's executable table: a non-empty relative path
// that lexical cleaning leaves as it is and that does not begin with "..",
// joined to the package directory; else "package lacks a valid NAME
// executable".
Result<std::string> executable(const std::string& packageDir, const std::string& program,
                               const catalog::Package& package);

}  // namespace vqx::servicefiles
