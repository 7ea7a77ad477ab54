/*
 * Opens private files and checks or creates private directories by calling the shared layer with a
 * rule that carries this module's message. What is added here is the treatment of links and the
 * flushing of new directories.
 */
#include "internal/servicefiles/private_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/core/private_files.h"
#include "internal/core/text.h"

namespace vqx::servicefiles {

namespace {

constexpr std::string_view kNotPrivateFile = "service file must be private, owned by this user, regular, and not linked";
constexpr std::string_view kNotPrivateDir = "service directory must be private, owned by this user, and not a symbolic link";

}  // namespace

Result<core::UniqueFd> privateFile(const std::string& path, int flags) {
  static const core::PrivateRule rule{.wrongKind = kNotPrivateFile};
  auto fd = core::openPrivateFile(path, flags, rule);
  // A link is a file of the wrong type, not a failure of the system.
  if (!fd && fd.error().is(ELOOP)) {
    // ELOOP can also come from links in the parent directories. Only when the last element is
    // itself a link does the fixed message apply; otherwise the system error is returned.
    if (auto st = core::lstatPath(path); st && S_ISLNK(st->st_mode)) return core::fail(std::string(kNotPrivateFile));
  }
  return fd;
}

Status privateDir(const std::string& path, bool create) {
  static const core::PrivateRule rule{.wrongKind = kNotPrivateDir};
  bool created = false;
  if (create) {
    if (auto made = core::makePrivateDirectory(path); made) {
      created = true;
    } else if (!made.error().is(EEXIST)) {
      return made;
    }
  }
  // A directory just made goes through the same check as one found in place.
  if (auto st = core::checkPrivateDirectory(path, rule); !st) return st;
  if (!created) return {};
  // The parent holds the new entry, so it needs its own flush for the directory to survive a
  // crash.
  if (auto st = core::syncDirectory(path); !st) return st;
  return core::syncDirectory(core::dirName(path));
}

}  // namespace vqx::servicefiles
