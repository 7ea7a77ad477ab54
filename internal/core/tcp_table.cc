/*
 * Reads a kernel TCP table byte by byte into a reused line buffer and hands each non-empty line,
 * split at blanks, to a callback that may stop the reading.
 */
#include "internal/core/tcp_table.h"

#include <cerrno>

namespace vqx::core {
namespace {

constexpr std::size_t kMaxTableLine = 64 << 10;

}  // namespace

std::vector<std::string> tableFields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

Status readTCPTable(std::FILE* f, const std::string& path,
                    const std::function<bool(const std::vector<std::string>&)>& each) {
  std::string line;
  int c;
  for (;;) {
    line.clear();
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
      if (line.size() >= kMaxTableLine) return core::fail("read " + path + ": line too long");
      line += static_cast<char>(c);
    }
    // fgetc returns EOF for a failed read as well as for the end of the file; ferror tells them
    // apart.
    if (c == EOF && std::ferror(f)) return std::unexpected(core::pathError("read", path, errno));
    // A last line without a newline is still handed over, since the end of input is tested after
    // this.
    if (!line.empty() && !each(tableFields(line))) return {};
    if (c == EOF) return {};
  }
}

}  // namespace vqx::core
