/*
 * Opens, creates and replaces files and directories under strict rules on kind, owner, links and
 * mode. The checks of a file and of a directory first judge the kind themselves, then share
 * checkOwnerAndMode. Opening comes before checking, so the status judged belongs to the very
 * descriptor handed back. ensurePrivateDirectory creates through makePrivateDirectory, checks the
 * result and then flushes, and replaceFile likewise ends in syncDirectory, since a new or renamed
 * entry is sure to outlast a crash only once its directory is flushed.
 */
#include "internal/core/private_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/core/text.h"

namespace vqx::core {

namespace {

std::string_view firstOf(std::string_view a, std::string_view b) { return a.empty() ? b : a; }

// The checks shared by files and directories once the kind is right.
Status checkOwnerAndMode(const struct stat& st, const PrivateRule& rule, bool file) {
  // Each message falls back to the one before: with only wrongKind set, a bad mode is reported as
  // wrongKind too.
  auto notOwned = firstOf(rule.notOwned, rule.wrongKind);
  if (st.st_uid != (rule.owner ? *rule.owner : ::geteuid())) return fail(std::string(notOwned));
  if (file && (st.st_nlink > 1 || (st.st_nlink == 0 && !rule.allowUnlinked))) return fail(std::string(notOwned));
  auto badMode = firstOf(rule.badMode, notOwned);
  mode_t bits = st.st_mode & 07777;
  if (rule.exactMode != 0 && bits != rule.exactMode) return fail(std::string(badMode));
  // Checked even when exactMode matched: a rule of exactly 0644 must also narrow the default
  // forbiddenBits of 077, since 0644 & 077 leaves 044.
  if ((bits & rule.forbiddenBits) != 0) return fail(std::string(badMode));
  return {};
}

// A random decimal suffix for temporary names; exclusivity comes from
// O_EXCL, the randomness only avoids collisions between writers.
std::string randomDecimal() {
  auto hex = randomHex(8);
  return std::to_string(std::stoull(hex, nullptr, 16) % 10000000000ULL);
}

}  // namespace

Status checkPrivateFile(const struct stat& st, const PrivateRule& rule) {
  if (!S_ISREG(st.st_mode) || (rule.maxSize != 0 && static_cast<std::uint64_t>(st.st_size) > rule.maxSize)) {
    return fail(std::string(rule.wrongKind));
  }
  return checkOwnerAndMode(st, rule, true);
}

Result<UniqueFd> openPrivateFile(const std::string& path, int flags, const PrivateRule& rule, struct stat* checked) {
  const bool onlyNew = (flags & O_EXCL) != 0;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a peer, so that the check gets to refuse
  // it.
  flags |= O_NOFOLLOW | O_NONBLOCK;
  Result<UniqueFd> fd = std::unexpected(Error{});
  if (flags & O_CREAT) {
    // Exclusively first, so that a new file gets exactly its mode.
    mode_t mode = rule.exactMode != 0 ? rule.exactMode : 0600;
    fd = openFile(path, flags | O_EXCL, mode);
    if (fd && ::fchmod(fd->get(), mode) != 0) return std::unexpected(pathError("chmod", path, errno));
    // Only a file made just above had its mode set; one already there is opened unchanged. A
    // symbolic link also ends up here, since O_EXCL reports it as EEXIST, and O_NOFOLLOW then
    // refuses it with ELOOP.
    if (!fd && fd.error().is(EEXIST) && !onlyNew) fd = openFile(path, flags & ~(O_CREAT | O_EXCL));
  } else {
    fd = openFile(path, flags);
  }
  if (!fd) return fd;
  auto st = fstatFd(fd->get(), path);
  if (!st) return std::unexpected(st.error());
  if (auto ok = checkPrivateFile(*st, rule); !ok) return std::unexpected(ok.error());
  if (checked) *checked = *st;
  return fd;
}

Status checkPrivateDirectory(const std::string& path, const PrivateRule& rule) {
  auto st = lstatPath(path);
  if (!st) return std::unexpected(st.error());
  return checkPrivateDirectory(*st, rule);
}

Status checkPrivateDirectory(const struct stat& st, const PrivateRule& rule) {
  if (!S_ISDIR(st.st_mode)) return fail(std::string(rule.wrongKind));
  return checkOwnerAndMode(st, rule, false);
}

Status makePrivateDirectory(const std::string& path) {
  while (::mkdir(path.c_str(), 0700) != 0) {
    if (errno != EINTR) return std::unexpected(pathError("mkdir", path, errno));
  }
  // The umask may have taken bits away; a private directory needs all three.
  if (::chmod(path.c_str(), 0700) != 0) {
    // Saved first, because rmdir may overwrite errno.
    int err = errno;
    ::rmdir(path.c_str());
    return std::unexpected(pathError("chmod", path, err));
  }
  return {};
}

Status ensurePrivateDirectory(const std::string& path, const PrivateRule& rule) {
  // Deepest first: the directories this call is about to create.
  std::vector<std::string> missing;
  // For /a/b/c where just /a exists this collects /a/b/c, then /a/b; the loop after it walks them
  // backwards, parents first. A symbolic link counts as existing and ends the walk.
  for (std::string p = path; p != "/" && p != "."; p = dirName(p)) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(pathError("lstat", p, errno));
    missing.push_back(p);
  }
  std::vector<std::string> created;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = makePrivateDirectory(*it);
    // Another process may have created it meanwhile; the check below and
    // the next mkdir judge what is there.
    if (!made && made.error().is(EEXIST)) continue;
    if (!made) return made;
    created.push_back(*it);
  }
  if (auto ok = checkPrivateDirectory(path, rule); !ok) return ok;
  for (const auto& dir : created) {
    if (auto ok = syncDirectory(dir); !ok) return ok;
    if (auto ok = syncDirectory(dirName(dir)); !ok) return ok;
  }
  return {};
}

Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode, std::string_view notRegular) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(std::string(notRegular));
  const std::string dir = dirName(path);
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0;; attempt++) {
    temp = joinPath(dir, std::string(kWritePrefix) + randomDecimal());
    auto opened = openFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    // Another name is tried only when this one is taken, up to 101 names in all (attempts 0 to
    // 100).
    if (opened.error().code != EEXIST || attempt >= 100) return std::unexpected(opened.error());
  }

  // From here on the temporary name goes on every way out; after a
  // successful rename the removal finds nothing.
  struct Remove {
    const std::string& name;
    ~Remove() { ::unlink(name.c_str()); }
  } remove{temp};

  // Works for a mode without write permission, such as 0400, because the descriptor is already
  // open for writing.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(pathError("chmod", temp, errno));
  if (auto ok = writeAll(fd.get(), bytes); !ok) return std::unexpected(pathError("write", temp, ok.error().code));
  // Flushed before the rename, or a crash could leave path naming a file whose bytes had not
  // reached the disk.
  if (auto ok = fsyncFd(fd.get(), temp); !ok) return ok;
  // release gives up ownership first, so fd's destructor does not close the number a second time.
  if (::close(fd.release()) != 0) return std::unexpected(pathError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(Error{"rename " + temp + " " + path + ": " + errnoText(errno), errno});
  }
  return syncDirectory(dir);
}

Status syncDirectory(const std::string& path) {
  auto fd = openFile(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  if (auto ok = fsyncFd(fd->get(), path); !ok) return ok;
  if (::close(fd->release()) != 0) return std::unexpected(pathError("close", path, errno));
  return {};
}

}  // namespace vqx::core
