#include "internal/core/durable_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/core/private_files.h"

namespace vqx::core {

Result<DurableTree> DurableTree::open(const std::string& top) {
  auto fd = openFile(top, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  return DurableTree(top, std::move(*fd));
}

Status DurableTree::makeDirectory(std::string_view rel) {
  std::string path = top_ + "/" + std::string(rel);
  if (auto made = makePrivateDirectory(path); !made) return made;
  known_.emplace(rel);
  made_.emplace_back(rel);
  return {};
}

Status DurableTree::ensureDirectory(std::string_view relDir) {
  if (relDir.empty() || known_.contains(std::string(relDir))) return {};
  auto slash = relDir.rfind('/');
  if (slash != std::string_view::npos) {
    if (auto parent = ensureDirectory(relDir.substr(0, slash)); !parent) return parent;
  }
  auto made = makeDirectory(relDir);
  if (made) return {};
  if (!made.error().is(EEXIST)) return made;
  std::string path = top_ + "/" + std::string(relDir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(pathError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(pathError("mkdir", path, ENOTDIR));
  known_.emplace(relDir);
  // Found, not made: still one of the tree's entries to flush.
  made_.emplace_back(relDir);
  return {};
}

Status DurableTree::makeParents(std::string_view relFile) {
  auto slash = relFile.rfind('/');
  if (slash == std::string_view::npos) return {};
  return ensureDirectory(relFile.substr(0, slash));
}

void DurableTree::written(int fd) const { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

Status DurableTree::flush() {
  // syncfs reports write-back errors of the file system since this
  // descriptor was opened, so no file's error is lost once it was closed.
  if (::syncfs(fd_.get()) != 0) return std::unexpected(pathError("sync", top_, errno));
  // Deepest first: a directory's entry in its parent is flushed after it.
  std::vector<std::string> order = made_;
  std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const auto& rel : order)
    if (auto s = syncDirectory(top_ + "/" + rel); !s) return s;
  return fsyncFd(fd_.get(), top_);
}

}  // namespace vqx::core
