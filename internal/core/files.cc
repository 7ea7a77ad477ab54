#include "internal/core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstdint>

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

namespace {

// Reads until end of file or until cap bytes are held, straight into the
// result. A regular file's length sizes it once, so a large file (a
// package receipt runs to megabytes) is neither copied through a bounce
// buffer nor moved as the string grows: each page is touched once, and a
// fresh page costs more than its copy on a virtual machine.
Result<std::string> readCapped(int fd, std::size_t cap) {
  struct stat st {};
  // Pipes and the kernel's own files have no length to go by: they start
  // small and double.
  std::size_t size = 4096;
  // One byte beyond the length sees the end without growing.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<std::size_t>(st.st_size) + 1;
  std::string out;
  std::size_t have = 0;
  int error = 0;
  bool ended = false;
  while (!ended && have < cap) {
    size = std::min(cap, std::max(size, have * 2));
    out.resize_and_overwrite(size, [&](char* p, std::size_t n) {
      while (have < n) {
        auto got = ::read(fd, p + have, n - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          error = errno;
          break;
        }
        if (got == 0) {
          ended = true;
          break;
        }
        have += static_cast<std::size_t>(got);
      }
      return have;
    });
    if (error != 0) return std::unexpected(sysError("read", error));
  }
  return out;
}

}  // namespace

Result<std::string> readAll(int fd, std::size_t limit, std::string_view tooLarge) {
  auto out = readCapped(fd, limit == SIZE_MAX ? limit : limit + 1);
  if (out && out->size() > limit) return fail(std::string(tooLarge));
  return out;
}

Result<std::string> readUpTo(int fd, std::size_t limit) { return readCapped(fd, limit); }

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

namespace {

// The names read from an open directory from its current position on,
// straight from the kernel's records: a directory stream would cost a
// duplicate descriptor and three more system calls per directory, and a
// package holds hundreds of directories, each walked on every load.
Result<std::vector<std::string>> readNames(int dirFd, const std::string& nameForErrors) {
  alignas(8) char buf[32768];
  std::vector<std::string> names;
  for (;;) {
    ssize_t n = ::getdents64(dirFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(pathError("readdir", nameForErrors, errno));
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      at += e->d_reclen;
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> listDirectoryAt(int dirFd, const std::string& nameForErrors) {
  if (::lseek(dirFd, 0, SEEK_SET) != 0) return std::unexpected(pathError("readdir", nameForErrors, errno));
  return readNames(dirFd, nameForErrors);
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
  return readNames(fd->get(), path);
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
