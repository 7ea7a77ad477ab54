// The physical layout a plain copy of a MySQL or MariaDB data directory
// captures completely: no persisted server settings, no linked or external
// tablespace, every tablespace an owned file inside the data directory.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vqx::control {

// Scans dataDir (its errors are returned) and refuses an entry named
// mysqld-auto.cnf or ending in .isl or .mrg, in any letter case ("MySQL has
// persisted settings or external tablespace references that need a
// separately qualified backup; use MySQL's logical backup tools").
Status mysqlPhysicalLayout(const std::string& dataDir);

// One tablespace name as the server reported it, in hexadecimal: it must
// decode to a relative path inside dataDir that is itself, with no link on
// the way, an owned singly linked regular file.
Status mysqlDataPath(const std::string& dataDir, std::string_view hexName);

inline constexpr std::size_t kMySQLAuditLineStart = 4096;
inline constexpr std::size_t kMySQLAuditLineLimit = 16 << 10;

// Reads the audit client's output from fd to its one result: success at
// "VQX_FILE_AUDIT_COMPLETE" after at least one tablespace name ("MySQL
// returned no auditable tablespaces" without one); a "VQX_UNSUPPORTED_ENGINE:"
// line refuses the engine; every other line is a tablespace name checked by
// mysqlDataPath, at most 200,000 of them ("MySQL tablespace inventory
// exceeds its limit"). Output that ends or fails before the completion
// line, or a line over 16 KiB: "MySQL could not lock and audit its
// tablespaces; the service was left in its previous state".
Status readMySQLAudit(int fd, const std::string& dataDir);

}  // namespace vqx::control
