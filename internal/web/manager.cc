/*
 * Builds the Manager for an unprivileged account and runs the system programs it depends on.
 * newManager checks the identity and paths, then binds runCommand to command, which accepts a
 * fixed list of programs and reports output and status together. The methods call runCommand
 * rather than command, so replacing that member redirects them all. Before per-user units can
 * start at boot, ensureUser has to succeed; checkUnit recognises a workspace's own units by the
 * text of unitHeader.
 */
#include "internal/web/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/terminal.h"
#include "internal/core/text.h"
#include "internal/web/unsafe.h"

namespace vqx::web {

namespace {

// Compared as bare names and then prefixed with /usr/bin/, so a full path such as /usr/bin/sudo is
// refused.
constexpr std::array<std::string_view, 5> kPrograms = {"systemctl", "loginctl", "sudo", "systemd-run", "journalctl"};
constexpr std::array<std::string_view, 5> kTemporary = {"/tmp", "/var/tmp", "/run", "/var/run", "/dev/shm"};

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The runtime directory and bus address are derived from the uid, for 1000 /run/user/1000 and its
// bus socket, so systemctl --user does not depend on the caller's session variables.
std::vector<std::string> commandEnvironment(const Manager& m) {
  return {"PATH=/usr/bin:/bin",
          "HOME=" + m.home,
          "USER=" + m.username,
          "LOGNAME=" + m.username,
          "LANG=C.UTF-8",
          "XDG_CONFIG_HOME=" + m.config,
          "XDG_RUNTIME_DIR=/run/user/" + m.uid,
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + m.uid + "/bus"};
}

// "%s: %s (%w)": the program, its output trimmed, the cause.
Error commandError(const std::string& program, std::string_view output, const Error& cause) {
  std::string text = core::trimSpace(output);
  // With no output the text is "sudo: (cause)", with output "sudo: denied (cause)". The cause's
  // code is kept for callers that test it.
  return Error{program + ": " + text + (text.empty() ? "" : " ") + "(" + cause.message + ")", cause.code};
}

std::string duration(std::chrono::milliseconds d) {
  // 300000 ms reads "300 seconds", 1500 ms stays "1500 ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

Status persistent(const std::string& path) {
  if (path.empty() || path[0] != '/' || core::cleanPath(path) != path || hasUnsafe(path)) {
    return core::fail("web startup requires clean absolute persistent paths");
  }
  for (auto t : kTemporary) {
    // The added slash limits the match to whole components: /tmp/data is refused, /tmpdata is not.
    if (path == t || core::hasPrefix(path, std::string(t) + "/")) {
      return core::fail("web startup requires persistent storage outside temporary directories");
    }
  }
  return core::ok();
}

Result<Manager> newManager(const std::string& dataRoot) {
  uid_t uid = ::geteuid();
  if (uid == 0) return core::fail("manage websites as the unprivileged Linux account that owns them");
  auto account = core::lookupAccountByUid(uid);
  if (!account) return std::unexpected(account.error());
  std::string config = envOr("XDG_CONFIG_HOME");
  // An empty variable counts as unset. The fallback uses $HOME, whereas m.home below comes from
  // the account record, so the two may differ.
  if (!config.empty()) {
    if (config[0] != '/') return core::fail("path in $XDG_CONFIG_HOME is relative");
  } else {
    std::string home = envOr("HOME");
    if (home.empty()) return core::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    config = home + "/.config";
  }
  Manager m;
  m.root = dataRoot;
  m.config = config;
  m.uid = std::to_string(uid);
  m.gid = account->gid;
  m.home = account->home;
  m.username = account->name;
  for (const auto* p : {&m.root, &m.config, &m.home}) {
    if (auto s = persistent(*p); !s) return std::unexpected(s.error());
  }
  // The runner keeps its own copy of the identity: a manager may be copied
  // and the copy outlive the original.
  Manager identity = m;
  // identity was copied while its runCommand was still empty, so no runner is nested in another.
  // Later changes to the manager's home, config or account fields do not reach the runner.
  m.runCommand = [identity](const core::Context& ctx, bool interactive, const std::string& program,
                     const std::vector<std::string>& arguments) {
    return command(identity, ctx, interactive, program, arguments, commandLimits(program, arguments));
  };
  m.load = [](const std::string& root, const std::string& id) { return catalog::loadInstalled(root, id); };
  return m;
}

Captured command(const Manager& manager, const core::Context& ctx, bool interactive, const std::string& program,
                 const std::vector<std::string>& arguments, const CommandLimits& limits) {
  bool known = false;
  for (auto p : kPrograms) known = known || p == program;
  if (!known) return {"", core::fail("unsupported web control command")};

  core::SpawnOptions spawn;
  spawn.argv = {"/usr/bin/" + program};
  spawn.argv.insert(spawn.argv.end(), arguments.begin(), arguments.end());
  spawn.env = commandEnvironment(manager);
  core::RunOptions run;
  run.timeout = limits.deadline;
  run.grace = limits.grace;
  run.context = ctx;
  run.maxStdout = 8 << 20;
  std::optional<core::TerminalGuard> terminal;
  // An interactive child shares the caller's input and stderr so that sudo can prompt; its stdout
  // is still captured, but its stderr is missing from the error text. Otherwise stderr is merged
  // into the output.
  if (interactive) {
    spawn.in = core::Stdio::inherit();
    spawn.err = core::Stdio::inherit();
    run.stderrMode = core::RunOptions::Stderr::asGiven;
    terminal.emplace(STDIN_FILENO);
  } else {
    run.stderrMode = core::RunOptions::Stderr::merge;
  }
  auto r = core::run(std::move(spawn), run);
  if (!r) return {"", std::unexpected(commandError(program, "", r.error()))};
  // A prompt that was stopped may have left echo switched off.
  if (terminal && (r->timedOut || r->cancelled)) terminal->restore();
  // A child that is told to stop may still exit with 0, so a timeout or cancellation counts as
  // failure whatever the status.
  if (r->status.success() && !r->timedOut && !r->cancelled) return {std::move(r->out), core::ok()};
  std::string cause = core::exitText(r->status);
  // Causes are put in front of each other: the cancellation, then the timeout, then the exit text.
  if (r->timedOut) cause = "no answer within " + duration(limits.deadline) + ", " + cause;
  if (r->cancelled) cause = ctx.err().message + ", " + cause;
  // Built before the output is moved into the result on the next line.
  auto error = commandError(program, r->out, Error{cause});
  return {std::move(r->out), std::unexpected(std::move(error))};
}

CommandLimits commandLimits(const std::string& program, const std::vector<std::string>& arguments) {
  CommandLimits limits;
  // Matches the update command localTrust runs last. Its install and rm commands end in a path of
  // the entry or a link and keep the default limits.
  if (program == "sudo" && !arguments.empty() && arguments.back() == kTrustStoreUpdate) {
    limits.deadline = std::chrono::minutes(5);
  }
  return limits;
}

// The final newline is part of the comparison in checkUnit: without it, the header for /srv/a
// would also match a unit of /srv/ab.
std::string Manager::unitHeader() const { return "# Managed by VQX web.\n# Workspace: " + root + "\n"; }

std::string Manager::userUnitDirectory() const { return config + "/systemd/user"; }

std::string Manager::webDirectory() const { return root + "/web"; }

// A systemctl that cannot run or times out also gives false, so false does not prove that the unit
// is stopped.
bool Manager::active(const core::Context& ctx, bool user, const std::string& unit) const {
  std::vector<std::string> args;
  if (user) args.push_back("--user");
  args.insert(args.end(), {"is-active", "--quiet", unit});
  return runCommand(ctx, false, "systemctl", args).status.has_value();
}

// A missing unit is an error too, with lstat's own error passed on.
Status Manager::checkUnit(const std::string& path, bool system) const {
  auto st = core::lstatPath(path);
  if (!st) return std::unexpected(st.error());
  uid_t owner = system ? 0 : ::geteuid();
  // Mode 0644 passes, while 0664 leaves 020 under the mask and is refused. A second hard link
  // would let the content be reached under another name.
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || st->st_uid != owner || (st->st_mode & 022) != 0) {
    return core::fail("refusing to replace an unsafe or foreign systemd unit");
  }
  auto fd = core::openForRead(path);
  if (!fd) return std::unexpected(fd.error());
  std::string header = unitHeader();
  auto head = core::readUpTo(fd->get(), header.size());
  if (!head) return std::unexpected(head.error());
  // A file shorter than the header yields a shorter string and so counts as foreign.
  if (*head != header) {
    return core::fail("this systemd unit belongs to another workspace; its services were left untouched");
  }
  return core::ok();
}

Status Manager::ensureUser(const core::Context& ctx) const {
  if (auto s = ownedPath(home, true, false); !s) return s;
  std::string units = userUnitDirectory();
  if (auto s = core::makeDirectories(units); !s) return s;
  // Checked again after creation, as the directory may have existed before with another owner or
  // mode.
  if (auto s = ownedPath(units, true, false); !s) return s;
  auto linger = runCommand(ctx, false, "loginctl", {"show-user", uid, "--property=Linger", "--value"});
  // A failed query is treated like "no"; sudo is skipped just when lingering is known to be on.
  if (!linger.status || core::trimSpace(linger.output) != "yes") {
    auto enabled = runCommand(ctx, true, "sudo", {"/usr/bin/loginctl", "enable-linger", uid});
    if (!enabled.status) {
      return core::fail("enable boot startup with sudo loginctl enable-linger " + username + ": " +
                        enabled.status.error().message);
    }
  }
  // Lingering keeps the user's systemd instance running without a login, so this comes last and
  // confirms that the instance answers.
  return runCommand(ctx, false, "systemctl", {"--user", "show-environment"}).status;
}

}  // namespace vqx::web
