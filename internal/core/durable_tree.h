// Writing a new directory tree that becomes visible later through one rename.
//
// Flushing every file as it is written makes the disk wait once per file;
// a tree is instead written whole, then made durable in one flush of its
// file system, then its directories are flushed, deepest first. Only after
// flush() succeeded may the caller publish the tree by renaming it (and
// flush the directory of the rename): a crash before that leaves nothing
// published, one after it finds everything on disk.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/files.h"

namespace vqx::core {

class DurableTree {
 public:
  // top must be an existing directory, normally one just created for the
  // tree; its file system is the one flushed. The descriptor is opened here,
  // before anything is written, so the flush also reports write-back errors
  // of files already closed.
  static Result<DurableTree> open(const std::string& top);

  DurableTree(DurableTree&&) = default;
  DurableTree& operator=(DurableTree&&) = default;

  const std::string& top() const { return top_; }

  // Creates top/rel with exactly 0700 whatever the umask. Its parent must
  // exist. An existing directory is an error (EEXIST).
  Status makeDirectory(std::string_view rel);
  // The missing directories above the file top/relFile, each created once
  // with exactly 0700: a directory this tree made or already found is
  // neither created nor looked at again. One found in place must be a real
  // directory ("mkdir PATH: not a directory").
  Status makeParents(std::string_view relFile);
  // The same for the directory top/relDir itself and its missing parents.
  Status ensureDirectory(std::string_view relDir);
  // Hands a file just written to the disk without waiting, so the disk works
  // while the next files are written; the flush then waits for less.
  void written(int fd) const;

  // Makes every byte written below top durable (one flush of the file
  // system), then every directory this tree made, deepest first, then top.
  Status flush();

  // How many mkdir calls the tree made (each directory once).
  std::size_t directoriesMade() const { return made_.size(); }

 private:
  DurableTree(std::string top, UniqueFd fd) : top_(std::move(top)), fd_(std::move(fd)) {}

  std::string top_;
  UniqueFd fd_;
  std::unordered_set<std::string> known_;  // relative directories present
  std::vector<std::string> made_;          // relative, in creation order
};

}  // namespace vqx::core
