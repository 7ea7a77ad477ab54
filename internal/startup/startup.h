// Boot startup of the daemon through the systemd user unit vqx.service of
// the account, driven only through systemctl --user, loginctl and sudo. The
// command line's `startup` and `daemon restart` are its front ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::startup {

// How long a startup program other than the untimed systemctl transitions
// may take, a sudo password prompt included.
inline constexpr std::chrono::milliseconds kStartupCommandLimit{std::chrono::seconds(30)};

// Runs one of systemctl, loginctl or sudo: (interactive, program name,
// arguments) → the output collected, or the failure.
using StartupRunner =
    std::function<Result<std::string>(bool interactive, const std::string& program, const std::vector<std::string>& arguments)>;

// The account's boot startup for one data root. Not thread-safe.
struct StartupManager {
  std::string root;        // the data root
  std::string executable;  // the running executable, symbolic links resolved
  std::string config;      // XDG_CONFIG_HOME, else ~/.config; absolute
  std::string username;
  std::string uid;  // decimal
  StartupRunner run;  // normally command()
  // Stops a daemon of this data root that runs outside systemd.
  std::function<Status()> stopStandalone;
  // The limit of the timed programs of command(), and of run as
  // newStartupManager made it.
  std::chrono::milliseconds commandLimit{kStartupCommandLimit};

  // config/systemd/user/vqx.service
  std::string unitPath() const;

  // Installs (always rewriting) the unit, lingering unless sessionOnly,
  // enables and starts it; restarts a running service whose unit changed.
  Status enable(bool sessionOnly);
  // Disables and stops the service; the unit file and lingering stay.
  Status disable();
  // {active, bootEnabled, enabled, [error], unit, user}; never fails: a unit
  // that exists but cannot be used is reported under "error".
  core::Json status();
  // Rewrites a changed unit (restoring the old text when systemd cannot
  // reload it) and restarts the service.
  Status restartConfigured();
  // The unit text when the unit is this program's own and belongs to this
  // data root. A missing file is the open error (code ENOENT).
  Result<std::string> configuredUnit() const;

  // The real runner: /usr/bin/<program> with the daemon environment pointed
  // at the account's runtime directory; commandLimit, except systemctl with
  // restart, stop or --now, which waits until done or SIGINT.
  Result<std::string> command(bool interactive, const std::string& program,
                              const std::vector<std::string>& arguments) const;
};

Result<StartupManager> newStartupManager(const std::string& dataRoot);

// Opens a unit file without following links and returns its text when it is
// a regular file of at most 64 KiB, owned by this account, singly linked, not
// group or other writable, beginning with the unit header. The open error is
// returned unchanged.
Result<std::string> checkedUnit(const std::string& path);

// Creates the directory (and missing parents) with mode 0700 and requires it
// to be a real directory of this account, not group or other writable.
Status startupDirectory(const std::string& path);

// Asks a daemon of the data root that answers on its control socket to stop
// and waits (up to ten minutes) until the socket is gone.
Status stopStandaloneDaemon(const std::string& dataRoot);

// One run of a startup program; command() fills it in, tests shorten the
// limit or point at stand-ins.
struct StartupProgram {
  std::string path;  // started with no shell
  std::string name;  // the bare name, for messages
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  // Standard input and standard error are this process's own (sudo may
  // prompt on the terminal); only standard output is captured. Otherwise
  // both are collected into one buffer.
  bool interactive = false;
  // No time limit; the first SIGINT ends the wait (the program is stopped,
  // the transition it asked for goes on).
  bool untimed = false;
  // A bound on a hang: systemctl, loginctl and sudo answer in well under a
  // second on a quiet host.
  std::chrono::milliseconds limit{kStartupCommandLimit};
  // Between the polite SIGTERM and SIGKILL when the limit ends the program.
  std::chrono::milliseconds grace{std::chrono::seconds(5)};
};
Result<std::string> runStartupProgram(const StartupProgram& program);

}  // namespace vqx::startup
