#include "cmd/vqx/help.h"

#include "vqx/build_info.h"

namespace vqx::cli {

namespace {
constexpr const char kHelp[] = R"(VQX for Linux

  vqx --version        Print the version
)";
}

void writeHelp(std::FILE* out) {
  std::fputs(kHelp, out);
  if (!build::productionQualified()) {
    std::fputs("This is a development build, not a qualified production release.\n", out);
  }
}

}  // namespace vqx::cli
