#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/account.h"

namespace vqx::testing {

TempDir::TempDir() {
  const char* home = std::getenv("HOME");
  std::string tmpl = std::string(home ? home : "/nonexistent") + "/vqx-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a test directory under " << (home ? home : "(no HOME)");
    std::abort();
  }
  ::chmod(tmpl.c_str(), 0700);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first: tests create read-only trees on purpose.
  std::filesystem::path root(path_);
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(root, ec);
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  ASSERT_GE(fd, 0) << "create " << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// A build under temporary storage (/tmp, ...) is refused by the product as
// the home of a unit's program, as it must be: such a test program runs a
// copy in the test account's home instead, made once and removed when the
// program ends ("vqx-test-" names what scripts/test removes after a run that
// was cut short).
class BinaryCopy {
 public:
  explicit BinaryCopy(const std::string& built) {
    std::string home;
    if (::geteuid() == 0) {
      auto account = testAccount();
      if (!account) return;
      home = account->home;
    } else if (const char* h = std::getenv("HOME")) {
      home = h;
    }
    if (home.empty()) return;
    dir_ = home + "/vqx-test-bin-" + std::to_string(::getpid());
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    ::chmod(dir_.c_str(), 0755);
    std::string copy = dir_ + "/vqx";
    if (std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing, ec)) {
      ::chmod(copy.c_str(), 0755);
      path_ = copy;
    }
  }
  ~BinaryCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

bool temporaryStorage(const std::string& path) {
  for (const char* prefix : {"/tmp/", "/var/tmp/", "/dev/shm/", "/run/", "/var/run/"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string vqxBinary() {
  const char* bin = std::getenv("VQX_BIN");
  if (!bin) return "";
  std::error_code ec;
  std::string built = std::filesystem::weakly_canonical(bin, ec).string();
  if (ec || !temporaryStorage(built)) return bin;
  static BinaryCopy copy(built);
  return copy.path().empty() ? bin : copy.path();
}

}  // namespace vqx::testing
