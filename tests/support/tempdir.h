// Per-test directories under the running account's home: the product refuses
// data roots under /tmp, /run and the like.
#pragma once

#include <string>

namespace vqx::testing {

class TempDir {
 public:
  TempDir();   // $HOME/vqx-test-XXXXXX, mode 0700
  ~TempDir();  // removed with its contents
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a file (creating it) with the given mode; aborts the test on failure.
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0600);
std::string readFile(const std::string& path);

// The built vqx executable (VQX_BIN, set by CTest); for a build under
// temporary storage, a copy of it in the test account's home.
std::string vqxBinary();

}  // namespace vqx::testing
