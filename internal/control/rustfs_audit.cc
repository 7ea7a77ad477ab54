/*
 * Reduces each entry that walkData visits to an identity taken from its stat, collecting inventory
 * rows and hard-link groups on the way. Link groups are judged only after the walk, when all their
 * paths are known. The resulting audit is the reference for later checks: match compares one stat
 * with it, and revalidate repeats the entire scan and compares the two maps.
 */
#include "internal/control/rustfs_audit.h"

#include <unistd.h>

#include <utility>

#include "internal/core/text.h"

namespace vqx::control {
namespace {

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool lowercaseUUID(std::string_view name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? name[i] != '-' : !lowerHex(name[i])) return false;
  }
  return true;
}

const char kChanged[] = "RustFS data identity changed during its cold snapshot; no usable backup was published";

}  // namespace

Result<RustFSIdentity> rustFSIdentity(const struct stat& st) {
  // fstat reports a link count of zero for a file that was removed while still open.
  if (st.st_uid != ::geteuid() || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) || st.st_nlink == 0)
    return core::fail("RustFS snapshot requires owned regular files and directories without symlinks or external data");
  // The mode holds type and permission bits, so a chmod alone changes the identity. A time of 2 s
  // and 5 ns becomes 2000000005.
  return RustFSIdentity{
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .links = static_cast<std::uint64_t>(st.st_nlink),
      .size = static_cast<std::int64_t>(st.st_size),
      .mtimeNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .mode = static_cast<std::uint32_t>(st.st_mode),
  };
}

bool rustFSMetadataPair(const std::vector<std::string>& paths) {
  if (paths.size() != 2) return false;
  const std::string* meta = nullptr;
  const std::string* bkp = nullptr;
  for (const auto& p : paths) {
    auto base = core::baseName(p);
    if (base == "xl.meta") meta = &p;
    else if (base == "xl.meta.bkp") bkp = &p;
  }
  // Two paths with the same base name leave one pointer null and fail here.
  if (!meta || !bkp) return false;
  auto uuidDir = core::dirName(*bkp);
  // For "a/xl.meta" the backup must be "a/<uuid>/xl.meta.bkp": both sides then give "a".
  return lowercaseUUID(core::baseName(uuidDir)) && core::dirName(uuidDir) == core::dirName(*meta);
}

Status RustFSAudit::match(const std::string& path, const struct stat& st) const {
  auto id = rustFSIdentity(st);
  auto it = entries.find(path);
  if (!id || it == entries.end() || it->second != *id) return core::fail(kChanged);
  return {};
}

Status RustFSAudit::revalidate(const std::string& dataDir) const {
  auto again = scanRustFSData(dataDir);
  if (!again) return std::unexpected(again.error());
  // With equal counts, looking up the recorded paths is enough: an added entry can only hide
  // behind a removed one, which the loop misses.
  if (again->audit.entries.size() != entries.size())
    return core::fail("RustFS data inventory changed during its cold snapshot");
  for (const auto& [path, id] : entries) {
    auto it = again->audit.entries.find(path);
    if (it == again->audit.entries.end() || it->second != id)
      return core::fail("RustFS data identity changed during its cold snapshot");
  }
  return {};
}

Result<RustFSScan> scanRustFSData(const std::string& dataDir) {
  RustFSScan out;
  // Keyed by device and inode, as inode numbers are unique only within one filesystem.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::string>> links;
  auto walked = walkData(dataDir, [&](const std::string& relative, const struct stat& st) -> Status {
    auto id = rustFSIdentity(st);
    if (!id) return std::unexpected(id.error());
    out.audit.entries[relative.empty() ? "." : relative] = *id;
    if (relative.empty()) {
      if (!S_ISDIR(st.st_mode)) return core::fail("RustFS database root is not a directory");
      return {};
    }
    if (auto row = addInventoryRow(out.data, relative, st, "RustFS snapshot inventory exceeds its limit",
                                   "invalid RustFS data file size");
        !row)
      return row;
    // Directories are left out because their link count can exceed one without any hard link.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) links[{id->device, id->inode}].push_back(relative);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  for (const auto& [key, paths] : links) {
    if (!rustFSMetadataPair(paths))
      return core::fail("RustFS contains an unqualified hardlink layout; original data was left untouched");
  }
  for (const auto& [key, paths] : links) {
    const auto& first = out.audit.entries.at(paths.front());
    for (const auto& p : paths) {
      const auto& id = out.audit.entries.at(p);
      // A pair with a third link elsewhere has 2 paths but a count of 3. Differing identities mean
      // the file changed between the visits to its two names.
      if (id.links != paths.size() || id != first)
        return core::fail("RustFS metadata has a link outside its data directory or changed during inspection");
    }
  }
  sortInventory(out.data.files);
  return out;
}

}  // namespace vqx::control
