/*
 * Decides whether a MySQL data directory can be copied as plain files. One check looks through the
 * scanned file names for signs of state kept elsewhere; the other decodes a single reported
 * tablespace name and follows it to a file on disk. The first refusal ends either check.
 */
#include "internal/control/mysql_layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/control/data_files.h"
#include "internal/control/snapshots.h"
#include "internal/core/files.h"
#include "internal/core/text.h"

namespace vqx::control {
namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Empty input decodes to an empty name and succeeds, so the caller tests for that itself; "4142"
// gives "AB".
bool decodeHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = core::hexDigit(hex[i]), lo = core::hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

Result<std::string> resolve(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::unexpected(core::pathError("realpath", path, errno));
  return std::string(buffer);
}

}  // namespace

Status mysqlPhysicalLayout(const std::string& dataDir) {
  auto scanned = scanData(dataDir);
  if (!scanned) return std::unexpected(scanned.error());
  for (const auto& row : scanned->files) {
    auto path = core::toLower(row.path);
    if (core::baseName(path) == "mysqld-auto.cnf" || endsWith(path, ".isl") || endsWith(path, ".mrg"))
      return core::fail(
          "MySQL has persisted settings or external tablespace references that need a separately qualified "
          "backup; use MySQL's logical backup tools");
  }
  return {};
}

Status mysqlDataPath(const std::string& dataDir, std::string_view hexName) {
  std::string name;
  // The explicit length 3 keeps the leading NUL in the set. A NUL inside the name would cut the
  // path short at c_str() in resolve.
  if (!decodeHex(hexName, name) || name.empty() || name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
      name.front() == '/')
    return core::fail(
        "MySQL uses external or absolute tablespace paths; use MySQL's logical backup tools before migrating this "
        "layout");
  auto clean = core::cleanPath(name);
  // The slash in "../" matters: a name like "..a" stays inside and passes.
  if (clean == "." || clean == ".." || clean.starts_with("../"))
    return core::fail("MySQL tablespace is outside its managed data directory");
  auto root = resolve(dataDir);
  if (!root) return std::unexpected(root.error());
  // Built on the resolved root, so dataDir may itself be a link: with /data linked to /mnt/d,
  // "db/t.ibd" must resolve to /mnt/d/db/t.ibd. A link below the root gives another path and is
  // refused.
  auto expected = core::joinPath(*root, clean);
  auto file = resolve(core::joinPath(dataDir, clean));
  if (!file || *file != expected)
    return core::fail("MySQL tablespace is linked or unavailable; the original data was left untouched");
  auto st = core::lstatPath(*file);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return core::fail("MySQL tablespace is not a regular data file");
  return dataFileInfo(*st);
}

}  // namespace vqx::control
