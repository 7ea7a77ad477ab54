// Configuration generations: the web directory, the writing of a generation
// and the two links that name the committed and the confirmed one. A
// generation is complete and validated by the router before any link names
// it, and never changes afterwards, so readers need no lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/capture/sdk.h"
#include "internal/core/files.h"
#include "internal/core/private_files.h"
#include "internal/core/process.h"
#include "internal/core/process_stat.h"
#include "internal/core/text.h"
#include "internal/phpconfig/arguments.h"
#include "internal/web/caddyfile.h"
#include "internal/web/fpm_pool.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"

namespace vqx::web {

namespace {

constexpr std::size_t kDiagnosticWindow = 64 << 10;
constexpr std::size_t kMaxDiagnostic = 4096;
// Relative, so the kernel resolves a link's target from the web directory that holds the link.
// commitPointer writes this prefix and readPointer demands it.
constexpr std::string_view kGenerationsPrefix = "generations/";

// The name is joined into a path under the web directory, so both pointer functions refuse
// anything but these two.
bool isPointer(std::string_view name) { return name == "current" || name == "active"; }

std::string webDir(const std::string& dataRoot) { return dataRoot + "/web"; }

// The cause's text only: a generation that went missing must not read as the
// "does not exist" of a data root that never enabled routing.
Error describeCause(std::string_view text, const Error& cause) { return Error{std::string(text) + cause.message}; }

// A worker is installed by this generation when it is new, or its site was
// disabled (or absent) in the previous one.
bool carriedOver(const Site& site, const State& previous) {
  for (const auto& old : previous.sites) {
    // The first entry with this id decides. A site that was enabled but now has another worker
    // name counts as not carried over, so stage writes files for the new name.
    if (old.id == site.id) return old.enabled && old.worker == site.worker;
  }
  return false;
}

// Leaves a PHP site two files, the interpreter arguments (.php.json) and the pool (.conf), and a
// site of another kind one .env.json. It can fail between the two PHP files, for instance when fpm
// refuses a "$" in a value; stage then fails too.
Status writeWorkerFiles(const Manager& m, const std::string& dir, const Site& site) {
  if (auto s = m.validateSite(site); !s) return s;
  auto environment = readEnvironment(site.environmentFile);
  if (!environment) return std::unexpected(environment.error());
  if (site.kind == "php") {
    auto package = m.load(m.root, site.packageID);
    if (!package) return std::unexpected(package.error());
    auto arguments = phpconfig::arguments(m.root, package->dir, site.id, package->package);
    if (!arguments) return std::unexpected(arguments.error());
    if (site.capture) {
      auto sdk = capture::sdkPath(m.root);
      if (!sdk) return std::unexpected(sdk.error());
      arguments->push_back("-d");
      arguments->push_back("auto_prepend_file=" + *sdk);
    }
    if (auto s = workspace::atomic(dir + "/" + site.worker + ".php.json", core::Json(*arguments)); !s) return s;
    auto pool = fpm(*environment, site);
    if (!pool) return std::unexpected(pool.error());
    return workspace::atomicBytes(dir + "/" + site.worker + ".conf", *pool, 0600);
  }
  // Starts as an object so that a site without variables is written as {} and not as null.
  core::Json env = core::Json::object();
  for (const auto& [name, value] : *environment) env[name] = value;
  return workspace::atomic(dir + "/" + site.worker + ".env.json", env);
}

}  // namespace

// Creates the web directory before its children, then checks each one's ownership, so a directory
// that already existed must pass the same test as a new one.
Status Manager::setup() const {
  std::string w = webDirectory();
  for (const std::string& dir : {w, w + "/generations", w + "/run", w + "/logs", w + "/storage"}) {
    if (auto s = workspace::ensure(dir); !s) return s;
    if (auto s = ownedPath(dir, true, true); !s) return s;
  }
  // The limit is tested on the admin socket only, but the share sockets rest on it too:
  // "/run/share-https" is 16 bytes against the 11 of "/admin.sock", so their paths are at most
  // five bytes longer.
  if ((w + "/admin.sock").size() > kMaxSocketPath) {
    return core::fail("VQX_HOME is too long for the private web control socket");
  }
  return core::ok();
}

// Builds the generation's directory and returns its path without touching either link. The first
// failing step ends the work and leaves the directory as it stands, so a caller may commit the
// revision only after success.
Result<std::string> Manager::stage(const core::Context& ctx, const State& next, const State& previous) const {
  // The revision becomes a directory name: nothing but a fresh identifier.
  if (!core::isLowerHex(next.revision, 32)) return core::fail("invalid web state revision");
  std::string generations = webDirectory() + "/generations";
  std::string dir = generations + "/" + next.revision;
  // An existing directory is an error, not a reuse: a revision that was staged before can never be
  // written over.
  while (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EINTR) return std::unexpected(core::pathError("mkdir", dir, errno));
  }
  if (auto s = workspace::atomic(dir + "/state.json", toJson(next)); !s) return std::unexpected(s.error());
  // Comes before the worker files and the router runs, so the directory already names the process
  // building it while those are under way.
  if (auto s = recordCandidate(dir); !s) return std::unexpected(s.error());
  for (const auto& site : next.sites) {
    if (!site.enabled || site.worker.empty() || carriedOver(site, previous)) continue;
    if (auto s = writeWorkerFiles(*this, dir, site); !s) return std::unexpected(s.error());
  }
  auto caddyfile = render(root, next);
  if (!caddyfile) return std::unexpected(caddyfile.error());
  if (auto s = workspace::atomicBytes(dir + "/Caddyfile", *caddyfile, 0600); !s) return std::unexpected(s.error());
  // The router adapts the file just written, and its standard output is the JSON that adjustJSON
  // corrects.
  auto adapted = caddy(ctx, {"adapt", "--adapter", "caddyfile", "--config", dir + "/Caddyfile"}, next);
  if (!adapted) return std::unexpected(adapted.error());
  auto json = adjustJSON(*adapted, next);
  if (!json) return std::unexpected(json.error());
  if (auto s = workspace::atomicBytes(dir + "/caddy.json", *json, 0600); !s) return std::unexpected(s.error());
  // Validates the corrected JSON from disk, not the Caddyfile, so a renewal interval set by
  // adjustJSON is checked too.
  if (auto v = caddy(ctx, {"validate", "--config", dir + "/caddy.json"}, next); !v) return std::unexpected(v.error());
  // First the entries of the files inside, then the entry of the directory itself. Both must be on
  // disk before a link may name this generation, or a crash could leave the link pointing at
  // nothing.
  if (auto s = syncDir(dir); !s) return std::unexpected(s.error());
  if (auto s = syncDir(generations); !s) return std::unexpected(s.error());
  return dir;
}

Status Manager::validateSite(const Site& site) const {
  // A proxy site serves no files of its own, so it has no root to check.
  if (site.kind != "proxy") {
    if (auto s = persistent(site.root); !s) return s;
    if (auto s = ownedPath(site.root, true, false); !s) return s;
  }
  if (site.kind == "node") {
    if (auto s = ownedPath(site.root + "/" + site.entry, false, false); !s) {
      return std::unexpected(core::wrap("Node entry", s.error()));
    }
  }
  if (!site.environmentFile.empty()) {
    if (auto s = persistent(site.environmentFile); !s) return s;
    // The variables are thrown away here; reading them only refuses a bad file early.
    // writeWorkerFiles reads the file again for its content.
    if (auto e = readEnvironment(site.environmentFile); !e) return std::unexpected(e.error());
  }
  return core::ok();
}

Result<std::string> Manager::caddy(const core::Context& ctx, const std::vector<std::string>& arguments,
                                   const State& state, std::chrono::milliseconds deadline) const {
  // The package comes from the state passed in, so stage has the next state's router judge the
  // next state's configuration, even when that state changes the router.
  auto package = load(root, state.caddyPackageID);
  if (!package) return std::unexpected(package.error());
  return runRouter(ctx, *package, arguments, deadline);
}

Result<std::string> Manager::runRouter(const core::Context& ctx, const catalog::InstalledPackage& package,
                                       const std::vector<std::string>& arguments,
                                       std::chrono::milliseconds deadline) const {
  auto executable = package.package.executables.find("caddy");
  if (package.package.kind != "caddy" || executable == package.package.executables.end()) {
    return core::fail("web router is not an authenticated Caddy package");
  }
  std::string log = webDirectory() + "/logs/router.json";
  // Remembers which log file was there and how long it was, so that validationDiagnostic can leave
  // out errors of earlier runs. It must be taken before the router starts; a missing log leaves it
  // empty.
  std::optional<struct stat> before;
  if (auto st = core::lstatPath(log)) before = *st;

  core::SpawnOptions spawn;
  spawn.argv = {package.dir + "/" + executable->second};
  spawn.argv.insert(spawn.argv.end(), arguments.begin(), arguments.end());
  spawn.env = {"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_DATA_HOME=" + webDirectory() + "/storage"};
  core::RunOptions limits;
  limits.timeout = deadline;
  limits.context = ctx;
  limits.grace = std::chrono::milliseconds(0);  // killed at the deadline
  limits.maxStdout = 64 << 20;
  auto r = core::run(std::move(spawn), limits);
  Error cause;
  std::string standardError;
  // The order matters: a run killed at its deadline or by a cancel also has a failing exit status,
  // so those causes are tested before the status.
  if (!r) {
    cause = r.error();
  } else if (r->timedOut) {
    cause = Error{"no answer within the router's time limit, " + core::exitText(r->status)};
  } else if (r->cancelled) {
    cause = Error{ctx.err().message + ", " + core::exitText(r->status)};
  } else if (!r->status.success()) {
    // Truncation is tested last, for a run that succeeded: its cut output would otherwise be
    // returned as a complete answer.
    cause = Error{core::exitText(r->status)};
  } else if (r->outTruncated) {
    cause = Error{"router output exceeds its limit"};
  } else {
    return std::move(r->out);
  }
  // Without a result the program left no standard error, and the message rests on the cause and
  // the log alone.
  if (r) standardError = r->err;
  std::string text = core::trimSpace(standardError);
  std::string diagnostic = validationDiagnostic(log, before);
  if (!diagnostic.empty()) text = core::trimSpace(text + "\n" + diagnostic);
  return std::unexpected(Error{"web configuration did not validate: " + text + " (" + cause.message + ")", cause.code});
}

// Returns the message of the last fitting error the router logged since the earlier look, or ""
// when the log cannot be opened or read. It only enriches an error already found, so its own
// failures are not reported.
std::string validationDiagnostic(const std::string& logPath, const std::optional<struct stat>& before) {
  auto fd = core::openForRead(logPath);
  if (!fd) return "";
  auto st = core::fstatFd(fd->get(), logPath);
  if (!st || !S_ISREG(st->st_mode)) return "";
  off_t size = st->st_size;
  off_t start = 0;
  // The old length is a valid start only in the same file, by device and inode, that has not
  // shrunk. After a rotation or truncation the reading starts at 0.
  if (before && before->st_dev == st->st_dev && before->st_ino == st->st_ino && size >= before->st_size) {
    start = before->st_size;
  }
  // Keeps the newest 64 KiB: with 100000 bytes before and 200000 now, the start moves from 100000
  // to 200000 - 65536 = 134464.
  if (size - start > static_cast<off_t>(kDiagnosticWindow)) start = size - static_cast<off_t>(kDiagnosticWindow);
  std::string bytes(kDiagnosticWindow, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto n = ::pread(fd->get(), bytes.data() + got, bytes.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    // The log may be shorter than the window, or shrink meanwhile; the buffer is cut to what was
    // read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  std::string last;
  for (const auto& line : core::split(bytes, '\n')) {
    auto parsed = core::parseJSON(line, {.maxBytes = line.size(), .rejectDuplicateKeys = true});
    // The window can begin in the middle of a line; such a fragment, like the empty text after the
    // last newline, does not parse as an object and is skipped.
    if (!parsed || !parsed->is_object()) continue;
    const core::Json& value = *parsed;
    auto level = value.find("level");
    if (level == value.end() || !level->is_string() || level->get<std::string>() != "error") continue;
    // Entries that name a logger or carry a request are passed over, leaving only errors logged
    // without either.
    if (value.contains("logger") || value.contains("request")) continue;
    auto msg = value.find("msg");
    // An overlong message is skipped whole, so an earlier one that fits can still be returned.
    if (msg == value.end() || !msg->is_string() || msg->get<std::string>().size() > kMaxDiagnostic) continue;
    last = msg->get<std::string>();
  }
  return last;
}

// Field 22 of /proc/PID/stat is the start time in clock ticks since boot. Together with the pid it
// tells a process from a later one that was given the same number.
Result<std::string> processIdentity(pid_t pid) {
  auto stat = core::readProcessStat(pid);
  if (!stat) return std::unexpected(stat.error());
  if (stat->ended() || stat->field(22).empty()) return core::fail("controller is not alive");
  return std::string(stat->field(22));
}

Result<std::string> bootIdentity() {
  auto text = core::readFileNoFollow("/proc/sys/kernel/random/boot_id", 4096);
  if (!text) return std::unexpected(text.error());
  return core::trimSpace(*text);
}

// Start ticks count from boot, so pid and start time could recur after a restart; the boot id
// makes the three together name one process.
Status recordCandidate(const std::string& generationDirectory) {
  auto boot = bootIdentity();
  if (!boot) return std::unexpected(boot.error());
  auto start = processIdentity(::getpid());
  if (!start) return std::unexpected(start.error());
  core::Json record = core::Json::object();
  record["bootID"] = *boot;
  record["pid"] = static_cast<std::int64_t>(::getpid());
  record["start"] = *start;
  return workspace::atomic(generationDirectory + "/candidate.json", record);
}

Status syncDir(const std::string& path) { return core::syncDirectory(path); }

// Makes the link under a temporary name and renames it over the pointer. The rename is atomic, so
// a reader finds the old generation or the new one, never a missing link.
Status commitPointer(const std::string& dataRoot, const std::string& revision, const std::string& pointer) {
  if (!core::isLowerHex(revision, 32) || !isPointer(pointer)) return core::fail("invalid web generation commit");
  std::string w = webDir(dataRoot);
  std::string temporary = w + "/.next-" + workspace::id();
  std::string target = std::string(kGenerationsPrefix) + revision;
  while (::symlink(target.c_str(), temporary.c_str()) != 0) {
    if (errno != EINTR) return std::unexpected(core::pathError("symlink", temporary, errno));
  }
  // Whatever happens next, the temporary name goes (after a successful
  // rename there is nothing left to remove).
  struct RemoveTemporary {
    // Refers to the local string, which is declared before the cleanup object and therefore
    // outlives it.
    const std::string& path;
    ~RemoveTemporary() { ::unlink(path.c_str()); }
  } cleanup{temporary};
  std::string link = w + "/" + pointer;
  if (::rename(temporary.c_str(), link.c_str()) != 0) return std::unexpected(core::pathError("rename", link, errno));
  // Makes the rename durable. An error from here comes after the switch: the link already names
  // the new revision.
  return syncDir(w);
}

// Follows a pointer to its generation and returns the state only if link, directory, file and
// content all pass, so callers get a validated state or an error.
Result<State> readPointer(const std::string& dataRoot, const std::string& pointer) {
  if (!isPointer(pointer)) return core::fail("invalid web state pointer");
  std::string w = webDir(dataRoot);
  std::string link = w + "/" + pointer;
  std::string target(4096, '\0');
  auto n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) {
    // Saved at once, because the lstat below can overwrite errno.
    int err = errno;
    // Without a committed configuration the link's own error names a file
    // the user never made; say what is missing and how to make it.
    bool neverCommitted = err == ENOENT;
    // A missing "active" alone does not mean routing was never enabled. Only when "current" is
    // absent as well does the user get the advice to enable it; otherwise the link's own error is
    // returned.
    if (neverCommitted && pointer != "current") {
      auto committed = core::lstatPath(w + "/current");
      neverCommitted = !committed && committed.error().is(ENOENT);
    }
    if (neverCommitted) return core::fail(std::string(kEnableRoutingFirst), ENOENT);
    return std::unexpected(core::pathError("readlink", link, err));
  }
  // readlink writes no terminator; the count it returns is the length.
  target.resize(static_cast<std::size_t>(n));
  // Only "generations/" and 32 lower-case hex digits pass, 44 bytes in all, so a link altered by
  // hand cannot lead outside the generations directory.
  if (!core::hasPrefix(target, kGenerationsPrefix) || !core::isLowerHex(target.substr(kGenerationsPrefix.size()), 32)) {
    return core::fail("invalid web generation pointer");
  }
  std::string revision = target.substr(kGenerationsPrefix.size());
  std::string generation = w + "/" + target;
  if (auto s = ownedPath(generation, true, true); !s) {
    return std::unexpected(describeCause(
        "web configuration generation is unavailable; restore its saved files before changing sites: ", s.error()));
  }
  auto json = workspace::read(generation + "/state.json");
  if (!json) return std::unexpected(describeCause("web configuration generation cannot be read: ", json.error()));
  auto state = stateFromJson(*json);
  if (!state) return std::unexpected(describeCause("web configuration generation cannot be read: ", state.error()));
  // The state file must carry the revision its directory is named after; a state.json copied in
  // from another generation is refused.
  if (state->revision != revision) return core::fail("web generation identity differs");
  if (auto s = validate(dataRoot, *state); !s) return std::unexpected(s.error());
  return std::move(*state);
}

// Reads the committed state, which the router need not have confirmed yet; that one is under
// "active".
Result<State> stateFor(const std::string& dataRoot) { return readPointer(dataRoot, "current"); }

}  // namespace vqx::web
