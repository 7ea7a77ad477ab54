// The site worker units and the router unit: their texts and the steps the
// apply and the reload drive them with. Every system program runs through
// the manager's runner.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/web/quoting.h"
#include "internal/web/units.h"
#include "internal/workspace/workspace.h"

namespace vqx::web {

namespace {

constexpr std::string_view kWorkerPrefix = "vqx-site-";
constexpr std::string_view kServiceSuffix = ".service";
constexpr std::string_view kSystemUnits = "/etc/systemd/system/";
// With the interval below, 100 checks 100 ms apart give the router about ten seconds, plus the
// time the requests take.
constexpr int kRouterChecks = 100;
constexpr auto kRouterInterval = std::chrono::milliseconds(100);

// The path stays unquoted because systemd skips lines starting with #. A root of "/srv/data 100%"
// is written as it is here, while ExecStart needs its percent sign doubled.
std::string header(const std::string& dataRoot) { return "# Managed by VQX web.\n# Workspace: " + dataRoot + "\n"; }

// Turns a generation path into its revision: "/srv/d/web/generations/X" gives "X". A path without
// a slash is returned whole.
std::string lastElement(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Base name shared by the transient timer and the service it fires. It depends only on the worker
// id, so a later call can find a pending stop by name.
std::string retireUnit(const std::string& worker) { return "vqx-retire-" + worker; }

// The revision a worker unit of ours names in its ExecStart line: the
// quoted 32-hex argument before the worker id. Empty when the line has
// another shape.
std::string unitRevision(const std::string& text, const std::string& worker) {
  for (const auto& line : core::split(text, '\n')) {
    if (!core::hasPrefix(line, "ExecStart=")) continue;
    std::string tail = " \"" + worker + "\"";
    // A quoted id with its leading space takes 1 + 1 + 32 + 1 = 35 characters. The line must
    // therefore hold 35 for the worker and 35 more for the revision before it.
    if (!line.ends_with(tail) || line.size() < tail.size() + 35) return "";
    std::string quotedRevision = line.substr(line.size() - tail.size() - 35, 35);
    // Index 0 is the space, 1 and 34 are the quotes, and the 32 characters from index 2 are the
    // revision.
    if (quotedRevision[0] != ' ' || quotedRevision[1] != '"' || quotedRevision[34] != '"') return "";
    std::string revision = quotedRevision.substr(2, 32);
    return core::isLowerHex(revision, 32) ? revision : "";
  }
  return "";
}

Status removeIfPresent(const std::string& path) {
  // A file that is already gone counts as removed, so a cleanup that stopped halfway can be
  // repeated.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return core::ok();
  return std::unexpected(core::pathError("remove", path, errno));
}

}  // namespace

std::string workerUnit(const std::string& worker) { return std::string(kWorkerPrefix) + worker + ".service"; }

// The package is only asked whether it has the program; its path does not enter the text. The unit
// starts the given executable in worker mode, and that process looks the program up again when it
// runs.
Result<std::string> workerBytes(const std::string& dataRoot, const std::string& generation,
                                const std::string& executable, const Site& site, const catalog::Package& package) {
  std::string program = site.kind == "php" ? "php-fpm" : "node";
  if (!package.executables.contains(program)) return core::fail("runtime lacks " + program);
  std::string out = header(dataRoot);
  out += "[Unit]\n";
  out += "Description=VQX " + site.kind + " site " + site.domain + "\n";
  // More than five starts within 60 seconds make systemd stop trying.
  out += "StartLimitIntervalSec=60\nStartLimitBurst=5\n\n";
  out += "[Service]\nType=exec\n";
  // unitRevision reads the end of this line back, so the revision and the worker id must stay the
  // last two arguments, each quoted and separated by one space. env -i drops the inherited
  // environment.
  out += "ExecStart=/usr/bin/env -i " + systemQuote(executable) + " internal-site-worker " + systemQuote(dataRoot) +
         " " + systemQuote(lastElement(generation)) + " " + systemQuote(site.worker) + "\n";
  out += "Restart=on-failure\nRestartPreventExitStatus=78\nRestartSec=3\n";
  // SIGQUIT is the signal on which php-fpm finishes running requests before it exits; Node gets
  // the usual SIGTERM.
  out += std::string("KillSignal=") + (site.kind == "php" ? "SIGQUIT" : "SIGTERM") + "\n";
  // The stop signal goes to the main process only, and with no time limit and no SIGKILL systemd
  // waits until the worker ends by itself. A blocking stop can therefore take arbitrarily long.
  out += "KillMode=mixed\nTimeoutStopSec=infinity\nSendSIGKILL=no\nUMask=0077\nNoNewPrivileges=true\n";
  out += "PrivateTmp=true\nLimitNOFILE=65536\n";
  out += "SyslogIdentifier=vqx-site-" + site.worker + "\n\n";
  out += "[Install]\nWantedBy=default.target\n";
  return out;
}

Result<std::string> routerBytes(const std::string& dataRoot, const std::string& caddyDir, const std::string& uid,
                                const std::string& gid, const catalog::Package& package, const std::string& home) {
  auto caddy = package.executables.find("caddy");
  if (caddy == package.executables.end()) return core::fail("authenticated package lacks Caddy");
  std::string w = dataRoot + "/web";
  std::string out = header(dataRoot);
  out += "[Unit]\nDescription=VQX HTTPS web router\nWants=network-online.target\nAfter=network-online.target\n";
  out += "StartLimitIntervalSec=60\nStartLimitBurst=5\n\n";
  out += "[Service]\nType=exec\n";
  out += "User=" + uid + "\nGroup=" + gid + "\n";
  // Since env -i clears everything, HOME and PATH have to be given again, and XDG_DATA_HOME puts
  // Caddy's storage below the web directory. The configuration is named through current, so the
  // text holds no revision and need not change with each apply.
  out += "ExecStart=/usr/bin/env -i " + systemQuote("HOME=" + home) + " " + systemQuote("XDG_DATA_HOME=" + w + "/storage") +
         " PATH=/usr/bin:/bin " + systemQuote(caddyDir + "/" + caddy->second) + " run --config " +
         systemQuote(w + "/current/caddy.json") + "\n";
  out += "Restart=on-failure\nRestartSec=3\nKillSignal=SIGTERM\nKillMode=mixed\nTimeoutStopSec=infinity\n";
  out += "SendSIGKILL=no\nUMask=0077\nNoNewPrivileges=true\nPrivateTmp=true\nProtectSystem=strict\n";
  out += "ProtectHome=read-only\n";
  // ProtectSystem=strict makes the file system read-only for the router, so the web directory,
  // storage included, has to be opened again here.
  out += "ReadWritePaths=" + pathQuote(w) + "\n";
  // Lets the unprivileged account bind ports below 1024, and the bounding set keeps out every
  // other capability.
  out += "AmbientCapabilities=CAP_NET_BIND_SERVICE\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  out += "LimitNOFILE=1048576\n\n";
  out += "[Install]\nWantedBy=multi-user.target\n";
  return out;
}

// Starts the worker without enabling it; enableWorker does that separately, so a candidate that is
// given up has no link that would start it again.
Status Manager::installWorker(const core::Context& ctx, const std::string& generation, const Site& site) const {
  auto package = load(root, site.packageID);
  if (!package) return std::unexpected(package.error());
  if (package->package.kind != site.kind) return core::fail("site runtime kind differs from its authenticated package");
  auto executable = core::executablePath();
  if (!executable) return std::unexpected(executable.error());
  if (auto s = persistent(*executable); !s) return s;
  auto text = workerBytes(root, generation, *executable, site, package->package);
  if (!text) return std::unexpected(text.error());
  std::string unit = workerUnit(site.worker);
  std::string path = userUnitDirectory() + "/" + unit;
  // ENOENT is the first installation. Any other refusal, such as a unit of another workspace,
  // stops before the file is overwritten.
  if (auto s = checkUnit(path, false); !s && s.error().code != ENOENT) return s;
  if (auto s = workspace::atomicBytes(path, *text, 0600); !s) return s;
  // systemd keeps the unit text it has loaded, so without the reload the start could use the
  // previous text.
  if (auto r = runCommand(ctx, false, "systemctl", {"--user", "daemon-reload"}); !r.status) return r.status;
  return runCommand(ctx, false, "systemctl", {"--user", "start", unit}).status;
}

Status Manager::enableWorker(const core::Context& ctx, const Site& site) const {
  std::string unit = workerUnit(site.worker);
  // Here a missing unit is an error too, as only an installed worker can be enabled.
  if (auto s = checkUnit(userUnitDirectory() + "/" + unit, false); !s) return s;
  if (auto r = runCommand(ctx, false, "systemctl", {"--user", "enable", unit}); !r.status) return r.status;
  // A worker that an earlier apply retired and this one uses again (a site
  // enabled again with its old worker) must not be stopped by that
  // retirement's pending timer.
  std::string timer = retireUnit(site.worker) + ".timer";
  if (!active(ctx, true, timer)) return core::ok();
  return runCommand(ctx, false, "systemctl", {"--user", "stop", timer}).status;
}

// Best effort: a unit that is absent or not ours is left alone and the command's result is
// dropped. --no-block matters because the unit has no stop time limit.
void Manager::stopCandidate(const core::Context& ctx, const Site& site) const {
  if (site.worker.empty()) return;
  std::string unit = workerUnit(site.worker);
  if (!checkUnit(userUnitDirectory() + "/" + unit, false)) return;
  (void)runCommand(ctx, false, "systemctl", {"--user", "stop", "--no-block", unit});
}

// Disabling comes first, so the worker does not return at the next start of the user manager even
// if it is still serving now. Only a running worker without a pending timer gets a delayed stop,
// so repeated calls do not postpone it.
Status Manager::retire(const core::Context& ctx, const Site& site) const {
  if (site.worker.empty()) return core::ok();
  std::string unit = workerUnit(site.worker);
  if (auto s = checkUnit(userUnitDirectory() + "/" + unit, false); !s) return s;
  if (auto r = runCommand(ctx, false, "systemctl", {"--user", "disable", unit}); !r.status) return r.status;
  if (!active(ctx, true, unit) || active(ctx, true, retireUnit(site.worker) + ".timer")) return core::ok();
  // The stop runs 125 seconds later from a transient timer, so this call does not wait for it.
  // --collect unloads the transient units even after a failure, which frees their name for a later
  // retirement.
  return runCommand(ctx, false, "systemd-run",
             {"--user", "--collect", "--unit=" + retireUnit(site.worker), "--on-active=125s", "/usr/bin/systemctl",
              "--user", "stop", unit})
      .status;
}

// Problems with one worker become a warning and the loop goes on, so one bad unit does not keep
// the others from being cleaned up.
std::vector<std::string> Manager::reconcile(const core::Context& ctx, const State& state) const {
  std::vector<std::string> used;
  for (const auto& site : state.sites) {
    if (site.enabled && !site.worker.empty()) used.push_back(workerUnit(site.worker));
  }
  std::string directory = userUnitDirectory();
  auto names = core::listDirectory(directory);
  if (!names) return {"Cannot reconcile old site workers: " + names.error().message};
  std::vector<std::string> warnings;
  bool removed = false;
  for (const auto& name : *names) {
    if (!core::hasPrefix(name, kWorkerPrefix) || !name.ends_with(kServiceSuffix)) continue;
    if (std::find(used.begin(), used.end(), name) != used.end()) continue;
    // Prefix and suffix take 9 and 8 characters, so a proper name of 49 leaves the 32 of the
    // worker id.
    std::string worker = name.substr(kWorkerPrefix.size(), name.size() - kWorkerPrefix.size() - kServiceSuffix.size());
    if (!core::isLowerHex(worker, 32)) continue;
    std::string path = directory + "/" + name;
    if (!checkUnit(path, false)) continue;
    // A site holding just the worker id will do, because retire reads no other field.
    if (auto s = retire(ctx, Site{.worker = worker}); !s) {
      warnings.push_back("Old worker " + name + " still needs reconciliation: " + s.error().message);
      continue;
    }
    // A retired worker that has stopped, with no stop still scheduled, will
    // never run again: its unit and the files it read (the site's
    // environment among them) go, so old workers do not pile up.
    if (active(ctx, true, name) || active(ctx, true, retireUnit(worker) + ".timer")) continue;
    // The revision has to be read before the unit is deleted, as the unit is what tells which
    // generation holds the worker's files.
    auto text = core::readFileNoFollow(path, 1 << 20);
    Status cleared = text ? core::ok() : Status(std::unexpected(text.error()));
    std::string revision = text ? unitRevision(*text, worker) : "";
    if (cleared && !revision.empty()) {
      std::string generation = root + "/web/generations/" + revision + "/" + worker;
      for (const char* suffix : {".conf", ".php.json", ".env.json"}) {
        // After the first failure the remaining removals are skipped. The unit goes last, so it
        // still names the generation when the next reconcile tries again.
        if (cleared) cleared = removeIfPresent(generation + suffix);
      }
    }
    if (cleared) cleared = removeIfPresent(path);
    if (!cleared) {
      warnings.push_back("Old worker " + name + " still needs reconciliation: " + cleared.error().message);
      continue;
    }
    removed = true;
  }
  // One reload covers all deleted units, and none is run when nothing was deleted.
  if (removed) {
    if (auto r = runCommand(ctx, false, "systemctl", {"--user", "daemon-reload"}); !r.status) {
      warnings.push_back("Cannot reconcile old site workers: " + r.status.error().message);
    }
  }
  return warnings;
}

Status Manager::installRouter(const core::Context& ctx, const State& state) const {
  auto package = load(root, state.caddyPackageID);
  if (!package) return std::unexpected(package.error());
  if (package->package.kind != "caddy") return core::fail("web router requires an authenticated Caddy package");
  auto text = routerBytes(root, package->dir, uid, gid, package->package, home);
  if (!text) return std::unexpected(text.error());
  std::string unit = std::string(kSystemUnits) + routerUnit();
  if (auto s = checkUnit(unit, true); !s && s.error().code != ENOENT) return s;
  // An identical installed unit ends the work here, so an unchanged router needs no sudo call.
  if (auto installed = core::readFileNoFollow(unit, 1 << 20); installed && *installed == *text) return core::ok();
  std::string staging = webDirectory() + "/router.service";
  if (auto s = workspace::atomicBytes(staging, *text, 0600); !s) return s;
  // The text is first written as the account's own file, then install copies it with root as owner
  // and mode 0644. The runner is told the call is interactive, since sudo may ask for a password.
  auto copied = runCommand(ctx, true, "sudo", {"/usr/bin/install", "-o", "root", "-g", "root", "-m", "0644", "--", staging, unit});
  if (!copied.status) return copied.status;
  if (auto s = checkUnit(unit, true); !s) return s;
  // Reads the file back, so success means that the installed bytes are the generated ones and not
  // just that the command returned zero.
  auto installed = core::readFileNoFollow(unit, 1 << 20);
  if (!installed) return std::unexpected(installed.error());
  if (*installed != *text) return core::fail("installed router unit differs from the generated unit");
  return runCommand(ctx, true, "sudo", {"/usr/bin/systemctl", "daemon-reload"}).status;
}

Status Manager::startRouter(const core::Context& ctx) const {
  // Enabling an enabled unit and starting a running one change nothing, so this can be repeated;
  // it does not restart a running router.
  return runCommand(ctx, true, "sudo", {"/usr/bin/systemctl", "enable", "--now", routerUnit()}).status;
}

Status Manager::awaitRouter(const core::Context& ctx) const {
  // Stops at the first answer from the admin endpoint. Running out of checks is not an error: only
  // an ended context is reported, so ok does not prove that the router answers.
  for (int i = 0; i < kRouterChecks; i++) {
    if (admin(ctx, "GET", "/config/", std::nullopt)) break;
    if (ctx.waitFor(kRouterInterval)) return std::unexpected(ctx.err());
  }
  return core::ok();
}

}  // namespace vqx::web
