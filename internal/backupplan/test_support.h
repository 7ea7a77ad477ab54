// Helpers shared by this package's tests: in-memory streams, keys from
// text, and the independent bundle oracle (a Node.js script under tests/).
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/backupplan/bundle.h"
#include "internal/core/process.h"

namespace vqx::backupplan::testing {

// Root tests: a tmpfs of the given size (mode 0700) mounted on dir, in a
// private mount namespace this process enters on first use, before it has
// any other thread. Unmounted on destruction.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& dir, const char* size) : dir_(dir) {
    static const bool isolated =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    EXPECT_TRUE(isolated) << "a private mount namespace (run as root)";
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    mounted_ = isolated && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size + ",mode=0700").c_str()) == 0;
    EXPECT_TRUE(mounted_) << dir;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Reads a text the caller keeps alive.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

class StringWriter final : public ByteWriter {
 public:
  Status write(const char* data, std::size_t n) override {
    out.append(data, n);
    return {};
  }
  std::string out;
};

inline RecoveryKey keyFromHex(const std::string& hex) {
  RecoveryKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return k;
}

inline std::string sourceDir() {
  const char* s = std::getenv("VQX_SOURCE_DIR");
  return s ? s : ".";
}

inline std::string fixture(const std::string& name) { return sourceDir() + "/tests/support/bundle/" + name; }

// Runs the oracle with the given arguments and standard input; fails the
// test unless it succeeds.
inline std::string oracle(const std::vector<std::string>& args, const std::string& input = "") {
  core::SpawnOptions o;
  o.argv = {"node", fixture("oracle.js")};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  core::RunOptions r;
  r.input = input;
  r.maxStdout = 64 << 20;
  r.timeout = std::chrono::seconds(60);
  auto res = core::run(o, r);
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message);
  if (!res) return "";
  EXPECT_TRUE(res->status.success()) << res->err;
  return res->out;
}

inline std::string encrypt(const std::string& plain, const RecoveryKey& key) {
  StringReader in(plain);
  StringWriter out;
  auto s = backupplan::encrypt(core::Context::background(), out, in, key);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return out.out;
}

struct Decrypted {
  Status status;
  std::string out;
};

inline Decrypted decrypt(const std::string& bundle, const RecoveryKey& key) {
  StringReader in(bundle);
  StringWriter out;
  auto s = backupplan::decrypt(core::Context::background(), out, in, key);
  return {s, out.out};
}

// Deterministic plaintext of n bytes.
inline std::string pattern(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xff);
  return s;
}

}  // namespace vqx::backupplan::testing
