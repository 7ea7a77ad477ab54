/*
 * Exercises the backup file rules on real files in temporary directories: reading and generating
 * keys, exclusive creation, private directories, reads through an open descriptor and strict
 * metadata. Where group, other or sticky bits matter to a case, chmod sets them after creation,
 * because the umask could strip the very bits the case depends on. The umask belongs to the whole
 * process, so tests that change it go through a scope object that puts the old one back. Refusals
 * are compared by exact message, or by errno where the system's own error is expected.
 */
#include "internal/backupplan/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "tests/support/tempdir.h"

namespace vqx::backupplan {
namespace {

using vqx::testing::readFile;
using vqx::testing::TempDir;
using vqx::testing::writeFile;

const char kFileRule[] = "backup secret and state files must be private, owned regular files without hardlinks";
const char kTraversal[] = "backup paths cannot traverse symbolic links or directories writable by other accounts";
const char kKeyRule[] = "backup recovery key must contain exactly 64 hexadecimal characters";
// 64 lowercase digits whose bytes vary, so a shifted or swapped digit in the decoder changes the
// result. Its first 16 characters also serve to look for leaked key text in messages.
const std::string kHex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

// umask(2) returns the mask it replaces, which the destructor sets again. A failed ASSERT returns
// early from a test, and the mask is still restored then.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(RecoveryKey, ReadsOneKeyInEveryAcceptedSpelling) {
  TempDir t;
  RecoveryKey expected{};
  // Two digits make one byte: for i = 1, substr(2, 2) is "11", which base 16 turns into 17.
  for (std::size_t i = 0; i < 32; ++i) expected[i] = static_cast<unsigned char>(std::stoi(kHex.substr(2 * i, 2), nullptr, 16));
  // kHex is lowercase already, so toLower leaves it unchanged and the second spelling tests a key
  // without a line feed. The third has white space on both sides, the last uppercase digits.
  for (const std::string& text : {kHex + "\n", core::toLower(kHex), std::string("  ") + kHex + " \r\n",
                                  [] {
                                    std::string u = kHex;
                                    for (char& c : u) c = static_cast<char>(std::toupper(c));
                                    return u;
                                  }()}) {
    writeFile(t.sub("key"), text, 0600);
    auto k = readKey(t.sub("key"));
    ASSERT_TRUE(k.has_value()) << k.error().message;
    EXPECT_EQ(*k, expected);
    ::unlink(t.sub("key").c_str());
  }
}

TEST(RecoveryKey, MalformedKeyFilesAreRefused) {
  TempDir t;
  ASSERT_EQ(::mkdir(t.sub("shared").c_str(), 0770), 0);
  // mkdir applies the umask, which commonly removes group write; chmod does not, so the directory
  // is really group-writable.
  ASSERT_EQ(::chmod(t.sub("shared").c_str(), 0770), 0);
  ASSERT_EQ(::mkdir(t.sub("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(t.sub("real").c_str(), t.sub("via").c_str()), 0);
  writeFile(t.sub("shared/key"), kHex + "\n", 0600);
  writeFile(t.sub("real/key"), kHex + "\n", 0600);
  writeFile(t.sub("linked"), kHex + "\n", 0600);
  // Both names now show a link count of 2, so the key is refused through either of them.
  ASSERT_EQ(::link(t.sub("linked").c_str(), t.sub("linked2").c_str()), 0);
  ASSERT_EQ(::symlink(t.sub("real/key").c_str(), t.sub("symlink").c_str()), 0);
  // Nothing ever writes to this FIFO: a reader that opened it in blocking mode would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(t.sub("fifo").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    std::string path;  // empty: t.sub("k")
    std::string message;
    // When nonzero, only the errno is compared and message is not looked at.
    int code = 0;
  } cases[] = {
      {"63 characters", kHex.substr(1), 0600, "", kKeyRule},
      {"65 characters", kHex + "a", 0600, "", kKeyRule},
      {"a character outside hexadecimal", kHex.substr(1) + "g", 0600, "", kKeyRule},
      {"inner white space", kHex.substr(0, 32) + " " + kHex.substr(32), 0600, "", kKeyRule},
      {"129 bytes", std::string(129, 'a'), 0600, "", "backup metadata exceeds its limit"},
      {"mode 0640", kHex, 0640, "", kFileRule},
      {"mode 0604", kHex, 0604, "", kFileRule},
      {"a second hard link", "", 0, t.sub("linked"), kFileRule},
      {"a FIFO", "", 0, t.sub("fifo"), kFileRule},
      {"a symbolic link as the key file", "", 0, t.sub("symlink"), "", ELOOP},
      {"a linked directory among its ancestors", "", 0, t.sub("via/key"), kTraversal},
      {"a group-writable directory without sticky bit", "", 0, t.sub("shared/key"), kTraversal},
      {"a missing parent", "", 0, t.sub("none/key"), "", ENOENT},
      {"a relative path", "", 0, "key", "use a clean absolute private file path"},
      {"a dot-dot element", "", 0, t.sub("real/../real/key"), "use a clean absolute private file path"},
      {"a doubled slash", "", 0, t.path() + "//real/key", "use a clean absolute private file path"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    if (path.empty()) {
      path = t.sub("k");
      ::unlink(path.c_str());
      // The unlink above drops the file of the previous case, so a mode such as 0640 does not
      // carry over to the next one.
      writeFile(path, c.content, 0600);
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    auto k = readKey(path);
    ASSERT_FALSE(k.has_value()) << c.what;
    if (c.code != 0) {
      EXPECT_EQ(k.error().code, c.code) << c.what << ": " << k.error().message;
    } else {
      EXPECT_EQ(k.error().message, c.message) << c.what;
    }
    // The key's text never appears in a refusal.
    EXPECT_EQ(k.error().message.find(kHex.substr(0, 16)), std::string::npos) << c.what;
  }
}

TEST(RecoveryKey, StickyWorldWritableParentPasses) {
  TempDir t;
  ASSERT_EQ(::mkdir(t.sub("sticky").c_str(), 0700), 0);
  // With the sticky bit, only the owner of an entry, the owner of the directory or root may rename
  // or remove it, so other accounts cannot swap the key although they can write to the directory.
  ASSERT_EQ(::chmod(t.sub("sticky").c_str(), 01777), 0);
  writeFile(t.sub("sticky/key"), kHex, 0600);
  EXPECT_TRUE(readKey(t.sub("sticky/key")).has_value());
}

TEST(RecoveryKey, GenerateWritesAPrivateKeyAndNeverOverwrites) {
  TempDir t;
  // A umask of 0 removes no bits, so the 0600 seen below has to come from generateKey itself.
  UmaskScope umask(0);
  ASSERT_TRUE(generateKey(t.sub("a")).has_value());
  ASSERT_TRUE(generateKey(t.sub("b")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(t.sub("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string a = readFile(t.sub("a"));
  // 64 digits and the line feed.
  ASSERT_EQ(a.size(), 65u);
  EXPECT_TRUE(core::isLowerHex(a.substr(0, 64), 64));
  EXPECT_EQ(a.back(), '\n');
  // Two calls must not produce the same key.
  EXPECT_NE(a, readFile(t.sub("b")));
  auto k = readKey(t.sub("a"));
  ASSERT_TRUE(k.has_value());
  // Encoding the bytes readKey returned must give back the digits in the file, which ties the
  // writer and the reader to one byte order.
  EXPECT_EQ(core::toHex(std::string(reinterpret_cast<const char*>(k->data()), k->size())), a.substr(0, 64));

  writeFile(t.sub("c"), "keep me", 0600);
  auto s = generateKey(t.sub("c"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, EEXIST);
  EXPECT_EQ(readFile(t.sub("c")), "keep me");
}

TEST(PrivateFiles, CreatePrivateIsExclusiveAndExactly0600WhateverTheUmask) {
  TempDir t;
  // 0000 lets every requested bit through, while 0777 would leave a new file with no permissions
  // at all, not even for its owner.
  for (mode_t m : {0000, 0022, 0777}) {
    UmaskScope umask(m);
    // to_string prints the mask in decimal, so the names are f0, f18 and f511; what matters is
    // that they differ.
    std::string path = t.sub("f" + std::to_string(m));
    auto fd = createPrivate(path);
    ASSERT_TRUE(fd.has_value()) << fd.error().message;
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << m;
    auto again = createPrivate(path);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, EEXIST);
  }
  // An open that creates without being exclusive would follow this link and make "target". Both
  // the refusal and the absence of the target are checked.
  ASSERT_EQ(::symlink(t.sub("target").c_str(), t.sub("dangling").c_str()), 0);
  EXPECT_FALSE(createPrivate(t.sub("dangling")).has_value());
  EXPECT_FALSE(vqx::core::pathExists(t.sub("target")));
}

TEST(PrivateFiles, DirectoriesAreCreatedPrivateOrRefused) {
  TempDir t;
  ASSERT_TRUE(privateDirectory(t.sub("new")).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(t.sub("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(privateDirectory(t.sub("new")).has_value());  // already there

  ASSERT_EQ(::mkdir(t.sub("open").c_str(), 0750), 0);
  ASSERT_EQ(::chmod(t.sub("open").c_str(), 0750), 0);
  writeFile(t.sub("file"), "", 0600);
  ASSERT_EQ(::symlink(t.sub("new").c_str(), t.sub("link").c_str()), 0);
  // Each name breaks another part of the rule: "open" has group bits, "file" is no directory, and
  // "link" leads to a directory that would pass if the link were followed.
  for (const char* name : {"open", "file", "link"}) {
    auto s = privateDirectory(t.sub(name));
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_EQ(s.error().message, "backup state directory must be private and owned by this account") << name;
  }
  // The check on its own must report the missing directory and not create it.
  auto missing = checkPrivateDirectory(t.sub("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(vqx::core::pathExists(t.sub("missing")));
}

// A umask that takes the owner's write bit away must not leave a state
// directory nothing can be written into.
TEST(PrivateFiles, DirectoriesGetExactly0700WhateverTheUmask) {
  TempDir t;
  // Under 0277 a plain mkdir with 0700 would leave 0500, since 0700 & ~0277 drops the owner's
  // write bit; under 0777 it would leave 0000.
  for (mode_t m : {0277, 0077, 0777}) {
    UmaskScope umask(m);
    std::string dir = t.sub("d" + std::to_string(m));
    ASSERT_TRUE(privateDirectory(dir).has_value()) << m;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << m;
    // Creating a file needs write and search permission on the directory, so this shows the mode
    // works in practice for an ordinary account.
    auto fd = createPrivate(dir + "/key");
    ASSERT_TRUE(fd.has_value()) << m << ": " << fd.error().message;
  }
}

TEST(PrivateFiles, AnOpenFileWhoseNameWasRemovedMayStillBeRead) {
  TempDir t;
  writeFile(t.sub("f"), "state", 0600);
  // The descriptor keeps the file alive after unlink, with a link count of 0.
  auto fd = core::openForRead(t.sub("f"));
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::unlink(t.sub("f").c_str()), 0);
  auto data = readPrivateSnapshot(fd->get(), 64);
  ASSERT_TRUE(data.has_value()) << data.error().message;
  EXPECT_EQ(*data, "state");
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  // The plain rule wants exactly one link and refuses the same descriptor; the allowance for 0
  // belongs to readPrivateSnapshot alone.
  EXPECT_FALSE(core::checkPrivateFile(st, kPrivateFileRule).has_value());
}

TEST(PrivateFiles, ReadJSONIsStrict) {
  TempDir t;
  struct Record {
    std::string name;
  };
  // The returned function holds a reference to r, so the record must outlive it. Here both live
  // within one turn of the loop.
  auto decoder = [](Record& r) {
    return [&r](const core::Json& v) -> Status {
      // Runs before contains, and refuses "[]" too, because the value must be an object.
      if (auto s = onlyKeys(v, {"name"}); !s) return s;
      // This text does not reach the caller: readJSON replaces a decoder's failure with "invalid
      // backup metadata".
      if (!v.contains("name") || !v["name"].is_string()) return core::fail("name missing");
      r.name = v["name"].get<std::string>();
      return {};
    };
  };
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  } cases[] = {
      {"{\"name\":\"nightly\"}\n", ""},
      {"  {\"name\":\"nightly\"}  \n\n", ""},
      {"{\"name\":\"nightly\",\"extra\":1}", "invalid backup metadata"},
      {"{\"name\":\"nightly\"}{\"name\":\"x\"}", "trailing backup metadata"},
      {"{\"name\":\"nightly\"} x", "trailing backup metadata"},
      {"{\"name\":", "invalid backup metadata"},
      {"[]", "invalid backup metadata"},
      {"", "invalid backup metadata"},
      {std::string(kMetadataLimit + 1, ' '), "backup metadata exceeds its limit"},
  };
  for (const auto& c : cases) {
    writeFile(t.sub("plan.json"), c.text, 0600);
    Record r;
    auto s = readJSON(t.sub("plan.json"), decoder(r));
    if (c.message.empty()) {
      ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().message;
      EXPECT_EQ(r.name, "nightly");
    } else {
      ASSERT_FALSE(s.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(s.error().message, c.message) << c.text.substr(0, 40);
    }
    ::unlink(t.sub("plan.json").c_str());
  }
}

}  // namespace
}  // namespace vqx::backupplan
