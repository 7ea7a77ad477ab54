/*
 * Installs, updates, stops and reports the systemd user unit that runs VQX for one unprivileged
 * account. newStartupManager gathers the account, executable and configuration directory and binds
 * run and stopStandalone, the two replaceable steps the other methods call. An existing unit is
 * accepted only when it starts with the VQX header and names the same data directory; otherwise
 * nothing is changed. System programs go through runFor, which fixes their path and environment,
 * and then runStartupProgram, which handles time limits, prompts and error text. A changed unit is
 * written first, then loaded by daemon-reload, and only then started or restarted.
 */
#include "internal/startup/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/control/protocol.h"
#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/private_files.h"
#include "internal/core/process.h"
#include "internal/core/terminal.h"
#include "internal/core/text.h"
#include "internal/startup/unit_text.h"
#include "internal/workspace/account.h"
#include "internal/workspace/daemon_environment.h"
#include "internal/workspace/daemon_log.h"
#include "internal/workspace/workspace.h"

namespace vqx::startup {

namespace {

// Also the read limit in checkedUnit: a larger file is refused with the kBadUnit message instead
// of being cut off.
constexpr std::size_t kMaxUnitSize = 65536;
constexpr std::string_view kUnitName = "vqx.service";

constexpr std::string_view kBadUnit =
    "VQX startup unit must be a regular file owned by this account without public write access";
constexpr std::string_view kForeignUnit = "vqx.service already exists and was not created by VQX; it was left untouched";
constexpr std::string_view kOtherRoot =
    "VQX startup is configured for a different data directory; use that VQX_HOME to manage it";
constexpr std::string_view kBadDirectory =
    "startup configuration directory must belong to this account and not be publicly writable or a symlink";
// systemd reads the unit and its directories; only writing is kept to
// this account.
const core::PrivateRule kUnitFile{
    .forbiddenBits = 022, .allowUnlinked = true, .maxSize = kMaxUnitSize, .wrongKind = kBadUnit};
const core::PrivateRule kStartupDirectory{.forbiddenBits = 022, .wrongKind = kBadDirectory};
constexpr std::string_view kStoppedWaiting =
    "stopped waiting; systemd continues the clean service transition, which you can inspect with vqx startup "
    "status";

// The messages are fixed plain lines: nothing in them needs the command
// line's escaping of control characters.
void printLine(std::string_view line, std::FILE* out) {
  std::string text(line);
  text += '\n';
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

void notice(std::string_view line) { printLine(line, stderr); }

void say(std::string_view line) { printLine(line, stdout); }

// ENOENT alone means that no unit is installed. Callers treat every other failure as a reason to
// stop, so errors from checkedUnit must keep their code.
bool missing(const Error& e) { return e.is(ENOENT); }

// The text of a failure that printed nothing, as a shell would name it.
std::string failureText(const core::RunResult& r, const StartupProgram& p) {
  // Tested first, because the exit status of a program ended for taking too long would not tell
  // the reader why. The limit is cut to whole seconds: 1500 ms is shown as 1.
  if (r.timedOut) {
    return fmt::format("no answer within {} seconds", std::chrono::duration_cast<std::chrono::seconds>(p.limit).count());
  }
  return core::exitText(r.status);
}

}  // namespace

// Returns the program's output on success. On failure the message quotes that output, or
// failureText when there was none. An interactive program keeps the terminal for its prompt and
// its errors, so only its standard output can be quoted; otherwise both streams are merged.
Result<std::string> runStartupProgram(const StartupProgram& p) {
  core::SpawnOptions spawn;
  spawn.argv = {p.path};
  spawn.argv.insert(spawn.argv.end(), p.arguments.begin(), p.arguments.end());
  spawn.env = p.environment;
  core::RunOptions limits;
  limits.grace = p.grace;
  if (p.interactive) {
    spawn.in = core::Stdio::inherit();
    spawn.err = core::Stdio::inherit();
    limits.stderrMode = core::RunOptions::Stderr::asGiven;
  } else {
    limits.stderrMode = core::RunOptions::Stderr::merge;
  }

  std::optional<core::SignalContext> interrupt;
  // An untimed program has no limit set here, since stopping services may take long. Ctrl+C
  // cancels the wait instead.
  if (p.untimed) {
    interrupt.emplace(std::initializer_list<int>{SIGINT});
    limits.context = interrupt->context();
  } else {
    limits.timeout = p.limit;
  }
  // Set up before the program starts, because the settings worth restoring are those from before
  // its prompt.
  std::optional<core::TerminalGuard> terminal;
  if (p.interactive) terminal.emplace(STDIN_FILENO);

  auto r = core::run(std::move(spawn), limits);
  if (!r) return core::fail(p.name + " failed: " + r.error().message);
  // A program stopped in the middle of a prompt may not have restored the
  // echo it switched off.
  if (terminal && (r->timedOut || r->cancelled)) terminal->restore();
  // Tested before success, so an interrupt is reported as such however the program ended. Only the
  // waiting stops: systemd carries on with the job it was given.
  if (interrupt && interrupt->received() != 0) return core::fail(std::string(kStoppedWaiting));
  if (r->status.success() && !r->timedOut) return std::move(r->out);
  auto text = core::trimSpace(r->out);
  // A systemctl that prints "Unit not found" gives "systemctl failed: Unit not found"; one that
  // prints nothing gives its exit text or the time limit.
  return core::fail(p.name + " failed: " + (text.empty() ? failureText(*r, p) : text));
}

namespace {

// Takes plain values so that both command() and the stored run function can share it without
// holding on to a manager.
Result<std::string> runFor(const std::string& root, const std::string& uid, std::chrono::milliseconds limit,
                           bool interactive, const std::string& program, const std::vector<std::string>& arguments) {
  // The name becomes part of a path under /usr/bin, so only these three are let through and PATH
  // is never searched.
  if (program != "systemctl" && program != "loginctl" && program != "sudo") {
    return core::fail("unsupported startup command");
  }
  StartupProgram p;
  p.path = "/usr/bin/" + program;
  p.name = program;
  p.arguments = arguments;
  p.interactive = interactive;
  p.limit = limit;
  // These words make systemctl wait until the daemon has started or stopped, which can outlast the
  // normal limit. "enable --now" is therefore untimed, while "is-active" and "daemon-reload" keep
  // the limit.
  if (program == "systemctl") {
    for (const auto& a : arguments) {
      if (a == "restart" || a == "stop" || a == "--now") p.untimed = true;
    }
  }
  // An inherited XDG_RUNTIME_DIR is dropped before the new one is added, so the variable does not
  // appear twice. systemctl --user finds the account's manager through this directory and the bus
  // address, and a shell opened without a login session may lack both.
  for (auto& e : workspace::daemonEnvironment(core::processEnvironment(), root)) {
    if (!core::hasPrefix(e, "XDG_RUNTIME_DIR=")) p.environment.push_back(std::move(e));
  }
  p.environment.push_back("XDG_RUNTIME_DIR=/run/user/" + uid);
  p.environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid + "/bus");
  return runStartupProgram(p);
}

}  // namespace

// Uses commandLimit as it is now, while the run function bound in newStartupManager keeps the
// value from its creation. Changing the field later affects only this method.
Result<std::string> StartupManager::command(bool interactive, const std::string& program,
                                            const std::vector<std::string>& arguments) const {
  return runFor(root, uid, commandLimit, interactive, program, arguments);
}

Result<StartupManager> newStartupManager(const std::string& dataRoot) {
  // Under sudo the effective user would be root, and the unit would land in root's service manager
  // instead of the account's.
  if (::geteuid() == 0) return core::fail("configure VQX startup as the unprivileged Linux account that owns its services");
  auto account = workspace::operatingSystemAccount(::geteuid());
  if (!account) return std::unexpected(account.error());
  auto executable = core::executablePath();
  if (!executable) return std::unexpected(executable.error());

  std::string config;
  // An empty variable counts as unset. With HOME=/home/u and no XDG_CONFIG_HOME, the unit becomes
  // /home/u/.config/systemd/user/vqx.service. With neither set, config stays empty and fails the
  // absolute path test below.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && *xdg != '\0') {
    config = xdg;
  } else if (home != nullptr && *home != '\0') {
    config = core::joinPath(home, ".config");
  }
  if (!core::hasPrefix(config, "/")) return core::fail("XDG_CONFIG_HOME must be an absolute path");
  config = core::cleanPath(config);
  if (auto st = persistentStartupPath(config); !st) return std::unexpected(st.error());

  StartupManager m;
  m.root = dataRoot;
  m.executable = *executable;
  m.config = config;
  m.username = account->name;
  m.uid = account->uid;
  // Bound to the values rather than to this object, so copies stay valid.
  m.run = [root = m.root, uid = m.uid, limit = m.commandLimit](bool interactive, const std::string& program,
                                                              const std::vector<std::string>& arguments) {
    return runFor(root, uid, limit, interactive, program, arguments);
  };
  m.stopStandalone = [dataRoot] { return stopStandaloneDaemon(dataRoot); };
  return m;
}

std::string StartupManager::unitPath() const {
  return core::joinPath(core::joinPath(core::joinPath(config, "systemd"), "user"), kUnitName);
}

// The header at the start of the text is the mark of a unit VQX wrote. A unit of the same name
// without it is refused, which keeps enable and restartConfigured from overwriting someone else's
// file. An open error is passed on unchanged, because callers recognize a missing unit by it.
Result<std::string> checkedUnit(const std::string& path) {
  auto fd = core::openPrivateFile(path, O_RDONLY, kUnitFile);
  if (!fd) return std::unexpected(fd.error());
  auto text = core::readAll(fd->get(), kMaxUnitSize, kBadUnit);
  if (!text) return std::unexpected(text.error());
  if (text->size() < kUnitHeader.size() || !core::hasPrefix(*text, kUnitHeader)) {
    return core::fail(std::string(kForeignUnit));
  }
  return text;
}

// Looks for the one environment line that carries this data root and requires it to match exactly.
// Other differences, such as an older executable path, are accepted here so that enable and
// restartConfigured can update them.
Result<std::string> StartupManager::configuredUnit() const {
  auto text = checkedUnit(unitPath());
  if (!text) return text;
  auto want = unitEnvironmentLine(root);
  for (const auto& line : core::split(*text, '\n')) {
    if (line == want) return text;
  }
  return core::fail(std::string(kOtherRoot));
}

Status startupDirectory(const std::string& path) {
  if (!core::hasPrefix(path, "/")) return core::fail("startup directory must be absolute");
  return core::ensurePrivateDirectory(path, kStartupDirectory);
}

namespace {

Status prepareDirectories(const std::string& config) {
  auto systemd = core::joinPath(config, "systemd");
  // From the top down, so each directory's parent has passed the check before the directory itself
  // is looked at.
  for (const auto& dir : {config, systemd, core::joinPath(systemd, "user")}) {
    if (auto st = startupDirectory(dir); !st) return st;
  }
  return {};
}

// A program that failed counts as "no". Only surrounding white space is ignored, so "inactive"
// does not pass for "active", nor "enabled-runtime" for "enabled".
bool answers(const Result<std::string>& r, std::string_view word) { return r && core::trimSpace(*r) == word; }

}  // namespace

// The new text is built and the existing unit accepted before anything changes. Lingering is
// settled before the unit is written, so a refused approval leaves the unit as it was.
Status StartupManager::enable(bool sessionOnly) {
  auto desired = systemdUnit(executable, root);
  if (!desired) return std::unexpected(desired.error());
  std::optional<std::string> current;
  // No unit yet is the normal first run and leaves current empty; a foreign or unreadable unit
  // ends the call.
  if (auto unit = configuredUnit(); unit) {
    current = std::move(*unit);
  } else if (!missing(unit.error())) {
    return std::unexpected(unit.error());
  }
  if (auto st = prepareDirectories(config); !st) return st;

  if (!sessionOnly) {
    // Lingering lets the account's services run without a login. It is first requested without
    // extra rights, which the system may allow, and sudo is used only when that fails. Only a
    // failure of sudo ends the call.
    if (!answers(run(false, "loginctl", {"show-user", uid, "--property=Linger", "--value"}), "yes")) {
      if (!run(false, "loginctl", {"enable-linger", uid})) {
        notice("Administrator approval is needed to start VQX at boot without signing in.");
        auto approved = run(true, "sudo", {"--", "/usr/bin/loginctl", "enable-linger", uid});
        if (!approved) return std::unexpected(approved.error());
      }
    }
  }

  // When systemd does not run the unit, a daemon started by hand may still hold the data directory
  // and must go before systemd starts its own. When the unit is active, the daemon that would
  // answer is the unit's, so it is left alone here.
  bool active = answers(run(false, "systemctl", {"--user", "is-active", std::string(kUnitName)}), "active");
  if (!active) {
    if (auto st = stopStandalone(); !st) return st;
  }
  if (auto st = workspace::atomicBytes(unitPath(), *desired, 0600); !st) return st;
  if (auto r = run(false, "systemctl", {"--user", "daemon-reload"}); !r) return std::unexpected(r.error());
  if (auto r = run(false, "systemctl", {"--user", "enable", "--now", std::string(kUnitName)}); !r) {
    return std::unexpected(r.error());
  }
  // "enable --now" does nothing to a unit that already runs, so a changed text needs a restart to
  // take effect. A unit that is active but had no file on disk has an empty current and also
  // counts as changed.
  if (active && current != desired) {
    notice("Applying VQX startup changes with a clean service restart.");
    if (auto r = run(false, "systemctl", {"--user", "restart", std::string(kUnitName)}); !r) {
      return std::unexpected(r.error());
    }
  }
  if (sessionOnly) {
    say("VQX startup is enabled using this account's existing session policy. Services follow their individual "
        "autostart settings.");
  } else {
    say("VQX starts at boot and continues after logout. Services follow their individual autostart settings.");
  }
  return {};
}

// Stops the daemon as well as its start at boot, but leaves the unit file in place, where a later
// enable finds it. A missing unit counts as success, so the call can be repeated.
Status StartupManager::disable() {
  if (auto unit = configuredUnit(); !unit) {
    if (!missing(unit.error())) return std::unexpected(unit.error());
    say("VQX startup is already disabled.");
    return {};
  }
  if (auto r = run(false, "systemctl", {"--user", "disable", "--now", std::string(kUnitName)}); !r) {
    return std::unexpected(r.error());
  }
  say("VQX startup is disabled. Its managed services stopped cleanly; all data is retained.");
  return {};
}

// Does not fail: a missing unit gives three false values, and any other problem with it goes into
// "error". systemctl is not asked unless the unit was accepted. bootEnabled needs both the enabled
// unit and lingering, so an enabled unit with Linger=no starts only with a session.
core::Json StartupManager::status() {
  bool enabled = false, active = false, bootEnabled = false;
  std::optional<std::string> error;
  if (auto unit = configuredUnit(); !unit) {
    if (!missing(unit.error())) error = unit.error().message;
  } else {
    enabled = answers(run(false, "systemctl", {"--user", "is-enabled", std::string(kUnitName)}), "enabled");
    active = answers(run(false, "systemctl", {"--user", "is-active", std::string(kUnitName)}), "active");
    auto linger = run(false, "loginctl", {"show-user", uid, "--property=Linger", "--value"});
    bootEnabled = enabled && answers(linger, "yes");
  }
  // A mapping: members in sorted key order.
  core::Json out = core::Json::object();
  out["active"] = active;
  out["bootEnabled"] = bootEnabled;
  out["enabled"] = enabled;
  if (error) out["error"] = *error;
  out["unit"] = unitPath();
  out["user"] = username;
  return out;
}

// Unlike enable, this treats a missing unit as an error. The restart runs even when the text is
// unchanged, which is what puts a replaced executable at the same path into use.
Status StartupManager::restartConfigured() {
  auto current = configuredUnit();
  if (!current) return std::unexpected(current.error());
  auto desired = systemdUnit(executable, root);
  if (!desired) return std::unexpected(desired.error());
  if (*current != *desired) {
    if (auto st = prepareDirectories(config); !st) return st;
    if (auto st = workspace::atomicBytes(unitPath(), *desired, 0600); !st) return st;
    if (auto reload = run(false, "systemctl", {"--user", "daemon-reload"}); !reload) {
      // systemd could not load the new unit: never leave it on disk.
      if (auto back = workspace::atomicBytes(unitPath(), *current, 0600); !back) {
        // Both errors are returned, since the new text may now still be on disk.
        return std::unexpected(core::join(reload.error(), back.error()));
      }
      return std::unexpected(reload.error());
    }
  }
  if (auto r = run(false, "systemctl", {"--user", "restart", std::string(kUnitName)}); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

// Succeeds at once when no daemon answers or its answer is not ok. An accepted stop command only
// begins the shutdown, hence the wait below.
Status stopStandaloneDaemon(const std::string& dataRoot) {
  auto ctx = core::Context::background();
  auto status = control::sendContext(ctx, dataRoot, workspace::id(), "status", std::nullopt);
  if (!status || !status->ok) return {};
  notice("Stopping VQX cleanly. Its services will restart with their autostart settings.");
  auto stop = control::sendContext(ctx, dataRoot, workspace::id(), std::string(control::kStopCommand), std::nullopt);
  if (!stop) return std::unexpected(stop.error());
  if (!stop->ok) return core::fail(stop->message);
  auto socket = control::socketPath(dataRoot);
  // The socket goes first and the log lock last; the next daemon needs both.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    // Only ENOENT proves the socket gone; another lstat error keeps the loop waiting. The log lock
    // is tested last, so errno is still the one from lstat.
    if (::lstat(socket.c_str(), &st) != 0 && errno == ENOENT && !workspace::daemonLogBusy(dataRoot)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // After ten minutes only the waiting ends: the daemon is not killed and may still finish by
  // itself.
  return core::fail("VQX is still stopping cleanly; run startup enable again after it finishes");
}

}  // namespace vqx::startup
