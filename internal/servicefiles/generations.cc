/*
 * Builds the paths of a service below the data root and decides whether a copy of a given size
 * fits on a file system. The paths build on each other, so a change to the service directory
 * carries through to the generation, data and rollback paths. The space check gets its figures
 * through an interface whose default is a single stateless object around statfs.
 */
#include "internal/servicefiles/generations.h"

#include <cerrno>

#include "internal/core/text.h"

namespace vqx::servicefiles {

std::string serviceDir(const std::string& root, const std::string& serviceID) {
  return core::joinPath(core::joinPath(root, "services"), serviceID);
}

std::string generationDir(const std::string& root, const workspace::Service& service) {
  auto dir = serviceDir(root, service.id);
  // The first generation has no level of its own: its data is services/<id>/data.
  if (service.dataGeneration.empty()) return dir;
  return core::joinPath(core::joinPath(dir, "generations"), service.dataGeneration);
}

std::string dataDir(const std::string& root, const workspace::Service& service) {
  return core::joinPath(generationDir(root, service), "data");
}

std::string rollbackFile(const std::string& root, const std::string& serviceID) {
  return core::joinPath(serviceDir(root, serviceID), "rollback.json");
}

namespace {

class SystemFileSystems final : public FileSystemSpace {
 public:
  Result<struct statfs> query(const std::string& path) const override {
    struct statfs st {};
    int rc;
    // A signal can interrupt statfs, so EINTR means asking again; other errors end the loop.
    do {
      rc = ::statfs(path.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(core::pathError("statfs", path, errno));
    return st;
  }
};

}  // namespace

const FileSystemSpace& systemFileSystems() {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid.
  static const SystemFileSystems instance;
  return instance;
}

Status freeSpace(const std::string& path, std::int64_t needed, const FileSystemSpace& fs) {
  // This must come before the cast below, where -1 would become 2^64-1.
  if (needed < 0) return core::fail("invalid backup size");
  auto st = fs.query(path);
  if (!st) return std::unexpected(st.error());
  const std::uint64_t available = static_cast<std::uint64_t>(st->f_bavail) * static_cast<std::uint64_t>(st->f_bsize);
  const auto want = static_cast<std::uint64_t>(needed);
  // The first test keeps the subtraction from wrapping below zero. With 100 MiB available, 36 MiB
  // leaves exactly the reserve and passes; one byte more is refused.
  if (want > available || available - want < kFreeSpaceReserve) {
    return core::fail("not enough free disk space for a complete verified copy plus 64 MiB reserve; existing data is unchanged");
  }
  return {};
}

}  // namespace vqx::servicefiles
