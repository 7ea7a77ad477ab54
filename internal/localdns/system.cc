/*
 * Decides which system files a privileged step may rely on, and reads, runs or replaces them under
 * those rules. trustedPathPolicy is the base: tool lookup, the ownership record, the helper's self
 * check, the state directory and the lock all go through it. readReceipt ties the pieces together
 * by checking the record's form first and then hashing the helper and both units against it.
 * prepareStateDirectory has to come before withLock, which expects the directory to exist.
 * Failures travel back as Error values, and receiptMissing picks out the one that means nothing is
 * installed.
 */
#include "internal/localdns/system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/catalog/sha256.h"
#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/core/private_files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"

namespace vqx::localdns {
namespace {

constexpr const char* kToolEnvironment[] = {"PATH=/usr/bin:/bin", "LANG=C", "LC_ALL=C"};
constexpr std::size_t kToolOutput = 65536;
constexpr auto kToolTimeout = std::chrono::seconds(30);
constexpr std::size_t kReceiptLimit = 16384;
// The files atomic writes before their rename.
constexpr std::string_view kTemporaryPrefix = ".vqx-dns-";

// A path as given: absolute, no empty, "." or ".." element, no trailing slash.
bool cleanAbsolute(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  for (const auto& part : core::split(std::string_view(path).substr(1), '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Needs a path with a leading slash: "/etc" gives "/" and "/etc/systemd" gives "/etc". Without any
// slash the path would come back unchanged and a walk up the tree would never end.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool lowerHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// readReceipt points an error's kind at this object, so it has to live as long as the program;
// receiptMissing looks for it.
const core::ErrorKind kNoReceipt{"no local DNS ownership record"};

Error invalidReceipt() { return Error{"invalid local DNS ownership receipt"}; }

// The units in the record's order, each name with its SHA-256 as a string.
void writeUnits(const std::vector<std::pair<std::string, std::string>>& units, core::Json& slot) {
  slot = core::Json::object();
  for (const auto& [name, sum] : units) slot[name] = sum;
}

// An absent member leaves out untouched, since requiring it is the field table's job. The list is
// built aside and moved over at the end, so a bad entry never leaves a half-filled result.
Status readUnits(const core::Json& object, std::string_view member, std::vector<std::pair<std::string, std::string>>& out) {
  const core::Json* value = core::presentMember(object, member);
  if (!value) return {};
  if (!value->is_object()) return std::unexpected(invalidReceipt());
  std::vector<std::pair<std::string, std::string>> units;
  for (const auto& [name, sum] : value->items()) {
    if (!sum.is_string()) return std::unexpected(invalidReceipt());
    units.emplace_back(name, sum.get<std::string>());
  }
  out = std::move(units);
  return {};
}

// Every member is required and no other is allowed; any fault is the one
// invalid receipt.
const core::Fields<Receipt>& receiptFields() {
  using core::Presence;
  static const core::Fields<Receipt> table(
      {
          core::field("schema", &Receipt::schema, Presence::required),
          core::field("helper", &Receipt::helper, Presence::required),
          core::field("sha256", &Receipt::sha256, Presence::required),
          core::field("units", &Receipt::units,
                      core::Codec<std::vector<std::pair<std::string, std::string>>>{writeUnits, readUnits},
                      Presence::required),
      },
      [](const std::string&) { return invalidReceipt().message; });
  return table;
}

Result<Receipt> decodeReceipt(const std::string& text) {
  // In the file's order, so that a record put back is the same bytes.
  auto j = core::parseJSON(text, {.maxBytes = kReceiptLimit, .rejectDuplicateKeys = true});
  if (!j) return std::unexpected(invalidReceipt());
  auto r = receiptFields().decode(*j, "local DNS ownership receipt");
  // The helper's path must be the fixed prefix plus its own hash, so the record cannot name some
  // other file. Two units here, together with readReceipt finding both known names, rule out a
  // third entry.
  if (!r || r->schema != 1 || !lowerHex64(r->sha256) || r->helper != std::string(kHelperPrefix) + r->sha256 ||
      r->units.size() != 2) {
    return std::unexpected(invalidReceipt());
  }
  return r;
}

}  // namespace

std::string hash(std::string_view bytes) { return catalog::sha256Hex(bytes); }

// Gives the same hexadecimal form as hash, so the two can be compared with the same record.
// O_NOFOLLOW refuses a link as the last element only; links in the ancestors are for
// trustedPathPolicy to refuse.
Result<std::string> hashFile(const std::string& path) {
  auto fd = core::openFile(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  catalog::Sha256 sum;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = ::read(fd->get(), buf.data(), buf.size());
    // A read interrupted by a signal has delivered nothing, so it is repeated rather than
    // reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::pathError("read", path, errno));
    if (n == 0) break;
    sum.update(buf.data(), static_cast<std::size_t>(n));
  }
  return sum.hex();
}

Status trustedMetadata(const struct stat& st, bool self, bool directory, bool tool) {
  // The link test works only on lstat data, as stat would describe the target instead. Mode 0755
  // passes and 0775 is refused; a sticky bit does not help, so 1777 is refused as well.
  if (st.st_uid != 0 || S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return core::fail("must be root-owned and not writable by another account");
  }
  if (!self) {
    if (!S_ISDIR(st.st_mode)) return core::fail("ancestor must be a directory");
    return core::ok();
  }
  if (S_ISDIR(st.st_mode) != directory) return core::fail("unexpected system path type");
  if (directory) return core::ok();
  if (!S_ISREG(st.st_mode)) return core::fail("unexpected system path type");
  // A second hard link means the same file can be reached under another name, so it is refused for
  // everything but tools.
  if (!tool && st.st_nlink != 1) return core::fail("unexpected system path type");
  if (tool && (st.st_mode & S_IXUSR) == 0) return core::fail("system tool must be an executable regular file");
  return core::ok();
}

// For /etc/systemd/system/a.service this checks the file, then /etc/systemd/system, /etc/systemd,
// /etc and "/". The directory and tool flags matter only for the first of these. The ancestors
// count because whoever can write to one can swap what lies below it.
Status trustedPathPolicy(const std::string& path, bool directory, bool tool) {
  if (!cleanAbsolute(path)) return core::fail("invalid trusted system path");
  std::string element = path;
  for (;;) {
    auto st = core::lstatPath(element);
    if (!st) return std::unexpected(st.error());
    if (auto ok = trustedMetadata(*st, element == path, directory, tool); !ok) {
      return core::fail("refusing unsafe system path " + element + ": " + ok.error().message);
    }
    if (element == "/") return core::ok();
    element = parentOf(element);
  }
}

Result<std::string> toolPath(const std::string& name) {
  static const std::set<std::string> tools = {"ip", "resolvectl", "systemctl", "install", "mv", "sudo"};
  // Checked before the name becomes part of a path, so a name with a slash or ".." never gets that
  // far.
  if (!tools.count(name)) return core::fail("unsupported system command");
  std::string link = "/usr/bin/" + name;
  char resolved[PATH_MAX];
  // Links are resolved first because the walk below refuses them, and /usr/bin entries may well be
  // links. What is returned, and later run, is the resolved path that was checked.
  if (::realpath(link.c_str(), resolved) == nullptr) return std::unexpected(core::pathError("realpath", link, errno));
  if (auto ok = trustedPathPolicy(resolved, false, true); !ok) return std::unexpected(ok.error());
  return std::string(resolved);
}

// A tool that exits non-zero, runs out of time or is cancelled gives the same "failed" error with
// whatever it printed. Output cut off at the limit is an error even after success, so a caller
// never parses half an answer.
Result<std::string> run(const core::Context& context, const std::string& tool, const std::vector<std::string>& args) {
  auto path = toolPath(tool);
  if (!path) return std::unexpected(path.error());
  core::SpawnOptions o;
  o.argv = {*path};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env.emplace(std::begin(kToolEnvironment), std::end(kToolEnvironment));
  core::RunOptions limits;
  limits.context = context;
  limits.timeout = kToolTimeout;
  limits.maxStdout = kToolOutput;
  limits.stderrMode = core::RunOptions::Stderr::merge;
  auto r = core::run(o, limits);
  if (!r) return std::unexpected(r.error());
  if (r->outTruncated) return core::fail("system command response exceeded limit");
  if (!r->status.success() || r->timedOut || r->cancelled) {
    return core::fail(tool + " failed: " + core::trimSpace(r->out));
  }
  return std::move(r->out);
}

Status sudo(const core::Context& context, const std::vector<std::string>& args) {
  // Asked before anything starts, so a cancelled operation does not bring up a password prompt.
  if (context.done()) return std::unexpected(context.err());
  auto path = toolPath("sudo");
  if (!path) return std::unexpected(path.error());
  core::SpawnOptions o;
  o.argv = {*path};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env.emplace(std::begin(kToolEnvironment), std::end(kToolEnvironment));
  o.in = core::Stdio::inherit();
  // Keeps sudo's output out of our standard output, which stays free for the program's own result.
  o.out = core::Stdio::from(2);
  o.err = core::Stdio::from(2);
  auto pid = core::spawn(o);
  if (!pid) return std::unexpected(pid.error());
  // sudo passes the signal on to what it runs.
  auto stop = context.onCancel([p = *pid] { ::kill(p, SIGTERM); });
  auto status = core::waitChild(*pid);
  stop = core::CancelRegistration();
  if (!status) return std::unexpected(status.error());
  if (!status->success()) return core::fail("sudo failed: " + core::exitText(*status));
  return core::ok();
}

std::string encodeReceipt(const Receipt& r) { return receiptFields().encode(r).dump(); }

// The order matters: the record's own path and form are checked before the helper path in it is
// used, and each file's path is trusted before its bytes are hashed.
Result<Receipt> readReceipt() {
  std::string path(kReceiptPath);
  if (auto ok = trustedPathPolicy(path, false, false); !ok) {
    // The walk starts at the record itself, so not-found is the record's.
    auto e = ok.error();
    // A missing state directory gives ENOENT here too and so also counts as nothing installed. A
    // helper or unit missing further down does not get this kind, so a partial installation is not
    // taken for none.
    if (e.is(ENOENT)) e.kind = &kNoReceipt;
    return std::unexpected(e);
  }
  auto text = core::readFileNoFollow(path, kReceiptLimit);
  if (!text) return std::unexpected(invalidReceipt());
  auto r = decodeReceipt(*text);
  if (!r) return r;
  if (auto ok = trustedPathPolicy(r->helper, false, false); !ok) return std::unexpected(ok.error());
  auto helperSum = hashFile(r->helper);
  if (!helperSum || *helperSum != r->sha256) return core::fail("installed local DNS helper was changed");
  for (auto unit : {kResponderUnit, kRouteUnit}) {
    std::string unitPath = std::string(kUnitDir) + "/" + std::string(unit);
    if (auto ok = trustedPathPolicy(unitPath, false, false); !ok) return std::unexpected(ok.error());
    auto entry = std::find_if(r->units.begin(), r->units.end(), [&](const auto& e) { return e.first == unit; });
    auto bytes = core::readFileNoFollow(unitPath, 1 << 20);
    // The end test comes first because the later parts use entry and bytes. A unit that cannot be
    // read counts as changed, and a matching hash is not enough without the header line.
    if (entry == r->units.end() || !bytes || hash(*bytes) != entry->second || !core::hasPrefix(*bytes, kUnitHeader)) {
      return core::fail("local DNS system unit was changed; left untouched");
    }
  }
  return r;
}

bool receiptMissing(const Error& error) { return error.is(kNoReceipt); }

Result<Helper> self() {
  auto refused = [] { return core::fail("DNS helper must run from its immutable root-owned installation"); };
  auto exe = core::executablePath();
  if (!exe) return refused();
  char resolved[PATH_MAX];
  if (::realpath(exe->c_str(), resolved) == nullptr) return refused();
  Helper h{resolved, ""};
  if (!trustedPathPolicy(h.path, false, false)) return refused();
  auto sum = hashFile(h.path);
  // The name carries the hash of the contents, so a helper whose bytes were altered no longer
  // matches its own path.
  if (!sum || h.path != std::string(kHelperPrefix) + *sum) return refused();
  h.sha256 = *sum;
  return h;
}

Status prepareStateDirectory() {
  const std::string dir(kStateDir);
  if (auto ok = trustedPathPolicy(parentOf(dir), true, false); !ok) return ok;
  int r;
  // The umask is taken off the requested mode: with 077 this makes 0700, which the fchmod below
  // puts right.
  do r = ::mkdir(dir.c_str(), 0755);
  while (r != 0 && errno == EINTR);
  if (r != 0 && errno != EEXIST) return std::unexpected(core::pathError("mkdir", dir, errno));
  const bool made = r == 0;
  auto fd = core::openFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  // An existing entry that cannot be opened as a directory, such as a link or a file, is passed
  // over here and left to the trust checks.
  if (!fd) return made ? std::unexpected(fd.error()) : core::ok();
  auto st = core::fstatFd(fd->get(), dir);
  if (!st) return std::unexpected(st.error());
  // Comparing all twelve mode bits means that 01755, for one, does not count as 0755.
  if ((st->st_mode & 07777) == 0755) return core::ok();
  if (!made) {
    if (st->st_uid != 0 || (st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return core::ok();
    auto names = core::listDirectoryAt(fd->get(), dir);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      // Opening up a directory with foreign content could expose it, so only the lock, the record
      // and leftover temporary files are accepted.
      if (name != "lock" && name != core::baseName(kReceiptPath) && !core::hasPrefix(name, kTemporaryPrefix)) {
        return core::fail(dir + " holds " + core::quote(name) + ", which VQX did not write; remove it or give the "
                                "directory the mode 0755");
      }
    }
  }
  // Works on the open descriptor, so the directory changed is the one just examined even if the
  // path has since been replaced.
  if (::fchmod(fd->get(), 0755) != 0) return std::unexpected(core::pathError("chmod", dir, errno));
  return core::fsyncFd(fd->get(), dir);
}

// fn must not call withLock itself: flock treats a second open of the file as another holder, even
// within one process, and the inner call would fail. The file is left in place, because removing
// it would let two processes lock different files of the same name.
Status withLock(const std::function<Status()>& fn) {
  if (auto ok = trustedPathPolicy(std::string(kStateDir), true, false); !ok) return ok;
  std::string path(kLockPath);
  auto fd = core::openFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  // Checked after the open because the first run creates the file.
  if (auto ok = trustedPathPolicy(path, false, false); !ok) return ok;
  if (::fchmod(fd->get(), 0600) != 0) return std::unexpected(core::pathError("chmod", path, errno));
  int r;
  do r = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) return core::fail("another local DNS operation is running");
  auto result = fn();
  ::flock(fd->get(), LOCK_UN);
  return result;
}

// The temporary file lies in the target's directory because rename cannot cross file systems. A
// reader of path sees either the old contents or the new, never a part.
Status atomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string dir = parentOf(path);
  std::string temp = dir + "/" + std::string(kTemporaryPrefix) + "XXXXXX";
  // Writes the chosen name over the X's, so temp is the real path from here on. The file starts
  // with mode 0600 until fchmod.
  int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) return std::unexpected(core::pathError("create temporary file in", dir, errno));
  core::UniqueFd fd(raw);
  bool renamed = false;
  auto cleanup = [&] {
    if (!renamed) ::unlink(temp.c_str());
  };
  // The error is built before this runs, so closing and unlinking cannot overwrite the errno it
  // was made from.
  auto failed = [&](Error e) {
    fd.reset();
    cleanup();
    return std::unexpected(std::move(e));
  };
  if (::fchmod(fd.get(), mode) != 0) return failed(core::pathError("chmod", temp, errno));
  if (auto ok = core::writeAll(fd.get(), bytes); !ok) return failed(ok.error());
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose bytes
  // never reached the disk.
  if (auto ok = core::fsyncFd(fd.get(), temp); !ok) return failed(ok.error());
  if (::close(fd.release()) != 0) return failed(core::pathError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed(core::pathError("rename", temp, errno));
  renamed = true;
  // Makes the rename itself durable. An error from here comes after the new contents are in place,
  // so a failed result does not prove that the old file is still there.
  return core::syncDirectory(dir);
}

}  // namespace vqx::localdns
