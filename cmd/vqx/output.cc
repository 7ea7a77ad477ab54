#include "cmd/vqx/output.h"

#include <nlohmann/json.hpp>

namespace vqx::cli {

Status output(const core::Json& result, bool jsonMode, std::FILE* out) {
  if (result.is_string() && !jsonMode) {
    const auto& text = result.get_ref<const std::string&>();
    std::fwrite(text.data(), 1, text.size(), out);
    if (text.empty() || text.back() != '\n') std::fputc('\n', out);
    std::fflush(out);
    return {};
  }
  auto text = core::dumpIndented(result);
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return core::fail("write standard output: " + core::errnoText(errno), errno);
  }
  return {};
}

}  // namespace vqx::cli
