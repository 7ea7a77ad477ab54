// The help page.
#pragma once

#include <cstdio>
#include <string>

namespace vqx::cli {

// The help page: the command forms of the command table's families in the
// page's order, then the closing notes.
std::string helpPage();

// Writes the help page, plus the development-build line unless the build is
// production-qualified.
void writeHelp(std::FILE* out);

}  // namespace vqx::cli
