// Where a service's data lives: its service directory, which is also its
// first generation, and later generations under generations/, each holding
// data/, credentials.json, service.log, owned-process.json, the engine's
// configuration files and, for MySQL and MariaDB, their private temporary
// directory tmp/ (made at start; nothing copies it). Also the free-space
// check made before a copy.
#pragma once

#include <sys/statfs.h>

#include <cstdint>
#include <string>

#include "internal/core/error.h"
#include "internal/workspace/state.h"

namespace vqx::servicefiles {

// Pure path arithmetic below the data root; nothing is touched on disk.
// services/<id>
std::string serviceDir(const std::string& root, const std::string& serviceID);
// The service directory when dataGeneration is empty, else
// services/<id>/generations/<dataGeneration>.
std::string generationDir(const std::string& root, const workspace::Service& service);
// The generation directory joined with "data".
std::string dataDir(const std::string& root, const workspace::Service& service);
// rollback.json lives in the service directory whatever the generation.
std::string rollbackFile(const std::string& root, const std::string& serviceID);

// The one question freeSpace asks of the system, behind an interface so
// that a test can give the answer.
class FileSystemSpace {
 public:
  virtual ~FileSystemSpace() = default;
  // statfs(2) of the file system holding path; its error names the path.
  virtual Result<struct statfs> query(const std::string& path) const = 0;
};

const FileSystemSpace& systemFileSystems();

inline constexpr std::uint64_t kFreeSpaceReserve = 64ull << 20;

// Passes when the file system holding path has room for needed bytes with at
// least 64 MiB to spare (blocks available to unprivileged users times the
// block size). A negative size is "invalid backup size" before anything is
// asked; too little room is "not enough free disk space for a complete
// verified copy plus 64 MiB reserve; existing data is unchanged".
Status freeSpace(const std::string& path, std::int64_t needed, const FileSystemSpace& fs = systemFileSystems());

}  // namespace vqx::servicefiles
