/*
 * Fetches a signed release feed, decides whether it offers a newer version, and swaps the
 * installed executable for the one in the release archive. Control runs from check, which
 * downloads the feed and passes it to verify, to installRelease, which downloads the archive,
 * unpacks it with executable, writes it to a Staged file beside the target, runs it once and
 * renames it over the old one. The signature is checked before the payload is parsed, and the
 * path, size and hash used for the archive come from that payload. A Release carries the whole
 * feed document, so validateRelease can repeat the verification at the start of an installation
 * and again just before the rename. Failures come back as Result or Status errors, and until the
 * rename the installed file is not modified.
 */
#include "internal/updater/updater.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/client.h"
#include "internal/catalog/elf_handle.h"
#include "internal/catalog/manifest.h"
#include "internal/catalog/sha256.h"
#include "internal/catalog/tar.h"
#include "internal/core/failf.h"
#include "internal/core/fields.h"
#include "internal/core/file_lock.h"
#include "internal/core/files.h"
#include "internal/core/private_files.h"
#include "internal/core/process.h"
#include "internal/core/processes.h"
#include "internal/core/text.h"
#include "vqx/build_info.h"

namespace vqx::updater {
namespace {

// Filled with version, arch, sha256, version and arch again. Version 1.2.3 for amd64 gives
// releases/linux-cli/1.2.3/amd64/<sha256>/vqx-1.2.3-linux-amd64.tar.gz.
constexpr std::string_view kArchivePathFormat = "releases/linux-cli/{}/{}/{}/vqx-{}-linux-{}.tar.gz";
// Longest span allowed between generatedAt and expiresAt: 7,776,000 seconds, and a span of exactly
// that still passes.
constexpr std::int64_t kMaxLifetimeSeconds = 90LL * 86400;
// How far ahead of the local clock generatedAt may lie. Expiry gets no such allowance.
constexpr std::int64_t kClockSkewSeconds = 5 * 60;
// The tar stream is read one byte past the files' limit, so that a stream
// whose blocks run on beyond it ends in the reader's truncation error.
constexpr std::uint64_t kTarStreamLimit = kMaxArchiveBytes + 1;

constexpr std::string_view kNotNewer = "update must be verified and newer";
// Staged::create names its files with this prefix and installRelease's cleanup searches by it, so
// both must use the same constant or leftovers would never be found.
constexpr std::string_view kStagedPrefix = ".vqx-update-";
// The new executable's --version run: its whole environment, and its limit.
constexpr const char* kCheckPath = "PATH=/usr/local/bin:/usr/bin:/bin";
constexpr std::chrono::seconds kStartCheckTimeout{10};
constexpr std::chrono::milliseconds kCheckOutputAfterExit{100};
constexpr std::string_view kUnsafePath = "unsafe update archive path";

// The feed's base64 may be wrapped; only line breaks are skipped.
std::optional<std::string> decodeWrapped(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    // Spaces, tabs and other characters stay in the text and are left for the decoder to judge.
    if (c != '\r' && c != '\n') compact += c;
  }
  return core::base64Decode(compact);
}

// A text member of the envelope: absent is the empty text; anything but a
// text (null included) is not one.
bool envelopeText(const core::Json& object, const char* name, std::string& out) {
  // An absent member leaves out untouched, so the caller has to pass in an empty string for
  // absence to read as empty.
  auto it = object.find(name);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The decoded payload, still unchecked: verify applies the rules. The defaults are values that
// verify refuses, so a payload without schemaVersion (0, not 1) or productionQualified (false)
// does not pass.
struct Manifest {
  std::int64_t schemaVersion = 0;
  std::string platform;
  std::string version;
  std::string generatedAt;
  std::string expiresAt;
  bool productionQualified = false;
  std::vector<PackageEntry> packages;
};

// The payload's members are read as a strict decoder reads a record: an
// absent or null member keeps its zero value, a member of another type fails
// the whole payload.
const core::Fields<Archive>& archiveFields() {
  // A function-local static is built at first use, so packageEntryFields can call this while
  // building its own table without depending on the order of static initialization.
  static const core::Fields<Archive> table{
      core::field("path", &Archive::path),
      core::field("sha256", &Archive::sha256),
      core::field("size", &Archive::size),
  };
  return table;
}

const core::Fields<PackageEntry>& packageEntryFields() {
  static const core::Fields<PackageEntry> table{
      core::field("arch", &PackageEntry::arch),
      core::field("version", &PackageEntry::version),
      core::recordField("archive", &PackageEntry::archive, archiveFields(), "archive"),
  };
  return table;
}

void writePackageEntries(const std::vector<PackageEntry>& entries, core::Json& slot) {
  slot = core::Json::array();
  for (const auto& e : entries) slot.push_back(packageEntryFields().encode(e));
}

// A null entry reads as an empty one, which the feed's checks then refuse.
Status readPackageEntries(const core::Json& object, std::string_view member, std::vector<PackageEntry>& out) {
  // A missing or null list leaves out as it was, which for a new Manifest means no packages;
  // verify then refuses it because it wants exactly two.
  const core::Json* list = core::presentMember(object, member);
  if (!list) return {};
  if (!list->is_array()) return std::unexpected(core::memberTypeError(member, "a list", *list));
  // Entries are collected aside and moved over at the end, so an entry that fails to decode leaves
  // out unchanged.
  std::vector<PackageEntry> entries;
  for (const auto& item : *list) {
    if (item.is_null()) {
      entries.emplace_back();
      continue;
    }
    auto entry = packageEntryFields().decode(item, "package");
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  out = std::move(entries);
  return {};
}

const core::Fields<Manifest>& manifestFields() {
  static const core::Fields<Manifest> table{
      core::field("schemaVersion", &Manifest::schemaVersion),
      core::field("platform", &Manifest::platform),
      core::field("version", &Manifest::version),
      core::field("generatedAt", &Manifest::generatedAt),
      core::field("expiresAt", &Manifest::expiresAt),
      core::field("productionQualified", &Manifest::productionQualified),
      core::field("packages", &Manifest::packages,
                  core::Codec<std::vector<PackageEntry>>{writePackageEntries, readPackageEntries}),
  };
  return table;
}

// Any fault of the payload is one: the caller names it.
std::optional<Manifest> readManifest(std::string_view payload) {
  core::ParseOptions options;
  // The payload's own length serves as the limit, since verify has already bounded the document it
  // was decoded from.
  options.maxBytes = payload.size();
  auto parsed = core::parseJSON(payload, options);
  if (!parsed) return std::nullopt;
  auto manifest = manifestFields().decode(*parsed, "update manifest");
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

constexpr catalog::DownloadTexts kUpdateTexts{
    .invalidOrigin = "invalid update origin", .needsHTTPS = "updates require HTTPS", .server = "update server"};

bool safeRequestPath(std::string_view path) {
  // The path must already be in cleaned form, so one that cleaning would alter is refused rather
  // than repaired. The search for ".." is by substring and therefore also refuses a
  // harmless-looking name such as "a..b".
  return !core::hasPrefix(path, "/") && core::cleanPath(path) == path && path.find("..") == std::string_view::npos;
}

// Header names are compared without regard to case, the value exactly. The signed size and hash
// describe the archive's own bytes, so a body under another content encoding could not be compared
// with them.
bool encodedOtherwise(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (core::toLower(name) == "content-encoding" && value != "identity") return true;
  }
  return false;
}

// Whether an archive entry's name is one more acceptable name; records it.
bool acceptName(std::string name, const std::string& top, std::set<std::string>& seen) {
  // One trailing slash is dropped, so "top/" and "top" count as the same name and the second of
  // them is refused as a duplicate.
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (core::cleanPath(name) != name || name == "." || name.find('\\') != std::string::npos) return false;
  // The slash is part of the prefix: with top "vqx-1.2.3-linux-amd64", an entry under
  // "vqx-1.2.3-linux-amd64x/" does not match.
  if (name != top && !core::hasPrefix(name, top + "/")) return false;
  // The count is tested before the insertion, so 257 names are accepted and the 258th is refused.
  if (seen.size() >= kMaxArchiveNames || seen.contains(name)) return false;
  seen.insert(std::move(name));
  return true;
}

// Feeds bytes already in memory to the gzip reader. It holds a view and not a copy, so the data
// must outlive the reader; at the end read returns 0.
class MemoryReader final : public catalog::ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // at_ never passes the end of the data, so this subtraction cannot wrap around.
    std::size_t k = std::min(n, data_.size() - at_);
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

// A static ELF program for the release's architecture.
Status checkProgram(std::string& bytes, const std::string& arch) {
  if (!catalog::libelfReady()) return core::fail("update is not an ELF executable");
  catalog::ElfHandle elf(elf_memory(bytes.data(), bytes.size()));
  if (elf.get() == nullptr || elf_kind(elf.get()) != ELF_K_ELF) return core::fail("update is not an ELF executable");
  GElf_Ehdr header;
  if (gelf_getehdr(elf.get(), &header) == nullptr) return core::fail("update is not an ELF executable");
  // Machine numbers of the ELF standard: 183 is AArch64 and 62 is x86-64. Each arch other than
  // arm64 is held to 62, which suffices because verify admits no package arch but amd64 and arm64.
  int machine = arch == "arm64" ? 183 : 62;
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != machine) {
    return core::fail("update executable has the wrong architecture");
  }
  std::size_t count = 0;
  // Asked of libelf instead of read from the header, whose 16-bit field cannot hold very large
  // counts.
  if (elf_getphdrnum(elf.get(), &count) != 0) return core::fail("update is not an ELF executable");
  for (std::size_t i = 0; i < count; i++) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr) {
      return core::fail("update is not an ELF executable");
    }
    // A PT_INTERP segment names the dynamic loader a program needs, so its presence shows that the
    // program is not static.
    if (ph.p_type == PT_INTERP) return core::fail("VQX updater requires the official static executable");
  }
  return core::ok();
}

// The temporary file of one replacement: removed on every way out until it
// has been renamed into place. It carries its maker's lock for its whole
// life, so the next update can tell a killed update's leftover from a live
// one's.
class Staged {
 public:
  Staged() = default;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status create(const std::string& dir) {
    // Each attempt draws a new random name. A name that exists, or a file lost before it could be
    // locked, costs one of the eight attempts; other errors from opening end the loop at once.
    for (int attempt = 0; attempt < 8; attempt++) {
      std::string path = dir + "/" + std::string(kStagedPrefix) + core::randomHex(8);
      auto fd = core::openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (!fd) {
        if (fd.error().is(EEXIST)) continue;
        return std::unexpected(fd.error());
      }
      // Another update's cleaner may have taken the fresh file before this
      // lock: then it is not ours to remove, and another name is tried.
      auto lock = core::lockMade(path);
      // Comparing device and inode shows whether the locked file is the one just created. The path
      // alone could by now name a different file.
      struct stat written {}, locked {};
      if (!lock || ::fstat(fd->get(), &written) != 0 || ::fstat(lock->fd(), &locked) != 0 ||
          written.st_dev != locked.st_dev || written.st_ino != locked.st_ino) {
        continue;
      }
      // Set only once the file is known to be this object's own, because a non-empty path_ is what
      // makes the destructor unlink it.
      path_ = path;
      fd_ = std::move(*fd);
      lock_ = std::move(*lock);
      // The umask can take bits away from the mode given at opening, so the mode is set again
      // explicitly.
      if (::fchmod(fd_.get(), 0600) != 0) return std::unexpected(core::pathError("chmod", path_, errno));
      return core::ok();
    }
    return core::fail("cannot create a temporary file beside the VQX executable");
  }

  const std::string& path() const { return path_; }

  // Can be called once, after create, since it gives up the descriptor. The mode changes before
  // the sync so that the sync follows both the data and the final mode, and the file is closed
  // because Linux refuses to execute a file that is open for writing.
  Status write(std::string_view bytes) {
    if (auto s = core::writeAll(fd_.get(), bytes); !s) return s;
    if (::fchmod(fd_.get(), 0755) != 0) return std::unexpected(core::pathError("chmod", path_, errno));
    if (auto s = core::fsyncFd(fd_.get(), path_); !s) return s;
    // Released before closing, so that the UniqueFd does not close the same number a second time
    // when close reports an error.
    int fd = fd_.release();
    if (::close(fd) != 0) return std::unexpected(core::pathError("close", path_, errno));
    return core::ok();
  }

  Status renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return std::unexpected(core::sysError(fmt::format("rename {} {}", path_, target), errno));
    }
    // The old name no longer exists after a successful rename, so the destructor has nothing to
    // remove. A failed rename keeps path_ and the file is still cleaned up.
    path_.clear();
    return core::ok();
  }

 private:
  core::FileLock lock_;  // released after the destructor's unlink
  std::string path_;
  core::UniqueFd fd_;
};

// One child that leads a group of its own, started on the calling thread
// (its parent-death signal comes when that thread ends, and the check
// waits for it there): whatever is left of its group is killed before the
// child is reaped, while its pid still names the group, so nothing it
// started outlives the check.
class GroupEnding final : public core::PidfdProcesses {
 public:
  Result<core::Child> start(core::SpawnOptions options) override {
    // With a process group of its own, the child's pid is also the group's id, which is what wait
    // relies on when it signals the group.
    options.newSession = false;
    options.newProcessGroup = true;
    auto child = core::spawnChild(options);
    if (child) group_ = child->pid;
    return child;
  }
  Result<core::ExitStatus> wait(const core::Context& ctx, int pidfd) override {
    // A negative pid addresses the whole group. The test matters because group_ is 0 until a start
    // succeeds, and kill with 0 would signal this process's own group.
    if (group_ > 0) ::kill(-group_, SIGKILL);
    return PidfdProcesses::wait(ctx, pidfd);
  }

 private:
  pid_t group_ = 0;
};

// A release whose executable was cut short still reads as ELF; only running
// it shows that it starts. It must name exactly the release it came in, with
// nothing from this account's environment to lean on.
Status startsAs(const core::Context& ctx, const std::string& path, const Release& release) {
  // The output must match in full, final newline included. Release 1.2.3 for amd64 has to print
  // "VQX 1.2.3 linux amd64" and a newline, and nothing else.
  const std::string want = fmt::format("VQX {} linux {}\n", release.version, release.architecture);
  const auto refused = [&](std::string_view why) {
    return core::failf("the new VQX executable does not run as release {} ({}); the installed one was left unchanged",
                       release.version, why);
  };
  // Killed with this process should that die first.
  core::SpawnOptions spawn{.argv = {path, "--version"},
                           .env = std::vector<std::string>{kCheckPath},
                           .dir = "/",
                           .parentDeathSignal = SIGKILL};
  // Its answer is what it wrote by its exit: a descendant that keeps the
  // output open does not hold the check up.
  core::RunOptions limits{.timeout = kStartCheckTimeout, .context = ctx, .maxStdout = 4096, .maxStderr = 4096,
                          .grace = std::chrono::milliseconds(500),
                          .outputAfterExit = kCheckOutputAfterExit};
  // Every run gets a new GroupEnding, so a retry never holds the group id of an earlier child.
  auto runOnce = [&] {
    GroupEnding processes;
    return core::run(processes, spawn, limits);
  };
  auto ran = runOnce();
  // A child forked elsewhere in this process while the file was still open
  // for writing holds that descriptor until its own exec.
  for (int retry = 0; !ran && ran.error().is(ETXTBSY) && retry < 40; retry++) {
    ::usleep(25'000);
    ran = runOnce();
  }
  // Tested ahead of the other outcomes, so a cancelled check is reported as cancelled and not as a
  // release that fails to run.
  if (ctx.done()) return std::unexpected(ctx.err());
  if (!ran) return refused(ran.error().message);
  if (ran->timedOut) return refused("no answer within the time limit");
  if (!ran->status.success()) return refused(core::exitText(ran->status));
  // The message quotes at most the first 200 bytes of the output, though up to 4096 may have been
  // captured.
  if (ran->out != want) {
    return refused("it reported " + core::quote(std::string_view(ran->out).substr(0, 200)) + " as its version");
  }
  return core::ok();
}

// What is shown of a release; the signed entry and the document stay private.
const core::Fields<Release>& releaseFields() {
  static const core::Fields<Release> table{
      core::field("version", &Release::version),
      core::field("architecture", &Release::architecture),
      core::field("updateAvailable", &Release::updateAvailable),
  };
  return table;
}

}  // namespace

core::Json toJson(const Release& release) { return releaseFields().encode(release); }

Result<std::array<std::int32_t, 3>> versionParts(std::string_view version) {
  constexpr std::string_view kInvalid = "invalid stable release version";
  if (version.size() > 32) return core::fail(std::string(kInvalid));
  auto parts = core::split(version, '.');
  if (parts.size() != 3) return core::fail(std::string(kInvalid));
  for (const auto& p : parts) {
    // A lone "0" is a valid number, but "01" is not, so each version has exactly one spelling.
    // That matters because versions are also compared as text and built into paths.
    if (p.empty() || (p.size() > 1 && p[0] == '0')) return core::fail(std::string(kInvalid));
    for (char c : p) {
      // Checking for digits first keeps out a minus sign, which from_chars would accept.
      if (c < '0' || c > '9') return core::fail(std::string(kInvalid));
    }
  }
  std::array<std::int32_t, 3> out{};
  for (std::size_t i = 0; i < 3; i++) {
    const auto& p = parts[i];
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), out[i]);
    // Too large a number gets its own error with ERANGE: "2147483648" is one more than a signed
    // 32-bit integer holds.
    if (ec == std::errc::result_out_of_range) {
      return std::unexpected(Error{"parsing " + core::quote(p) + ": value out of range", ERANGE});
    }
    if (ec != std::errc() || end != p.data() + p.size()) return core::fail(std::string(kInvalid));
  }
  return out;
}

Result<bool> newer(std::string_view candidate, std::string_view running) {
  auto c = versionParts(candidate);
  if (!c) return std::unexpected(c.error());
  auto r = versionParts(running);
  // A running version that does not parse is taken for a development build, while a bad candidate
  // returns its own parse error.
  if (!r) return core::fail("this development build cannot update itself; install an official stable release");
  for (std::size_t i = 0; i < 3; i++) {
    // The first differing number decides. For 1.10.0 against 1.9.9 the first numbers tie and 10 >
    // 9 gives true, where a comparison as text would say the opposite. Equal versions fall through
    // to false.
    if ((*c)[i] != (*r)[i]) return (*c)[i] > (*r)[i];
  }
  return false;
}

Result<std::string> executable(std::string_view archive, const Release& release) {
  if (!release.verified || !release.updateAvailable) return core::fail(std::string(kNotNewer));
  const Archive& signedArchive = release.entry.archive;
  // Size is compared first, so bytes of the wrong length are refused without being hashed. Nothing
  // is decompressed until both match.
  if (static_cast<std::int64_t>(archive.size()) != signedArchive.size ||
      catalog::sha256Hex(archive) != signedArchive.sha256) {
    return core::fail("update checksum differs from signed release");
  }
  const std::string top = "vqx-" + release.version + "-linux-" + release.architecture;
  const std::string program = top + "/vqx";

  // Each reader pulls from the one declared before it: raw bytes, gunzip, limit, tar. Locals are
  // destroyed in reverse, so no reader outlives its source.
  MemoryReader source(archive);
  catalog::GzipReader gunzip(source);
  catalog::LimitReader limited(gunzip, kTarStreamLimit);
  catalog::TarReader tar(limited);
  std::set<std::string> seen;
  std::int64_t total = 0;
  std::optional<std::string> found;
  for (;;) {
    // Three outcomes: an error from the stream, an empty value at the end of the archive, or the
    // next entry.
    auto next = tar.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const catalog::TarEntry& e = **next;
    if (!acceptName(e.name, top, seen)) return core::fail(std::string(kUnsafePath));
    // In tar, type '5' is a directory, and both '0' and a NUL byte mark a regular file. Links,
    // devices and other types end in the refusal below.
    if (e.type == '5') {
      if (e.mode != 0755) return core::fail("invalid archive directory mode");
      continue;
    }
    bool regular = e.type == '0' || e.type == '\0';
    // The mask 07000 covers the setuid, setgid and sticky bits, which no file in the archive may
    // carry.
    if (!regular || e.size < 0 || (e.mode & 07000) != 0) {
      return core::fail("update archive contains a link or special file");
    }
    // Sums the sizes the headers declare, before the buffer for the executable is allocated. Files
    // of 60 MiB and 50 MiB come to 110 MiB and exceed the 100 MiB limit.
    total += e.size;
    if (total > kMaxArchiveBytes) return core::fail("expanded update exceeds its limit");
    std::string name = e.name;
    // acceptName refuses a repeated name, so this branch cannot run twice and found is not
    // overwritten. Other files have their headers checked but their contents are not kept.
    if (name == program) {
      if (e.mode != 0755 || e.size == 0) return core::fail("invalid update executable");
      std::string bytes(static_cast<std::size_t>(e.size), '\0');
      auto n = catalog::readFull(tar, bytes.data(), bytes.size());
      if (!n) return std::unexpected(n.error());
      found = std::move(bytes);
    } else if (e.mode != 0644) {
      return core::fail("unexpected update file mode");
    }
  }
  if (!found) return core::fail("update executable is missing");
  // Runs after the loop, so a bad entry behind the executable still refuses the whole archive.
  if (auto s = checkProgram(*found, release.architecture); !s) return std::unexpected(s.error());
  return std::move(*found);
}

Result<std::string> Client::request(const core::Context& ctx, std::string_view path, std::uint64_t limit) const {
  auto base = catalog::downloadOrigin(origin, kUpdateTexts);
  if (!base) return std::unexpected(base.error());
  if (!safeRequestPath(path)) return core::fail("invalid update path");

  http::Request req;
  req.method = "GET";
  req.url = *base + "/" + std::string(path);
  req.headers = {{"Accept-Encoding", "identity"}, {"User-Agent", std::string(kUserAgent)}};

  auto stream = catalog::openWithoutRedirects(ctx, &http, req, kUpdateTexts);
  if (!stream) return std::unexpected(stream.error());
  // A declared length over the limit is refused before any of the body is read. The length may be
  // absent, so the loop below counts for itself.
  if (auto declared = stream->contentLength(); declared && *declared > limit) {
    stream->close();
    return core::fail("oversized update download");
  }
  if (encodedOtherwise(stream->headers())) {
    stream->close();
    return core::fail("unexpected encoded update");
  }
  // One byte more than allowed is read, to tell a body of exactly limit bytes from a longer one:
  // with limit 1,048,576 reading stops at 1,048,577 and is refused. At UINT64_MAX the addition
  // would wrap to 0 and nothing would be read, so the limit is used as it is.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string body;
  if (auto declared = stream->contentLength()) body.reserve(static_cast<std::size_t>(std::min(*declared, cap)));
  std::string chunk(64 * 1024, '\0');
  while (body.size() < cap) {
    auto n = stream->read(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), cap - body.size())));
    if (!n) {
      stream->close();
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    body.append(chunk.data(), *n);
  }
  stream->close();
  if (body.size() > limit) return core::fail("oversized update download");
  return body;
}

Result<Release> Client::verify(std::string_view document, std::string_view runningVersion) const {
  if (document.size() > kMaxFeedBytes) return core::fail("oversized update manifest");
  // Declared outside the block so that these two texts survive while the parsed envelope is freed
  // at its end.
  std::string payloadText, signatureText;
  {
    core::ParseOptions options;
    options.maxBytes = kMaxFeedBytes;
    auto envelope = core::parseJSON(document, options);
    if (!envelope || !envelope->is_object() || !envelopeText(*envelope, "payload", payloadText) ||
        !envelopeText(*envelope, "signature", signatureText)) {
      return core::fail("invalid update envelope");
    }
  }
  auto payload = decodeWrapped(payloadText);
  if (!payload) return core::fail("invalid update payload");
  auto signature = decodeWrapped(signatureText);
  if (!signature) return core::fail("invalid update signature");
  // The signature covers the decoded payload bytes, not the envelope's text. Ed25519 keys have 32
  // bytes and signatures 64; both lengths are tested before the verifier is called.
  if (key.size() != 32 || signature->size() != 64 || !catalog::verifySignature(*payload, *signature, key)) {
    return core::fail("invalid update signature");
  }

  auto manifest = readManifest(*payload);
  if (!manifest) return core::fail("invalid update manifest");

  auto generated = catalog::parseRFC3339Time(manifest->generatedAt);
  auto expires = catalog::parseRFC3339Time(manifest->expiresAt);
  // A client whose now is an empty function falls back to the system clock.
  auto current = catalog::UTCTime::from(now ? now() : SystemClock::now());
  // At 12:00:00 a generatedAt up to 12:05:00 passes, while an expiresAt of exactly 12:00:00 has
  // already expired. Expiry must also come after generation, by no more than the longest lifetime.
  if (!generated || !expires || *generated > current.plusSeconds(kClockSkewSeconds) || !(*expires > current) ||
      !(*expires > *generated) || *expires > generated->plusSeconds(kMaxLifetimeSeconds)) {
    return core::fail("update manifest has expired or has an invalid lifetime");
  }
  // Two packages, together with the loop's refusal of other or repeated architectures, mean that
  // amd64 and arm64 each appear exactly once.
  if (manifest->schemaVersion != 1 || manifest->platform != "linux-cli" || !manifest->productionQualified ||
      manifest->packages.size() != 2) {
    return core::fail("update is not a qualified Linux release");
  }
  // Proves that the version is digits and dots before it goes into the expected archive path.
  if (auto parts = versionParts(manifest->version); !parts) return std::unexpected(parts.error());

  std::optional<PackageEntry> mine;
  std::set<std::string> arches;
  for (const auto& e : manifest->packages) {
    // insert reports false in second for an architecture already seen. The hash must be in lower
    // case because executable compares it as text.
    if ((e.arch != "amd64" && e.arch != "arm64") || !arches.insert(e.arch).second || e.version != manifest->version ||
        e.archive.size < 1 || e.archive.size > kMaxArchiveBytes || !core::isLowerHex(e.archive.sha256, 64)) {
      return core::fail("invalid update architecture or archive");
    }
    // The path has to equal the one built from the entry's own version, arch and hash, so an entry
    // cannot point to the archive of another release or architecture.
    if (e.archive.path !=
        fmt::format(fmt::runtime(kArchivePathFormat), manifest->version, e.arch, e.archive.sha256, manifest->version,
                    e.arch)) {
      return core::fail("update archive identity mismatch");
    }
    // The loop goes on after a match, so a fault in the other architecture's entry also refuses
    // the feed.
    if (e.arch == arch) mine = e;
  }
  if (!mine) return core::fail("this architecture has no VQX update");
  auto available = newer(manifest->version, runningVersion);
  if (!available) return std::unexpected(available.error());

  Release r;
  r.version = manifest->version;
  r.architecture = arch;
  r.updateAvailable = *available;
  r.entry = std::move(*mine);
  // Set at the end, once every check has passed; executable and validateRelease refuse a Release
  // without it.
  r.verified = true;
  r.envelope = std::string(document);
  r.origin = origin;
  return r;
}

Result<Release> Client::check(const core::Context& ctx, const std::string& runningVersion) const {
  auto document = request(ctx, kFeedPath, kMaxFeedBytes);
  if (!document) return std::unexpected(document.error());
  return verify(*document, runningVersion);
}

Result<Release> Client::validateRelease(std::string_view runningVersion, const Release& release) const {
  // Binds the release to this client's origin, so one obtained through a client for another
  // download server is not accepted here.
  if (!release.verified || release.origin != origin || release.envelope.empty()) {
    return core::fail("update plan has no authenticated release from this download service");
  }
  // The clock is read anew, so a document valid when the plan was made can have expired by now.
  // The running version counts too: a plan from 1.2.3 to 1.2.4 is refused once 1.2.4 is running,
  // as updateAvailable changes from true to false.
  auto fresh = verify(release.envelope, runningVersion);
  if (!fresh) return std::unexpected(fresh.error());
  if (fresh->version != release.version || fresh->architecture != release.architecture ||
      fresh->updateAvailable != release.updateAvailable || fresh->entry != release.entry) {
    return core::fail("VQX release changed since the update plan was prepared; check again");
  }
  return fresh;
}

Result<Release> Client::install(const core::Context& ctx, const std::string& runningVersion,
                                const std::string& executablePath) const {
  auto release = check(ctx, runningVersion);
  if (!release) return std::unexpected(release.error());
  if (!release->updateAvailable) return release;
  return installRelease(ctx, runningVersion, executablePath, *release);
}

Result<Release> Client::installRelease(const core::Context& ctx, const std::string& runningVersion,
                                       const std::string& executablePath, const Release& given) const {
  // From here on the code uses the newly verified copy and not the one the caller gave.
  auto release = validateRelease(runningVersion, given);
  if (!release) return std::unexpected(release.error());
  if (!release->updateAvailable) return release;

  if (!core::hasPrefix(executablePath, "/")) return core::fail("update target must be absolute");
  const std::string dir = core::dirName(executablePath);
  // lstat does not follow a link, so a symlinked directory fails the test for a directory. The
  // mask 022 picks out write permission for group and others: 0755 passes, 0775 does not.
  auto dirInfo = core::lstatPath(dir);
  if (!dirInfo) return std::unexpected(dirInfo.error());
  if (!S_ISDIR(dirInfo->st_mode) || (dirInfo->st_mode & 022) != 0) {
    return core::fail("executable directory must not be a symlink or publicly writable");
  }
  auto before = core::lstatPath(executablePath);
  if (!before) return std::unexpected(before.error());
  // The rename replaces a single name, so with a second hard link the other name would go on
  // pointing to the old program; hence the link count of 1.
  if (!S_ISREG(before->st_mode) || (before->st_mode & 022) != 0 || before->st_uid != ::geteuid() ||
      before->st_nlink != 1) {
    return core::fail(
        "VQX must be a regular executable owned by this account; install it in ~/.local/bin before using self-update");
  }

  constexpr std::string_view kUnsafeLock = "unsafe update lock";
  // The held lock, not the presence of this file, signals a running update, and nothing here
  // deletes the file. The lock lasts until the function returns, so it covers the download, the
  // rename and the directory sync.
  const std::string lockPath = executablePath + ".update.lock";
  auto lockFd = core::openPrivateFile(lockPath, O_RDWR | O_CREAT,
                                      {.exactMode = 0600, .wrongKind = kUnsafeLock, .notOwned = kUnsafeLock,
                                       .badMode = kUnsafeLock});
  if (!lockFd) return std::unexpected(lockFd.error());
  auto lock = core::tryLock(std::move(*lockFd), lockPath);
  if (!lock) {
    if (lock.error().is(EWOULDBLOCK)) return core::fail("another VQX update is already running");
    return std::unexpected(lock.error());
  }
  // Killed updates' new executables; a live one's is locked.
  core::removeUnlockedLeftovers(dir, kStagedPrefix, core::Leftover::file);

  std::string program;
  {
    const Archive& archive = release->entry.archive;
    // The signed size is the download limit: a longer body fails in request, a shorter one at the
    // size check in executable.
    auto bytes = request(ctx, archive.path, static_cast<std::uint64_t>(archive.size));
    if (!bytes) return std::unexpected(bytes.error());
    auto extracted = executable(*bytes, *release);
    if (!extracted) return std::unexpected(extracted.error());
    program = std::move(*extracted);
  }  // the archive is let go before the new file is written

  // Created in the target's directory, since a rename cannot cross file systems. Being declared
  // after the lock, it is destroyed first, so a failed update removes its file while still holding
  // the update lock.
  Staged staged;
  if (auto s = staged.create(dir); !s) return std::unexpected(s.error());
  if (auto s = staged.write(program); !s) return std::unexpected(s.error());
  if (auto s = startsAs(ctx, staged.path(), *release); !s) return std::unexpected(s.error());
  // The download can take minutes. A different device or inode shows that something else replaced
  // the installed file meanwhile, and that newer file must not be overwritten.
  auto after = core::lstatPath(executablePath);
  if (!after || after->st_dev != before->st_dev || after->st_ino != before->st_ino) {
    return core::fail("VQX executable changed during its update");
  }
  if (ctx.done()) return std::unexpected(ctx.err());
  // Repeated as the last check before the rename, because the feed may have expired during the
  // download and the test run.
  auto confirmed = validateRelease(runningVersion, *release);
  if (!confirmed) return std::unexpected(confirmed.error());
  if (auto s = staged.renameTo(executablePath); !s) return std::unexpected(s.error());
  // Without this sync a crash could undo the rename. By now the new executable is in place, so the
  // error says that the replacement itself happened.
  if (auto s = core::syncDirectory(dir); !s) {
    return std::unexpected(core::wrap("VQX was replaced but its directory could not be synced", s.error()));
  }
  return confirmed;
}

Client newClient() {
  Client c;
  c.origin = build::kDownloadOrigin;
  // A key that does not decode becomes empty and raises no error here; verify then refuses each
  // document because the key is not 32 bytes long.
  c.key = core::base64Decode(build::kCatalogPublicKey).value_or("");
  http::Options options;
  options.timeout = kRequestTimeout;
  options.maxRedirects = 0;
  c.http = http::Client(std::move(options));
  return c;
}

}  // namespace vqx::updater
