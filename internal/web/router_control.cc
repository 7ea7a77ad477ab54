// Router control: the repair that re-applies the committed generation, the
// confirmed restart of the router unit, the web status document, site logs
// and the on-demand application health check.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/web/health_monitor.h"
#include "internal/web/manager.h"
#include "internal/web/units.h"
#include "internal/workspace/workspace.h"

namespace vqx::web {

namespace {

// 8 MiB, the limit for reading a generation's caddy.json in statusDocument.
constexpr std::size_t kMaxConfig = 8u << 20;
constexpr std::size_t kLogTail = 65536;

// "Name=value" lines, values trimmed.
std::map<std::string, std::string> properties(const std::string& output) {
  // Only the first "=" splits a line, so a value may contain more of them. Lines without one are
  // skipped, and a repeated name keeps its last value.
  std::map<std::string, std::string> out;
  for (const auto& line : core::split(output, '\n')) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[core::trimSpace(std::string_view(line).substr(0, eq))] = core::trimSpace(std::string_view(line).substr(eq + 1));
  }
  return out;
}

}  // namespace

// Runs entirely under the web directory's lock. Workers are brought up and checked before the
// router is touched, so a worker that fails ends the repair with the router left as it was. The
// result is filled in as the steps succeed, so a failed run still carries the state it was working
// on.
Applied Manager::reload(const core::Context& ctx) const {
  Applied out;
  out.status = workspace::withLock(
      ctx, webDirectory(),
      [&]() -> Status {
        auto pointed = readPointer(root, "current");
        if (!pointed) return std::unexpected(pointed.error());
        out.result.state = *pointed;
        const State& state = out.result.state;
        if (auto s = ensureUser(ctx); !s) return s;
        for (const auto& site : state.sites) {
          // Disabled sites and sites without a worker have no unit to start.
          if (!site.enabled || site.worker.empty()) continue;
          const std::string unit = workerUnit(site.worker);
          if (auto s = checkUnit(userUnitDirectory() + "/" + unit, false); !s) return s;
          if (auto started = runCommand(ctx, false, "systemctl", {"--user", "start", unit}); !started.status) {
            return started.status;
          }
          if (auto s = ready(ctx, site); !s) return s;
          if (auto s = enableWorker(ctx, site); !s) return s;
        }
        if (auto s = checkCandidateHealth(ctx, state, State{}); !s) return s;
        if (auto s = installRouter(ctx, state); !s) return s;
        // A running router is left running and only reloaded. One that had to be started is
        // awaited first, because the reload below needs it to answer.
        if (!active(ctx, false, routerUnit())) {
          if (auto s = startRouter(ctx); !s) return s;
          if (auto s = awaitRouter(ctx); !s) return s;
        }
        // The overload that takes a state, not a recursive call.
        if (auto s = reload(ctx, state); !s) return s;
        // Set only once the reload has succeeded. What reconcile and awaitHttps report after this
        // becomes warnings and no longer fails the repair.
        out.result.applied = true;
        out.result.message = "Desired web configuration is active.";
        out.result.warnings = reconcile(ctx, state);
        for (auto& warning : awaitHttps(ctx, state, State{})) out.result.warnings.push_back(std::move(warning));
        return core::ok();
      });
  return out;
}

// restartRouterHeld takes no lock itself, so its caller has to hold this one.
Status Manager::restartRouter(const core::Context& ctx) const {
  return workspace::withLock(ctx, webDirectory(), [&] { return restartRouterHeld(ctx); });
}

// Notes the unit's invocation ID, queues a restart, then polls until a new invocation runs the
// Caddy binary of the current generation and accepts its configuration. The new ID is the proof of
// a restart; an active unit alone could still be the old process.
Status Manager::restartRouterHeld(const core::Context& ctx, int polls, std::chrono::milliseconds interval) const {
  const std::string unit = routerUnit();
  if (auto s = checkUnit("/etc/systemd/system/" + unit, true); !s) return s;
  auto shown = runCommand(ctx, false, "systemctl", {"show", unit, "--property=InvocationID", "--value"});
  if (!shown.status) return shown.status;
  const std::string old = core::trimSpace(shown.output);
  // An empty ID is accepted, as for a unit that has not run yet; any valid new ID then differs
  // from it.
  if (!old.empty() && !core::isLowerHex(old, 32)) return core::fail("cannot verify the current router invocation");
  // With --no-block the command returns once the job is queued, so its success says nothing about
  // the restart itself. That is what the polling finds out.
  if (auto restarted = runCommand(ctx, true, "sudo", {"/usr/bin/systemctl", "restart", "--no-block", unit});
      !restarted.status) {
    return restarted.status;
  }
  // A failure from here on does not take back the restart already queued.
  auto pointed = readPointer(root, "current");
  if (!pointed) return std::unexpected(pointed.error());
  auto package = load(root, pointed->caddyPackageID);
  if (!package) return std::unexpected(package.error());
  auto executable = package->package.executables.find("caddy");
  if (executable == package->package.executables.end()) return core::fail("authenticated package lacks Caddy");
  const std::string program = package->dir + "/" + executable->second;

  for (int attempt = 0; attempt < polls; attempt++) {
    auto now = runCommand(ctx, false, "systemctl", {"show", unit, "--property=MainPID", "--property=InvocationID"});
    // A failed query counts as "not yet" and is tried again at the next poll.
    if (now.status) {
      auto values = properties(now.output);
      auto pid = core::parseInt(values["MainPID"]);
      const std::string& invocation = values["InvocationID"];
      // systemd reports MainPID 0 while a unit has no main process, so a value above 1 is required
      // along with a valid ID that differs from the old one.
      if (pid && *pid > 1 && core::isLowerHex(invocation, 32) && invocation != old) {
        const std::string link = "/proc/" + std::to_string(*pid) + "/exe";
        std::string running;
        char target[4096];
        ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        // readlink neither terminates nor reports a cut-off path; a result that fills the buffer
        // may be truncated and is not used.
        if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
          running.assign(target, static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EACCES || errno == EPERM)) {
          // The capture holds sudo's own warnings too (an unresolvable host
          // name is a common one); the link's target is readlink's last line.
          auto read = runCommand(ctx, false, "sudo", {"-n", "/usr/bin/readlink", "--", link});
          if (read.status) {
            const std::string out = core::trimSpace(read.output);
            // With a single line find_last_of gives npos, and npos + 1 wraps to 0, so the whole
            // text is taken.
            running = out.substr(out.find_last_of('\n') + 1);
          }
        }
        // The order matters: the configuration is sent only after the process is known to be the
        // expected binary and the unit is active. A reload that fails leads to another poll.
        if (!running.empty() && running == program && active(ctx, false, unit) && reload(ctx, *pointed)) {
          return core::ok();
        }
      }
    }
    if (ctx.waitFor(interval)) return core::fail("router restart continues in systemd; inspect vqx web status");
  }
  return core::fail("router restart is not confirmed; inspect systemctl status " + unit);
}

// Takes no lock. Only a missing "current" pointer means that routing is not set up; any other read
// error is returned.
Result<core::Json> Manager::statusDocument(const core::Context& ctx) const {
  core::Json out = core::Json::object();
  auto pointed = readPointer(root, "current");
  if (!pointed) {
    if (pointed.error().code != ENOENT) return std::unexpected(pointed.error());
    out["configured"] = false;
    out["routerRunning"] = false;
    out["configurationApplied"] = false;
    out["sites"] = core::Json::array();
    out["message"] = "Run vqx web enable --email <address> to enable routing.";
    return out;
  }
  const State& state = *pointed;
  // One snapshot and one time serve every site, so their health entries are judged alike.
  const HealthSnapshot snapshot = readHealthSnapshot(root);
  const auto now = std::chrono::system_clock::now();
  core::Json sites = core::Json::array();
  for (const auto& site : state.sites) {
    core::Json entry = core::Json::object();
    entry["site"] = toJson(site);
    // A site without a worker has no process to ask about, so it counts as running whenever it is
    // enabled.
    entry["workerRunning"] = site.worker.empty() ? site.enabled : active(ctx, true, workerUnit(site.worker));
    entry["health"] = toJson(healthObservation(site, snapshot, state.revision, now));
    sites.push_back(std::move(entry));
  }
  // Stays false when the router does not answer, the generation's file cannot be read or the two
  // configurations differ; none of these fails the status document.
  bool applied = false;
  if (auto running = admin(ctx, "GET", "/config/", std::nullopt)) {
    auto file = core::readFileNoFollow(webDirectory() + "/generations/" + state.revision + "/caddy.json", kMaxConfig);
    if (file) {
      applied = sameRouterConfiguration(*file, *running);
    }
  }
  out["configured"] = true;
  out["routerRunning"] = active(ctx, false, routerUnit());
  out["configurationApplied"] = applied;
  out["revision"] = state.revision;
  out["sites"] = std::move(sites);
  out["certificateStore"] = webDirectory() + "/storage";
  out["routerUnit"] = routerUnit();
  return out;
}

Result<std::string> Manager::journal(const core::Context& ctx, const std::string& unit) const {
  // The matches `journalctl --user --unit=UNIT` makes, and one more. The
  // journal files a line under the unit whose cgroup its writer is in, read
  // from /proc when it takes the line in; a writer that has exited by then
  // (a refused or short-lived run, or any run on a busy machine) leaves no
  // unit on its lines, since a user manager does not name the unit to the
  // journal. What stays is the syslog identifier the manager sent when it
  // opened the unit's output stream, and our units set it to their own name.
  // Every clause is held to this account's uid, and --user reads only the
  // account's own journal files.
  const std::string self = "_UID=" + uid;
  // The identifier carries no suffix: "x.service" is searched as "x".
  const std::string name = unit.ends_with(".service") ? unit.substr(0, unit.size() - 8) : unit;
  // journalctl requires matches on different fields together, takes repeated matches on one field
  // as alternatives, and reads "+" as "or" between groups. The two _UID matches in the coredump
  // and object groups therefore accept this account or root.
  auto lines = runCommand(ctx, false, "journalctl",
                          {"--user", "--no-pager", "-n", "100", "--output=cat",
                           "_SYSTEMD_USER_UNIT=" + unit, self, "+",
                           "USER_UNIT=" + unit, self, "+",
                           "COREDUMP_USER_UNIT=" + unit, self, "_UID=0", "+",
                           "OBJECT_SYSTEMD_USER_UNIT=" + unit, self, "_UID=0", "+",
                           "SYSLOG_IDENTIFIER=" + name, self});
  if (!lines.status) return std::unexpected(lines.status.error());
  // A member is not moved implicitly on return, so the move avoids a copy.
  return std::move(lines.output);
}

// Sites with a worker are read from its journal; the others from the tail of the log file the
// router writes for them.
Result<std::string> Manager::logs(const core::Context& ctx, const Site& site) const {
  if (!site.worker.empty()) return journal(ctx, workerUnit(site.worker));
  const std::string path = webDirectory() + "/logs/" + site.id + ".json";
  auto fd = core::openFile(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  off_t size = ::lseek(fd->get(), 0, SEEK_END);
  if (size < 0) return std::unexpected(core::pathError("seek", path, errno));
  // A file of 100000 bytes is read from offset 34464, so the first line may be cut; one of 65536
  // bytes or fewer is read from the start.
  off_t start = size > static_cast<off_t>(kLogTail) ? size - static_cast<off_t>(kLogTail) : 0;
  if (::lseek(fd->get(), start, SEEK_SET) < 0) return std::unexpected(core::pathError("seek", path, errno));
  return core::readUpTo(fd->get(), kLogTail);
}

// Checks against the "active" pointer, unlike the reload and the status, which read "current".
// Domain, configured and checkedAt are set early, so a refusal for a stopped site or an unready
// worker still reports them.
HealthCheck Manager::health(const core::Context& ctx, const std::string& name) const {
  HealthCheck out;
  out.status = workspace::withLock(
      ctx, webDirectory(),
      [&]() -> Status {
        auto pointed = readPointer(root, "active");
        if (!pointed) return std::unexpected(core::wrap("there is no confirmed active web configuration", pointed.error()));
        auto site = find(*pointed, name);
        if (!site) return std::unexpected(site.error());
        out.result.domain = site->domain;
        out.result.configured = !site->healthPath.empty();
        out.result.checkedAt = std::chrono::system_clock::now();
        if (!site->enabled) return core::fail("start the site before checking its application health");
        // No health path is a valid setting: the check succeeds with configured false and sends no
        // request.
        if (site->healthPath.empty()) return core::ok();
        if (!site->worker.empty()) {
          if (auto s = ready(ctx, *site); !s) return s;
        }
        auto checked = checkHTTPHealth(ctx, *pointed, *site);
        // Replaces the whole result, the fields set above included, even when the check failed.
        out.result = checked.result;
        return checked.status;
      });
  return out;
}

}  // namespace vqx::web
