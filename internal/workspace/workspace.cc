#include "internal/workspace/workspace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/text.h"

namespace vqx::workspace {

namespace {

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A random decimal suffix for temporary names; exclusivity comes from
// O_EXCL, the randomness only avoids collisions between writers.
std::string randomDecimal() {
  auto hex = core::randomHex(8);
  return std::to_string(std::stoull(hex, nullptr, 16) % 10000000000ULL);
}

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

Result<std::string> Root() {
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

Status CheckPrivateDirectory(const std::string& path) {
  auto st = core::lstatPath(path);
  if (!st) return std::unexpected(st.error());
  if (S_ISLNK(st->st_mode) || !S_ISDIR(st->st_mode)) {
    return core::fail("VQX data directory must not be a symbolic link");
  }
  if (st->st_uid != ::geteuid()) return core::fail("VQX data directory must belong to the current user");
  if ((st->st_mode & 077) != 0) {
    return core::fail("VQX data directory must be private: chmod 700 the directory");
  }
  return {};
}

Status Ensure(const std::string& rawPath) {
  if (rawPath.empty() || rawPath[0] != '/' || core::cleanPath(rawPath) == "/") {
    return core::fail("VQX requires a dedicated absolute data directory");
  }
  const std::string path = core::cleanPath(rawPath);

  // Deepest first: the directories this call is about to create.
  std::vector<std::string> missing;
  for (std::string p = path;; p = core::dirName(p)) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(core::pathError("lstat", p, errno));
    missing.push_back(p);
    if (p == "/") break;
  }

  if (missing.empty() || missing.front() != path) {
    // The path itself exists: it must be a directory or a link to one here.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      int err = errno;
      if (auto why = danglingLink(path)) return core::fail("VQX data directory must not be a symbolic link: " + *why, err);
      return std::unexpected(core::pathError("mkdir", path, err));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(core::pathError("mkdir", path, ENOTDIR));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      int err = errno;
      struct stat st {};
      // Another process may have created it meanwhile; a directory is fine.
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (auto why = danglingLink(core::dirName(*it)); why && err == ENOENT) {
        return core::fail("cannot create " + *it + ": " + *why, err);
      }
      return std::unexpected(core::pathError("mkdir", *it, err));
    }
  }

  if (auto ok = CheckPrivateDirectory(path); !ok) return ok;

  for (const auto& dir : missing) {
    if (auto ok = core::fsyncDir(dir); !ok) return ok;
    if (auto ok = core::fsyncDir(core::dirName(dir)); !ok) return ok;
  }
  return {};
}

std::string ID() { return core::randomHex(16); }

Status Atomic(const std::string& path, const core::Json& value) {
  return AtomicBytes(path, core::dumpIndented(value), 0600);
}

Status AtomicBytes(const std::string& path, std::string_view bytes, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return core::fail("refusing to replace a nonregular state file");
  }
  const std::string dir = core::dirName(path);
  std::string temp;
  core::UniqueFd fd;
  for (int attempt = 0;; attempt++) {
    temp = core::joinPath(dir, std::string(kWritePrefix) + randomDecimal());
    auto opened = core::openFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    if (opened.error().code != EEXIST || attempt >= 100) return std::unexpected(opened.error());
  }

  // From here on the temporary name goes on every way out; after a
  // successful rename the removal finds nothing.
  struct Remove {
    const std::string& name;
    ~Remove() { ::unlink(name.c_str()); }
  } remove{temp};

  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(core::pathError("chmod", temp, errno));
  if (auto ok = core::writeAll(fd.get(), bytes); !ok) {
    return std::unexpected(core::pathError("write", temp, ok.error().code));
  }
  if (auto ok = core::fsyncFd(fd.get(), temp); !ok) return ok;
  if (::close(fd.release()) != 0) return std::unexpected(core::pathError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(core::Error{
        "rename " + temp + " " + path + ": " + core::errnoText(errno), errno});
  }
  return core::fsyncDir(dir);
}

Status WithLock(const std::string& directory, const std::function<Status()>& fn) {
  if (auto ok = Ensure(directory); !ok) return ok;
  auto fd = core::openFile(core::joinPath(directory, kLockName), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto st = core::fstatFd(fd->get(), kLockName);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode) || st->st_uid != ::geteuid() || st->st_nlink != 1 || (st->st_mode & 077) != 0) {
    return core::fail("workspace lock is not a private regular file");
  }
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(core::pathError("lock", directory, errno));
  }
  auto result = fn();
  ::flock(fd->get(), LOCK_UN);
  fd->reset();
  return result;
}

Result<core::Json> readStateSnapshot(int fd, std::string_view nameForErrors) {
  auto st = core::fstatFd(fd, nameForErrors);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode) || static_cast<std::size_t>(st->st_size) > kMaxStateFile) {
    return core::fail("invalid or oversized state file");
  }
  if (st->st_uid != ::geteuid() || st->st_nlink > 1 || (st->st_mode & 077) != 0) {
    return core::fail("state file is not private to this user");
  }
  // The size was checked before reading; a file that grows meanwhile is
  // still cut off at the limit.
  auto text = core::readAll(fd, kMaxStateFile, "invalid or oversized state file");
  if (!text) return std::unexpected(text.error());

  // The first value decides decoding errors; anything but white space after
  // it is a second document.
  try {
    auto value = core::Json::parse(*text, nullptr, true);
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    if (what.find("; expected end of input") != std::string::npos) return core::fail("trailing state data");
    auto pos = what.find("] ");
    return core::fail("invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2)));
  }
}

Result<core::Json> Read(const std::string& path) {
  auto fd = core::openForRead(path);
  if (!fd) return std::unexpected(fd.error());
  return readStateSnapshot(fd->get(), path);
}

}  // namespace vqx::workspace
