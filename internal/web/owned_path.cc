// The ownership walk for paths the web part trusts (site environment files,
// roots checked before staging): nothing on the way up to "/" may be a
// symbolic link or writable by another account.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/text.h"
#include "internal/web/site.h"
#include "internal/web/unsafe.h"

namespace vqx::web {

Status ownedPath(const std::string& path, bool directory, bool secret) {
  if (path.empty() || path[0] != '/' || core::cleanPath(path) != path || hasUnsafe(path)) {
    return core::fail("use a clean absolute path without line breaks, placeholders or symbolic links");
  }
  uid_t self = ::geteuid();
  std::string element = path;
  for (bool first = true;; first = false) {
    struct stat st;
    if (::lstat(element.c_str(), &st) != 0) return std::unexpected(core::pathError("lstat", element, errno));
    if (S_ISLNK(st.st_mode)) return core::fail("path traverses a symbolic link");
    if (first) {
      bool typeOK = directory ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && st.st_nlink == 1);
      if (st.st_uid != self || !typeOK) {
        return core::fail("path must belong to this account and have the expected regular file or directory type");
      }
      if (secret && (st.st_mode & 077) != 0) {
        return core::fail("secret files must be private to this account (mode 0600)");
      }
    }
    bool sharedSticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0 && element != "/";
    if ((st.st_mode & 022) != 0 && !sharedSticky) return core::fail("path is writable by another account");
    if (element == "/") return {};
    element = core::dirName(element);
  }
}

}  // namespace vqx::web
