// File descriptors and the low-level file operations every package shares.
// Every descriptor is opened close-on-exec; reads never follow a symbolic
// link at the last element and never block on a FIFO.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vqx::core {

// Owns one descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; errors read "open PATH: reason".
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);
// Read-only, O_NOFOLLOW|O_NONBLOCK: a symbolic link fails, a FIFO cannot hang.
Result<UniqueFd> openForRead(const std::string& path);
// openat(2) relative to a directory descriptor, with O_CLOEXEC added.
Result<UniqueFd> openAt(int dirFd, const std::string& name, int flags, mode_t mode = 0);

Result<struct stat> fstatFd(int fd, std::string_view nameForErrors);
Result<struct stat> lstatPath(const std::string& path);

// Reads to end of file. More than limit bytes gives the error tooLarge.
Result<std::string> readAll(int fd, std::size_t limit, std::string_view tooLarge = "file is too large");
// Reads at most limit bytes and stops there without error.
Result<std::string> readUpTo(int fd, std::size_t limit);
Status writeAll(int fd, std::string_view data);

// Reads a whole file opened with openForRead; regular files only.
Result<std::string> readFileNoFollow(const std::string& path, std::size_t limit);

Status fsyncFd(int fd, std::string_view nameForErrors);

bool pathExists(const std::string& path);  // lstat succeeds

// mkdir -p: creates the missing elements with mode 0700 (less the umask);
// existing directories are left as they are and nothing is checked or
// flushed. Errors read "mkdir PATH: reason".
Status makeDirectories(const std::string& path);

// The names in a directory without "." and "..", sorted bytewise. Errors read
// "open PATH: reason" or "readdir PATH: reason".
Result<std::vector<std::string>> listDirectory(const std::string& path);
// The same for a directory already open; the descriptor stays the caller's.
Result<std::vector<std::string>> listDirectoryAt(int dirFd, const std::string& nameForErrors);

// The running executable's real path (/proc/self/exe).
Result<std::string> executablePath();

// One entry of /etc/passwd. Static executables cannot use NSS, so this reads
// the account file directly.
struct Account {
  std::string name;
  std::string uid;  // decimal text, as written in the file
  std::string gid;
  std::string home;
  std::string shell;
};
Result<Account> lookupAccountByUid(uid_t uid, const std::string& passwdFile = "/etc/passwd");
Result<Account> lookupAccountByName(std::string_view name, const std::string& passwdFile = "/etc/passwd");

}  // namespace vqx::core
