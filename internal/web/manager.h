// The web manager: the handle through which every website operation reaches
// the data root, the account and systemd, with the one runner that starts the
// system programs, the unit-file safety check and the preparation of the
// account's user manager; and the configuration generations it writes and the
// pointers that name them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/catalog/install.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/web/apply.h"
#include "internal/web/command.h"
#include "internal/web/generations.h"
#include "internal/web/health.h"
#include "internal/web/health_monitor.h"
#include "internal/web/local_router.h"
#include "internal/web/site.h"

namespace vqx::web {

// Made by New and read-only afterwards; safe to share between threads.
// RunCommand and Load may be replaced as a whole.
struct Manager {
  std::string root;      // the data root, as passed
  std::string config;    // the account's user configuration directory
  std::string uid;       // effective user id, decimal
  std::string gid;       // primary group id from the user database
  std::string home;      // home from the user database, not $HOME
  std::string username;  // login name

  // The only way the web part starts systemctl, loginctl, sudo, systemd-run
  // and journalctl. New sets it to command() with the default limits.
  std::function<Captured(const core::Context&, bool interactive, const std::string& program,
                         const std::vector<std::string>& arguments)>
      runCommand;
  // Loads and fully re-verifies an installed package; New sets it to the
  // catalog's loadInstalled.
  std::function<Result<catalog::InstalledPackage>(const std::string& dataRoot, const std::string& id)> load;
  // How long an apply or a reload waits for the router to serve a name over
  // HTTPS once it runs the configuration that names it (awaitHttps).
  std::chrono::milliseconds httpsLimit = std::chrono::seconds(60);
  // Where the trust-store update links the trust entry (kTrustStoreLinks).
  std::string trustLinks = std::string(kTrustStoreLinks);

  // True when the unit is active ("systemctl [--user] is-active --quiet");
  // any failure, a time-out included, reads as not active.
  bool active(const core::Context& ctx, bool user, const std::string& unit) const;

  // Accepts a unit file the program may replace or drive: a regular file
  // with one link, owned by root (system) or this account (user), not
  // writable by group or others, starting with the managed-web header of
  // this data root. A failed lstat (a missing file too) is returned as is.
  Status checkUnit(const std::string& path, bool system) const;

  // Prepares the account's user manager: private home and user unit
  // directory, lingering on (asked of sudo when loginctl does not say "yes"),
  // and a user manager that answers.
  Status ensureUser(const core::Context& ctx) const;

  // The managed-web header every unit file of this data root begins with.
  std::string unitHeader() const;
  // <Config>/systemd/user.
  std::string userUnitDirectory() const;
  // <Root>/web.
  std::string webDirectory() const;

  // --- Configuration generations ---

  // Creates web, web/generations, web/run, web/logs and web/storage as
  // private directories (safe to repeat), then refuses a data root whose
  // admin socket path would exceed 100 bytes.
  Status setup() const;

  // Writes the next state as a new generation and returns its directory.
  // Worker files are written only for sites whose worker is new here; the
  // router program adapts the Caddyfile and validates the result. A failure
  // leaves the partial directory, which no pointer ever names.
  Result<std::string> stage(const core::Context& ctx, const State& next, const State& previous) const;

  // Checks a site against the file system before its worker is staged.
  Status validateSite(const Site& site) const;

  // Runs the state's router package with the arguments (60 s, private
  // environment) and returns its standard output, or "web configuration did
  // not validate: ..." with its standard error and the router log's newest
  // error line.
  Result<std::string> caddy(const core::Context& ctx, const std::vector<std::string>& arguments,
                            const State& state, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  // The same with a router package the caller has already loaded.
  Result<std::string> runRouter(const core::Context& ctx, const catalog::InstalledPackage& package,
                                const std::vector<std::string>& arguments,
                                std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

  // --- Router admin client ---

  // One request to the running router's admin socket (web/admin.sock, which
  // must be a Unix socket private to the account); only status 200 succeeds.
  Result<std::string> admin(const core::Context& ctx, const std::string& method, const std::string& path,
                            const std::optional<std::string>& body) const;

  // Loads the state's generation into the running router, reads the
  // configuration back, and points "active" at the generation only when the
  // two are equal as JSON values.
  Status reload(const core::Context& ctx, const State& state) const;
  // Whether the configuration the router answered with equals a
  // generation's caddy.json as JSON values (member order aside, numbers by
  // value); text that is not exactly one JSON document, or repeats a key,
  // equals nothing.
  static bool sameRouterConfiguration(std::string_view generation, std::string_view running);

  // --- Site worker units and the router unit ---
  // These run inside the web lock of the apply step or the reload; a unit
  // file that fails checkUnit is never written, started, enabled, disabled
  // or stopped.

  // Writes the site's worker unit (replacing only a unit of this data root)
  // for the running executable, reloads the user manager and starts the
  // unit, which returns once systemd has executed the worker.
  Status installWorker(const core::Context& ctx, const std::string& generation, const Site& site) const;
  // Enables the site's worker unit for boot and cancels a retirement still
  // pending for it.
  Status enableWorker(const core::Context& ctx, const Site& site) const;
  // Asks systemd to stop a candidate worker without waiting; never fails.
  void stopCandidate(const core::Context& ctx, const Site& site) const;
  // Disables the worker and, when it is active and no retirement is pending,
  // schedules its stop 125 seconds later in the user manager.
  Status retire(const core::Context& ctx, const Site& site) const;
  // Retires every worker unit of this data root that the state does not
  // use, and deletes the unit and its generation files once a retired
  // worker has stopped. Problems come back as warnings, never as a failure.
  std::vector<std::string> reconcile(const core::Context& ctx, const State& state) const;
  // Installs or refreshes the router's system unit through sudo; an
  // unchanged rendering calls nothing.
  Status installRouter(const core::Context& ctx, const State& state) const;
  // Enables and starts the router's system unit through sudo.
  Status startRouter(const core::Context& ctx) const;
  // Waits a while for a freshly started router to answer on its admin
  // socket, which it does once it has loaded; fails only when cancelled.
  Status awaitRouter(const core::Context& ctx) const;

  // Copies the router's local certificate authority into the system trust
  // store (install) or removes it with the links the update made for it,
  // through sudo; a different certificate under this data root's entry
  // blocks both.
  Status localTrust(const core::Context& ctx, bool install) const;
  // The trust store entry of this account and data root.
  std::string trustEntry() const;

  // --- The guarded apply step ---

  // The one way a web configuration changes. Under the web lock: reads the
  // committed state (initial stands in only while no "current" link
  // exists), prepares, changes a copy, validates and stages it, starts and
  // waits for the candidate workers, gates them on their health checks and
  // installs the router unit; then commits "current". Any failure before the
  // commit stops the candidates (never cancelled by ctx) and runs the undo
  // last, and leaves the pointers, the router and the old workers as they
  // were. After the commit it only moves forward: enables the candidates,
  // starts the router when inactive, loads and confirms the generation and
  // retires old workers; its failures name vqx web reload.
  Applied applyWithPreparation(const core::Context& ctx, const Change& change, const std::optional<State>& initial,
                               const Preparation& preparation) const;

  // Binds a PHP or Node site to its runtime package (which must be of the
  // site's kind) and always to a new worker: a fresh worker id, and for PHP
  // its socket, for Node a free loopback port. Other kinds are unchanged.
  Status prepareRuntime(Site& site) const;

  // Waits, up to 600 checks 100 ms apart, until the site's worker unit is
  // active and its port (Node, then the listener check) or socket accepts a
  // connection. A unit still inactive at the twelfth check has failed.
  Status ready(const core::Context& ctx, const Site& site) const;

  // Waits, checks 100 ms apart until httpsLimit passes or ctx ends, until
  // the router completes a verified TLS handshake (the verified local-router
  // transport, nothing sent) for each name, domain or alias, of an enabled
  // site with a local certificate in state that no such site of previous
  // had: the router issues a local certificate only after the configuration
  // naming it has loaded, and refuses the name until then. A warning for
  // each name still refused at the end.
  std::vector<std::string> awaitHttps(const core::Context& ctx, const State& state, const State& previous) const;

  // --- Router control ---

  // Brings workers and router in line with the committed generation under
  // the web lock: starts and waits for its enabled workers, gates every
  // enabled site with a health path, installs and starts the router unit,
  // loads and confirms the generation, and retires what the state no longer
  // uses. Nothing is undone on failure; the committed state stays.
  Applied reload(const core::Context& ctx) const;
  // Under the web lock: restartRouterHeld.
  Status restartRouter(const core::Context& ctx) const;
  // Restarts the router's system unit without waiting, then polls (up to
  // 1500 times, 100 ms apart) until a new invocation runs the committed
  // router package's program and confirms the committed generation.
  Status restartRouterHeld(const core::Context& ctx, int polls = 1500,
                           std::chrono::milliseconds interval = std::chrono::milliseconds(100)) const;
  // The web status document: the committed sites with their workers and
  // health, whether the router runs and runs the committed configuration;
  // the not-configured document when nothing was ever committed. Router and
  // worker problems only turn booleans false.
  Result<core::Json> statusDocument(const core::Context& ctx) const;
  // The newest 100 journal lines of a site's worker, or the last 64 KiB of
  // the router's access log of a site without a worker.
  Result<std::string> logs(const core::Context& ctx, const Site& site) const;
  // The on-demand check of a site (domain or id) of the active generation,
  // under the web lock; a disabled site is refused.
  HealthCheck health(const core::Context& ctx, const std::string& name) const;

  // The newest 100 journal lines of the account's user unit: what it wrote,
  // also when it exited before the journal took its lines in, and what the
  // user manager said about it.
  Result<std::string> journal(const core::Context& ctx, const std::string& unit) const;

  // --- Health monitor ---

  // One monitor pass over the active generation (nothing happens without
  // one): probes the enabled sites with a health path, at most
  // settings.slots at a time, in circular order from where the previous pass
  // stopped, until every site was visited or the budget ends; then writes
  // web/health/latest.json unless ctx ended or the active revision changed
  // meanwhile. Records of the same revision are carried over.
  Status monitorHealth(const core::Context& ctx, const MonitorSettings& settings = {}) const;
  // A probe of the site through the live router over the verified local
  // transport; a transport that cannot be built is an unhealthy record with
  // the reason certificate-authority-unavailable. An error when no check
  // could be made (see probeSiteHealth).
  Result<SiteHealth> monitorProbe(const core::Context& ctx, const State& state, const Site& site) const;

  // --- Deployment health gate ---

  // One check of the site through a private router of the state's router
  // package on a private socket. The result is filled in on every path; a
  // site without a health path is neither checked nor healthy, and no error.
  // Nothing of the check (directory, router process) outlives the call.
  HealthCheck checkHTTPHealth(const core::Context& ctx, const State& state, const Site& site) const;
  // Checks, one after the other, every enabled site of next with a health
  // path whose record differs from the previous state's site of the same
  // id; the first failure ends the gate.
  Status checkCandidateHealth(const core::Context& ctx, const State& next, const State& previous) const;

  // A Node worker's readiness check: every listener of its process tree is
  // on 127.0.0.1 or ::1, and one IPv4 loopback listener is on the site's
  // port.
  Status checkNodeListener(const core::Context& ctx, const Site& site) const;
};

// The manager of the effective (non-root) user for the data root. Creates
// nothing.
Result<Manager> newManager(const std::string& dataRoot);

}  // namespace vqx::web
