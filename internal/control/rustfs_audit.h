// The audited scan of a RustFS data tree. RustFS keeps each object's
// metadata file xl.meta hard-linked to a backup copy
// <dir>/<lowercase uuid>/xl.meta.bkp; the plain scan refuses hard links, so
// a RustFS snapshot records the identity of every entry instead, accepts
// links only in that pair layout, and checks each file again around its
// copy and the whole tree after it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/control/snapshots.h"
#include "internal/core/error.h"

namespace vqx::control {

// Compared as a whole.
struct RustFSIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNanos = 0;
  std::uint32_t mode = 0;

  bool operator==(const RustFSIdentity&) const = default;
};

// An owned directory or regular file with at least one link; anything else
// is "RustFS snapshot requires owned regular files and directories without
// symlinks or external data".
Result<RustFSIdentity> rustFSIdentity(const struct stat& st);

// True only for exactly <dir>/xl.meta and <dir>/<uuid>/xl.meta.bkp, the
// uuid 36 characters with hyphens at 8, 13, 18 and 23 and 32 lowercase
// hexadecimal digits otherwise.
bool rustFSMetadataPair(const std::vector<std::string>& paths);

// The identity of every entry of one scan by relative path, the root under ".".
class RustFSAudit {
 public:
  std::map<std::string, RustFSIdentity> entries;

  // The file's identity must be the recorded one: "RustFS data identity
  // changed during its cold snapshot; no usable backup was published".
  Status match(const std::string& path, const struct stat& st) const;
  // Scans dataDir again; every entry must be there with its identity
  // ("RustFS data inventory changed during its cold snapshot", "RustFS data
  // identity changed during its cold snapshot"); the scan's errors pass on.
  Status revalidate(const std::string& dataDir) const;
};

struct RustFSScan {
  ScannedData data;
  RustFSAudit audit;
};

// scanData's RustFS counterpart with messages of its own ("RustFS database
// root is not a directory", "RustFS snapshot inventory exceeds its limit",
// "invalid RustFS data file size"); every group of hard links must be one
// metadata pair ("RustFS contains an unqualified hardlink layout; original
// data was left untouched") whose link count is the group's size and whose
// identities agree ("RustFS metadata has a link outside its data directory
// or changed during inspection").
Result<RustFSScan> scanRustFSData(const std::string& dataDir);

}  // namespace vqx::control
