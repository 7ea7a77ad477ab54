#include "cmd/vqx/dispatcher.h"

#include <cstdio>

#include "cmd/vqx/arguments.h"
#include "cmd/vqx/help.h"
#include "vqx/build_info.h"

namespace vqx::cli {

int mainEntry(const std::vector<std::string>& args) {
  auto result = run(args);
  if (!result) {
    std::fprintf(stderr, "vqx: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}

Status run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    if (args.size() > 1) return core::fail("help does not accept additional arguments");
    writeHelp(stdout);
    return {};
  }
  if (args[0] == "--version") {
    if (args.size() > 1) return core::fail("--version does not accept additional arguments");
    std::printf("VQX %s %s %s\n", build::kVersion, build::kPlatform, build::kArchitecture);
    return {};
  }
  auto inv = parseOptions(args);
  if (!inv) return std::unexpected(inv.error());
  if (inv->words.empty()) return core::fail("missing command");
  return core::fail("unknown command; run vqx --help");
}

}  // namespace vqx::cli
