#include "internal/core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <climits>

#include "internal/core/text.h"

namespace vqx::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  return UniqueFd(fd);
}

Result<UniqueFd> openForRead(const std::string& path) {
  return openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

Result<UniqueFd> openAt(int dirFd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", name, errno));
  return UniqueFd(fd);
}

Result<struct stat> fstatFd(int fd, std::string_view nameForErrors) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(pathError("stat", nameForErrors, errno));
  return st;
}

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(pathError("lstat", path, errno));
  return st;
}

Result<std::string> readAll(int fd, std::size_t limit, std::string_view tooLarge) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read", errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return fail(std::string(tooLarge));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> readUpTo(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    auto want = std::min(sizeof buf, limit - out.size());
    auto n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readFileNoFollow(const std::string& path, std::size_t limit) {
  auto fd = openForRead(path);
  if (!fd) return std::unexpected(fd.error());
  auto st = fstatFd(fd->get(), path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return fail(path + " is not a regular file");
  return readAll(fd->get(), limit, path + " is too large");
}

Status fsyncFd(int fd, std::string_view nameForErrors) {
  if (::fsync(fd) != 0) return std::unexpected(pathError("sync", nameForErrors, errno));
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> listDirectoryAt(int dirFd, const std::string& nameForErrors) {
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(pathError("open", nameForErrors, errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int err = errno;
    ::close(dup);
    return std::unexpected(pathError("open", nameForErrors, err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(pathError("readdir", nameForErrors, err));
  std::sort(names.begin(), names.end());
  return names;
}

Status makeDirectories(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return ok();
  int err = errno;
  if (err == EEXIST) return ok();
  if (err != ENOENT) return std::unexpected(pathError("mkdir", path, err));
  std::string parent = dirName(path);
  if (parent == path) return std::unexpected(pathError("mkdir", path, err));
  if (auto s = makeDirectories(parent); !s) return s;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(pathError("mkdir", path, errno));
  return ok();
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  auto fd = openFile(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return listDirectoryAt(fd->get(), path);
}

Result<std::string> executablePath() {
  char buf[PATH_MAX + 1];
  auto n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return std::unexpected(sysError("readlink /proc/self/exe", errno));
  buf[n] = 0;
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

Result<Account> findAccount(const std::string& passwdFile, auto match) {
  auto text = readFileNoFollow(passwdFile, 64 << 20);
  if (!text) return std::unexpected(text.error());
  for (auto& line : split(*text, '\n')) {
    if (line.empty() || line[0] == '#') continue;
    auto f = split(line, ':');
    if (f.size() < 7) continue;
    Account a{f[0], f[2], f[3], f[5], f[6]};
    if (match(a)) return a;
  }
  return fail("account not found");
}

}  // namespace

Result<Account> lookupAccountByUid(uid_t uid, const std::string& passwdFile) {
  auto want = std::to_string(uid);
  auto r = findAccount(passwdFile, [&](const Account& a) { return a.uid == want; });
  if (!r) return fail("user: unknown userid " + want);
  return r;
}

Result<Account> lookupAccountByName(std::string_view name, const std::string& passwdFile) {
  auto r = findAccount(passwdFile, [&](const Account& a) { return a.name == name; });
  if (!r) return fail("user: unknown user " + std::string(name));
  return r;
}

}  // namespace vqx::core
