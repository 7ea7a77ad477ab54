// The help page.
#pragma once

#include <cstdio>

namespace vqx::cli {

// Writes the help page, plus the development-build line unless the build is
// production-qualified.
void writeHelp(std::FILE* out);

}  // namespace vqx::cli
