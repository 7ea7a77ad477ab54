/*
 * Builds the command-line help as one string and writes it to a stream. The outer pass goes
 * through the places in numeric order and picks the matching lines from the whole command table,
 * so a line's place decides its section and the table order decides its position within it.
 */
#include "cmd/vqx/help.h"

#include <string>

#include "cmd/vqx/command_table.h"
#include "vqx/build_info.h"

namespace vqx::cli {

namespace {

// Descriptions start at this column; a wider form has its description on the
// next line.
constexpr std::size_t kDescriptionColumn = 52;

constexpr const char kClosing[] = R"(
--json gives scriptable output; --preview lists and installs PHP prereleases.
Service kinds: mysql, mariadb, postgresql, redis, valkey, mongodb, memcached,
meilisearch, typesense, mailpit, minio, rustfs.
Data defaults to ~/.local/share/vqx-server; VQX_HOME can select another private root.
Services bind to loopback and run as the unprivileged account.
)";

void appendLine(std::string& page, const HelpLine& line) {
  std::string head = "  vqx ";
  head += line.form;
  // The lead takes six characters, so a form of 44 still fits: 6 + 44 + 2 = 52, with two spaces
  // before the description. A form of 45 moves the description to the next line.
  if (head.size() + 2 <= kDescriptionColumn) {
    head.resize(kDescriptionColumn, ' ');
  } else {
    head += '\n';
    head.append(kDescriptionColumn, ' ');
  }
  page += head;
  page += line.description;
  page += '\n';
  for (auto more : line.more) {
    page += "      ";
    page += more;
    page += '\n';
  }
}

}  // namespace

std::string helpPage() {
  std::string page = "VQX for Linux\n\n";
  for (int place = 0; place <= static_cast<int>(HelpPlace::tasks); place++) {
    for (const auto& family : commandTable()) {
      for (const auto& line : family.help) {
        if (static_cast<int>(line.place) == place) appendLine(page, line);
      }
    }
  }
  // The raw string begins with a newline, which leaves a blank line above the notes.
  page += kClosing;
  return page;
}

void writeHelp(std::FILE* out) {
  const std::string page = helpPage();
  std::fwrite(page.data(), 1, page.size(), out);
  if (!build::productionQualified()) {
    std::fputs("This is a development build, not a qualified production release.\n", out);
  }
}

}  // namespace vqx::cli
