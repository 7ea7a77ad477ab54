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

}  // namespace vqx::control
