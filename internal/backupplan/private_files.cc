/*
 * Checks and handles private files and directories: it validates the directories above a path,
 * reads small files under a size limit, parses JSON metadata, and creates and reads recovery keys.
 * Path-based functions go through checkParents before they touch the target, and readJSON and
 * readKey both build on readPrivate, which checks the file it has opened rather than its name. New
 * files come from createPrivate, which never reuses an existing one.
 */
#include "internal/backupplan/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/core/private_files.h"
#include "internal/core/text.h"

namespace vqx::backupplan {

namespace {

Error traversal() {
  return Error{"backup paths cannot traverse symbolic links or directories writable by other accounts", 0};
}
// Errors about contents carry a pointer to kBadMetadata, which sets them apart from failed system
// calls and refused paths.
Error overLimit() { return Error{"backup metadata exceeds its limit", 0, &kBadMetadata}; }
Error badMetadata(std::string message) { return Error{std::move(message), 0, &kBadMetadata}; }

// Every failed check of a file or a directory gives the one message of its
// kind.
constexpr std::string_view kNotPrivateDirectory = "backup state directory must be private and owned by this account";

core::PrivateRule directoryRule() { return {.wrongKind = kNotPrivateDirectory}; }

}  // namespace

// Examines the directories above path, not path itself: for /a/b/c it looks at /a/b, /a and /. All
// of them must exist.
Status checkParents(const std::string& path) {
  if (path.empty() || path[0] != '/' || core::cleanPath(path) != path)
    return core::fail("use a clean absolute private file path");
  if (path == "/") return {};
  std::string dir = path;
  do {
    dir = core::dirName(dir);
    // lstat reports a symbolic link as a link, so a linked component fails the directory test
    // below instead of being followed.
    auto st = core::lstatPath(dir);
    if (!st) return std::unexpected(st.error());
    if (!S_ISDIR(st->st_mode)) return std::unexpected(traversal());
    // A directory writable by group or others passes only with the sticky bit, as on a /tmp of
    // mode 1777, where other accounts cannot rename or delete entries they do not own.
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st->st_mode & S_ISVTX) == 0)
      return std::unexpected(traversal());
  } while (dir != "/");
  return {};
}

Status checkPrivateDirectory(const std::string& path) {
  if (auto s = checkParents(path); !s) return s;
  return core::checkPrivateDirectory(path, directoryRule());
}

Status privateDirectory(const std::string& path) {
  if (auto s = checkParents(path); !s) return s;
  // Creates the last level only. EEXIST is no failure, since the check that follows judges
  // whatever is there, new or old.
  if (auto made = core::makePrivateDirectory(path); !made && !made.error().is(EEXIST)) return made;
  return checkPrivateDirectory(path);
}

Result<std::string> readPrivateSnapshot(int fd, std::size_t limit) {
  auto st = core::fstatFd(fd, "backup file");
  if (!st) return std::unexpected(st.error());
  auto opened = kPrivateFileRule;
  // A file already open whose name a writer has meanwhile replaced.
  opened.allowUnlinked = true;
  if (auto s = core::checkPrivateFile(*st, opened); !s) return std::unexpected(s.error());
  if (st->st_size < 0 || static_cast<std::uint64_t>(st->st_size) > limit) return std::unexpected(overLimit());
  // The file may grow after fstat, so one byte more than allowed is requested: with a limit of
  // 128, a 129th byte proves it too long instead of being cut off unnoticed.
  auto data = core::readUpTo(fd, limit + 1);
  if (!data) return std::unexpected(data.error());
  if (data->size() > limit) return std::unexpected(overLimit());
  return data;
}

Result<std::string> readPrivate(const std::string& path, std::size_t limit) {
  if (auto s = checkParents(path); !s) return std::unexpected(s.error());
  auto fd = core::openForRead(path);
  if (!fd) return std::unexpected(fd.error());
  return readPrivateSnapshot(fd->get(), limit);
}

Status readJSON(const std::string& path, const std::function<Status(const core::Json&)>& decode) {
  auto text = readPrivate(path, kMetadataLimit);
  if (!text) return std::unexpected(text.error());
  auto value = core::parseJSON(*text, {.maxBytes = kMetadataLimit, .maxDepth = 64});
  if (!value) {
    // Compares the exact wording of core::parseJSON's error; if that text changes, trailing data
    // is reported as plain invalid metadata.
    if (value.error().message == "unexpected data after the JSON value")
      return std::unexpected(badMetadata("trailing backup metadata"));
    return std::unexpected(badMetadata("invalid backup metadata"));
  }
  if (auto s = decode(*value); !s) return std::unexpected(badMetadata("invalid backup metadata"));
  return {};
}

// Refuses unknown keys only. A missing key or an empty object passes, so the decoder must check
// for what it requires.
Status onlyKeys(const core::Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return core::fail("not an object");
  for (const auto& item : value.items()) {
    bool known = false;
    for (auto k : keys) known = known || item.key() == k;
    if (!known) return core::fail("undefined key " + core::quote(item.key()));
  }
  return {};
}

// O_EXCL fails if the name exists, even as a dangling link, so no earlier file is truncated.
Result<core::UniqueFd> createPrivate(const std::string& path) {
  if (auto s = checkParents(path); !s) return std::unexpected(s.error());
  auto rule = kPrivateFileRule;
  rule.exactMode = 0600;
  return core::openPrivateFile(path, O_WRONLY | O_CREAT | O_EXCL, rule);
}

Status generateKey(const std::string& path) {
  auto key = core::secureRandom(32);
  if (!key) return std::unexpected(key.error());
  // A failure here returns before the cleanup below, so a key file that was already there is not
  // unlinked.
  auto fd = createPrivate(path);
  if (!fd) return std::unexpected(fd.error());
  Status s = core::writeAll(fd->get(), core::toHex(*key) + "\n");
  if (s) s = core::fsyncFd(fd->get(), path);
  // release() gives up ownership so the descriptor is not closed twice. Contents are synced before
  // the directory, so a name that survives a crash has its key behind it.
  if (s && ::close(fd->release()) != 0) s = std::unexpected(core::pathError("close", path, errno));
  if (s) s = core::syncDirectory(core::dirName(path));
  if (!s) {
    fd->reset();
    ::unlink(path.c_str());
  }
  return s;
}

Result<RecoveryKey> readKey(const std::string& path) {
  auto text = readPrivate(path, 128);
  if (!text) return std::unexpected(text.error());
  // Drops the newline written by generateKey: 64 digits plus one make 65 bytes, within the 128
  // allowed.
  std::string hex = core::trimSpace(*text);
  RecoveryKey key{};
  auto bad = [] { return core::fail("backup recovery key must contain exactly 64 hexadecimal characters"); };
  if (hex.size() != 64) return bad();
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = core::hexDigit(hex[2 * i]), lo = core::hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return bad();
    // Two digits make one byte, high half first: "a5" gives 10 << 4 | 5 = 165.
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return key;
}

}  // namespace vqx::backupplan
