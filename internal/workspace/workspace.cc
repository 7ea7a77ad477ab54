#include "internal/workspace/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/file_lock.h"
#include "internal/core/files.h"
#include "internal/core/private_files.h"
#include "internal/core/text.h"

namespace vqx::workspace {

namespace {

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

const core::PrivateRule kDataDirectory{
    .wrongKind = "VQX data directory must not be a symbolic link",
    .notOwned = "VQX data directory must belong to the current user",
    .badMode = "VQX data directory must be private: chmod 700 the directory",
};

const core::PrivateRule kLockFile{.wrongKind = "workspace lock is not a private regular file"};

const core::PrivateRule kStateFileRule{
    .allowUnlinked = true,
    .maxSize = kMaxStateFile,
    .wrongKind = "invalid or oversized state file",
    .notOwned = "state file is not private to this user",
};

// When path is a symbolic link whose target does not exist, what a refusal
// should say about it: a plain ENOENT would claim the path itself is missing.
std::optional<std::string> danglingLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  std::string target(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return path + " is a symbolic link to " + target + ", which does not exist";
}

}  // namespace

Result<std::string> root() {
  if (auto home = environment("VQX_HOME"); !home.empty()) {
    if (home[0] != '/') return core::fail("VQX_HOME must be an absolute path");
    return core::cleanPath(home);
  }
  if (auto data = environment("XDG_DATA_HOME"); !data.empty()) {
    if (data[0] != '/') return core::fail("XDG_DATA_HOME must be absolute");
    return core::joinPath(data, "vqx-server");
  }
  auto home = environment("HOME");
  if (home.empty()) return core::fail("$HOME is not defined");
  return core::cleanPath(home + "/.local/share/vqx-server");
}

Status checkPrivateDirectory(const std::string& path) { return core::checkPrivateDirectory(path, kDataDirectory); }

Status ensure(const std::string& rawPath) {
  if (rawPath.empty() || rawPath[0] != '/' || core::cleanPath(rawPath) == "/") {
    return core::fail("VQX requires a dedicated absolute data directory");
  }
  const std::string path = core::cleanPath(rawPath);
  // Something other than a directory (or a link to one) where the data
  // directory belongs is what mkdir would report.
  if (core::pathExists(path)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      int err = errno;
      if (auto why = danglingLink(path)) return core::fail("VQX data directory must not be a symbolic link: " + *why, err);
      return std::unexpected(core::pathError("mkdir", path, err));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(core::pathError("mkdir", path, ENOTDIR));
  }
  // A missing directory below a link that points nowhere would fail with a
  // bare ENOENT; name the link instead.
  for (std::string p = core::dirName(path);; p = core::dirName(p)) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      if (auto why = danglingLink(p)) return core::fail("cannot create " + path + ": " + *why, ENOENT);
      break;
    }
    if (p == "/" || p == ".") break;
  }
  return core::ensurePrivateDirectory(path, kDataDirectory);
}

std::string id() { return core::randomHex(16); }

Status atomic(const std::string& path, const core::Json& value) {
  return atomicBytes(path, core::dumpIndented(value), 0600);
}

Status atomicBytes(const std::string& path, std::string_view bytes, mode_t mode) {
  return core::replaceFile(path, bytes, mode, "refusing to replace a nonregular state file");
}

Status withLock(const core::Context& ctx, const std::string& directory, const std::function<Status()>& fn,
                core::Clock::duration limit) {
  if (auto ok = ensure(directory); !ok) return ok;
  auto fd = core::openPrivateFile(core::joinPath(directory, kLockName), O_RDWR | O_CREAT, kLockFile);
  if (!fd) return std::unexpected(fd.error());
  auto held = core::waitLock(ctx, std::move(*fd), directory, limit);
  if (!held) return std::unexpected(held.error());
  if (ctx.done()) return std::unexpected(ctx.err());
  auto result = fn();
  held->reset();
  return result;
}

Status withLock(const std::string& directory, const std::function<Status()>& fn) {
  return withLock(core::Context::background(), directory, fn);
}

Result<core::Json> readStateSnapshot(int fd, std::string_view nameForErrors) {
  auto st = core::fstatFd(fd, nameForErrors);
  if (!st) return std::unexpected(st.error());
  if (auto ok = core::checkPrivateFile(*st, kStateFileRule); !ok) return std::unexpected(ok.error());
  // The size was checked before reading; a file that grows meanwhile is
  // still cut off at the limit.
  auto text = core::readAll(fd, kMaxStateFile, kStateFileRule.wrongKind);
  if (!text) return std::unexpected(text.error());

  // The first value decides decoding errors; anything but white space after
  // it is a second document.
  return core::parseJSON(*text, {.maxBytes = text->size(), .trailingData = "trailing state data"});
}

Result<core::Json> read(const std::string& path) {
  auto fd = core::openForRead(path);
  if (!fd) return std::unexpected(fd.error());
  return readStateSnapshot(fd->get(), path);
}

}  // namespace vqx::workspace
