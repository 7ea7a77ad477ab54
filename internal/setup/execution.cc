// Carrying out the choices of a setup run, and the real steps it uses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/setup/execution.h"

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/control/protocol.h"
#include "internal/core/failf.h"
#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::setup {
namespace {

// Flushed each time so that the text appears before the long step that follows it.
void progressLine(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// A registered runtime that a choice keeps: any of the kind for "stable" and
// "lts", else one whose version or line is the choice.
const workspace::Runtime* keptRuntime(const workspace::State& state, const std::string& kind,
                                      const std::string& choice) {
  // The first match in registration order wins. The pointer leads into state.runtimes, so it holds
  // only while that vector exists unchanged.
  for (const auto& r : state.runtimes) {
    if (r.kind != kind) continue;
    if (choice == "stable" || choice == "lts" || r.version == choice || r.compatibilityLine == choice) return &r;
  }
  return nullptr;
}

std::string selectorFor(const std::string& choice) {
  // "stable" becomes "latest" and "lts" the fixed line "24"; anything else is taken as a version
  // or line and passes through.
  if (choice == "stable") return "latest";
  if (choice == "lts") return "24";
  return choice;
}

}  // namespace

namespace {

// Built on first use and then shared. The strings are the key names of the JSON report, so
// renaming one changes what its readers see.
const core::Fields<SetupReport>& setupReportFields() {
  static const core::Fields<SetupReport> table{
      core::field("mode", &SetupReport::mode),
      core::field("completed", &SetupReport::completed),
      core::field("preserved", &SetupReport::preserved),
      core::field("nextSteps", &SetupReport::nextSteps),
      core::field("complete", &SetupReport::complete),
  };
  return table;
}

}  // namespace

core::Json toJson(const SetupReport& report) { return setupReportFields().encode(report); }

// Checks first and acts afterwards: services, ports and the manager's state are judged from one
// snapshot before anything is installed. Then come the runtimes, the manager with its readiness,
// and the new services. The first error ends the run, and nothing done before it is undone. The
// steps with outside effects go through ops, which lets a caller replace them.
SetupOutcome performSetup(const core::Context& context, std::FILE* progress, const SetupSelections& s,
                          const SetupOperations& ops) {
  SetupOutcome out;
  SetupReport& report = out.report;
  report.mode = s.mode;
  report.nextSteps = {"vqx doctor", "vqx dashboard"};
  // Returns the report as filled so far together with the error, so steps already completed are
  // not lost from view.
  auto fail = [&](Error e) {
    out.error = std::unexpected(std::move(e));
    return out;
  };
  if (context.done()) return fail(context.err());

  auto snapshot = ops.snapshot();
  if (!snapshot) return fail(snapshot.error());
  // A reference into the snapshot, which is not refreshed during the run. Operations that depend
  // on newer state have to load it themselves.
  const workspace::State& state = snapshot->state;

  // Maps each port in use to the name of its service. Ports of newly chosen services are added as
  // they pass, so two new services cannot claim the same one either.
  std::map<int, std::string> owners;
  for (const auto& registered : state.services) {
    owners[registered.port] = registered.name;
    if (registered.secondaryPort != 0) owners[registered.secondaryPort] = registered.name;
  }
  std::vector<SetupService> fresh;
  // No selection at all is treated like an empty list.
  for (const auto& chosen : s.services.value_or(std::vector<SetupService>{})) {
    const workspace::Service* same = nullptr;
    for (const auto& registered : state.services) {
      if (registered.kind == chosen.kind) {
        same = &registered;
        break;
      }
    }
    // One registered service of the kind is enough to keep it. The chosen ports are then ignored,
    // and its own listener is not mistaken for a conflict.
    if (same != nullptr) {
      report.preserved.push_back("service " + same->name + " (data, credentials, ports and running state unchanged)");
      report.nextSteps.push_back("vqx service info " + same->name + "  # start explicitly if needed");
      continue;
    }
    // A new service is named after its kind, so a service of another kind that already bears this
    // name would clash.
    for (const auto& registered : state.services) {
      if (registered.name == chosen.kind) {
        return fail(Error{fmt::format(
            "service name {} is already used; configure an additional instance with vqx service add", chosen.kind)});
      }
    }
    for (int port : {chosen.port, chosen.secondaryPort}) {
      if (port == 0) continue;
      // Asked before the system is, because a stopped service holds no listener: its port would
      // look free although it is taken.
      if (auto it = owners.find(port); it != owners.end()) {
        return fail(Error{fmt::format("port {} is already selected for {}; choose --service {}:OTHER_PORT", port,
                                      it->second, chosen.kind)});
      }
      if (!ops.portAvailable(port)) {
        return fail(Error{fmt::format("{} port {} is unavailable; choose another port with --service or skip this "
                                      "service (existing listeners were left untouched)",
                                      chosen.kind, port)});
      }
      // Recorded at once, so a service with 9000 as both its ports is refused on the second round.
      owners[port] = chosen.kind;
    }
    fresh.push_back(chosen);
  }

  // True only when boot startup is wanted and not yet enabled; with it enabled already, there is
  // nothing to change.
  const bool boot = s.startup == "on" && !snapshot->bootEnabled;
  // Boot startup is set up only where there is no configured unit, no running daemon and no
  // registered service.
  if (boot && (snapshot->startupConfigured || snapshot->daemonRunning || !state.services.empty())) {
    return fail(Error{"boot startup would change an existing manager; rerun setup with --startup skip, then schedule "
                      "vqx startup enable separately"});
  }
  // Starting the manager is left to the user once services are registered. Refusing here ends the
  // run before any runtime is downloaded.
  if (!fresh.empty() && !snapshot->daemonRunning && !state.services.empty()) {
    return fail(Error{"existing services have a stopped manager; start it explicitly with vqx daemon start before "
                      "adding services through setup"});
  }
  // A startup error matters only if boot startup is about to be enabled; otherwise it does not
  // stop the run.
  if (boot && !snapshot->startupError.empty()) return fail(Error{snapshot->startupError});

  struct Choice {
    const char* kind;
    // A reference to a string in the selections, which outlive the loop.
    const std::string& value;
  };
  for (const Choice& c : {Choice{"php", s.php}, Choice{"node", s.node}, Choice{"bun", s.bun}}) {
    if (c.value.empty() || c.value == "skip") continue;
    // A kept runtime needs no catalog, so a rerun in which all choices are kept does not ask for
    // it.
    if (const auto* kept = keptRuntime(state, c.kind, c.value)) {
      report.preserved.push_back(std::string(c.kind) + " " + kept->version + " and existing default");
      continue;
    }
    auto manifest = ops.catalog(context);
    if (!manifest) return fail(manifest.error());
    auto package = catalog::select(c.kind, selectorFor(c.value), "amd64", *manifest);
    if (!package) return fail(package.error());
    // Tested on the version that was picked, since a selector such as "latest" does not say which
    // one it will be.
    if (!core::matchesVersionSelector(package->version)) {
      return fail(Error{"setup only installs stable runtime versions"});
    }
    progressLine(progress, fmt::format("Installing signed {} {}\u2026\n", c.kind, package->version));
    if (auto installed = ops.install(context, *package); !installed) return fail(installed.error());
    report.completed.push_back(std::string(c.kind) + " " + package->version);
  }

  // A running daemon needs no start for new services, and without new services or boot startup no
  // manager is started at all.
  if (boot || (!fresh.empty() && !snapshot->daemonRunning)) {
    if (auto started = ops.manager(context, boot); !started) return fail(started.error());
    report.completed.push_back(boot ? "boot startup enabled" : "VQX manager started");
    progressLine(progress, "Waiting for the new VQX manager to become ready\u2026\n");
    // The new services are requested from the manager, so it has to answer before the loop below.
    // The wrapped error keeps the original code, so callers can still test for it.
    if (auto ready = ops.ready(context); !ready) {
      return fail(core::wrap("VQX manager startup was requested but readiness was not confirmed",
                             Error{ready.error().message +
                                   "; no new services were initialized. Inspect vqx startup status and vqx daemon "
                                   "status, then rerun setup; the manager was left untouched",
                                   ready.error().code}));
    }
  } else if (s.startup == "on") {
    // Reached only with boot startup already enabled; were it not, boot would be true and the
    // branch above taken.
    report.preserved.push_back("existing boot startup");
  }

  for (const auto& service : fresh) {
    // Checked before each service, so a cancelled run starts no further one, while those already
    // started stay in the report.
    if (context.done()) return fail(context.err());
    progressLine(progress,
                 fmt::format("Downloading and initializing {}; this may take a few minutes\u2026\n", service.kind));
    if (auto added = ops.addStart(context, service); !added) return fail(added.error());
    report.completed.push_back("service " + service.kind + " initialized and started");
    report.nextSteps.push_back("vqx service env " + service.kind + "  # intentionally reveals connection credentials");
  }

  report.nextSteps.push_back("vqx web enable --email EMAIL");
  report.nextSteps.push_back(s.mode == "production"
                                 ? "vqx --help  # configure encrypted offsite backups before storing important data"
                                 : "vqx park add /absolute/projects");
  // Suggested only to a user who did not choose boot startup and does not have it yet.
  if (s.startup != "on" && !snapshot->bootEnabled) {
    report.nextSteps.push_back("vqx startup enable  # explicit boot setup; may restart an existing manager");
  }
  // Set last, after every step has passed; the error returns above leave it alone.
  report.complete = true;
  return out;
}

// Repeats the probe until it succeeds, with a pause of 100 ms between attempts. An attempt gets at
// most 2 seconds, and less when the overall limit is nearer, because its context is derived from
// the limited one. Both the caller's cancellation and the limit end the wait with the context's
// error.
Status waitSetupManager(const core::Context& context, const std::function<Status(const core::Context&)>& probe,
                        core::Clock::duration limit) {
  auto limited = core::Context::withTimeout(context, limit);
  for (;;) {
    if (limited.context.done()) return std::unexpected(limited.context.err());
    bool answered = false;
    {
      auto attempt = core::Context::withTimeout(limited.context, std::chrono::seconds(2));
      // A failed probe only means "not yet", so its error is dropped and the loop goes on.
      answered = static_cast<bool>(probe(attempt.context));
      attempt.cancel();
    }
    // Looked at before the answer: a success that arrives when the time is already up still counts
    // as too late.
    if (limited.context.done()) return std::unexpected(limited.context.err());
    if (answered) return core::ok();
    if (limited.context.waitFor(std::chrono::milliseconds(100))) return std::unexpected(limited.context.err());
  }
}

namespace {

bool registeredOfKindIn(const workspace::State& state, std::string_view kind) {
  for (const auto& service : state.services) {
    if (service.kind == kind) return true;
  }
  return false;
}

Result<control::Response> ask(const core::Context& ctx, const std::string& root, const std::string& command,
                              const std::optional<control::Arguments>& arguments) {
  return control::sendContext(ctx, root, workspace::id(), command, arguments);
}

// Joins three sources: the saved state, the daemon's answer on its control socket and the startup
// facts from the hook. An unreadable state or an unclear daemon ends it with an error.
Result<SetupSnapshot> realSnapshot(const std::string& root, const SetupHooks& hooks) {
  SetupSnapshot snap;
  auto state = workspace::load(root);
  if (!state) return std::unexpected(state.error());
  snap.state = std::move(*state);
  auto status = ask(core::Context::background(), root, "status", std::nullopt);
  if (status) {
    // A daemon that answers but refuses the request is recorded as not running. With no answer,
    // only a missing socket file is taken to mean that it is stopped.
    snap.daemonRunning = status->ok;
  } else if (auto socket = core::lstatPath(root + "/control.sock"); socket || !socket.error().is(ENOENT)) {
    // A socket file nobody answers on is not a stopped daemon.
    return std::unexpected(status.error());
  }
  auto facts = hooks.startupFacts(root);
  snap.startupConfigured = facts.configured;
  snap.bootEnabled = facts.bootEnabled;
  // Carried along and not returned as a failure, because performSetup needs it only when enabling
  // boot startup.
  snap.startupError = std::move(facts.error);
  return snap;
}

Status registerRuntime(const std::string& root, const catalog::Package& package) {
  // Loading, checking and saving all happen under one lock, so a change made by another lock
  // holder in between is not overwritten.
  return workspace::withLock(root, [&]() -> Status {
    auto state = workspace::load(root);
    if (!state) return std::unexpected(state.error());
    for (const auto& r : state->runtimes) {
      if (r.kind != package.kind || r.compatibilityLine != package.compatibilityLine) continue;
      // Registering the same package again succeeds without a write. Another package of the same
      // kind and line is refused, so a line has one runtime at most through this path.
      if (r.id == package.id) return core::ok();
      return core::fail("an installed runtime line already exists; use its explicit install/update command instead");
    }
    state->runtimes.push_back({package.id, package.kind, package.version, package.compatibilityLine});
    // Only a kind without a default gets one; a default the user already has stays.
    if (!state->defaults.contains(package.kind)) state->defaults[package.kind] = package.id;
    return workspace::save(root, *state);
  });
}

Status addAndStart(const core::Context& ctx, const std::string& root, const SetupService& service) {
  auto state = workspace::load(root);
  if (!state) return std::unexpected(state.error());
  // Checked against freshly loaded state, because downloads may have taken minutes since the
  // snapshot was judged.
  if (registeredOfKindIn(*state, service.kind)) {
    return core::fail("a service of this kind was registered during setup; rerun setup to preserve it");
  }
  control::Arguments args{{"kind", service.kind},
                          {"name", service.kind},
                          {"port", std::to_string(service.port)},
                          // The daemon's own default is to autostart; setup leaves that to the user.
                          {"autostart", "off"}};
  // Zero means that there is no second port, so the argument is left out.
  if (service.secondaryPort != 0) args["secondary-port"] = std::to_string(service.secondaryPort);
  auto added = ask(ctx, root, "services.add", args);
  if (!added) return std::unexpected(added.error());
  if (!added->ok) return core::fail(added->message);
  std::optional<workspace::Service> registered;
  if (added->data) {
    // The identity in the reply is used only if it decodes, is valid and bears the requested kind
    // and name. Otherwise the start request below could reach a different service.
    if (auto decoded = workspace::serviceFromJson(*added->data);
        decoded && workspace::validateService(*decoded) && decoded->kind == service.kind &&
        decoded->name == service.kind) {
      registered = std::move(*decoded);
    }
  }
  if (!registered) return core::fail("unexpected new service identity; inspect vqx services before continuing");
  // Started by id and not by name, using the id the daemon has just returned.
  auto started = ask(ctx, root, "services.start", control::Arguments{{"service", registered->id}});
  if (!started) return std::unexpected(started.error());
  // The service is registered by now and is not removed again, so the message says that it exists
  // and where to look.
  if (!started->ok) {
    return core::failf("new service {} was initialized but did not start: {}; inspect vqx service info {}",
                       registered->name, started->message, registered->name);
  }
  return core::ok();
}

}  // namespace

// Binds the steps of performSetup to the real system. The closures own copies of the root and
// share the client and hooks, so they may outlive this call. The progress stream is held as a bare
// pointer and must stay open for as long as the operations are used.
SetupOperations setupRealOperations(const std::string& dataRoot, std::FILE* progress, SetupHooks hooks) {
  SetupOperations ops;
  auto client = std::make_shared<catalog::Client>(catalog::defaultClient());
  auto shared = std::make_shared<SetupHooks>(std::move(hooks));
  ops.snapshot = [dataRoot, shared] { return realSnapshot(dataRoot, *shared); };
  ops.catalog = [client](const core::Context& ctx) { return client->fetch(ctx, false); };
  ops.install = [client, dataRoot, progress](const core::Context& ctx, const catalog::Package& package) -> Status {
    // Held by pointer so that copies of the callback share one counter. It starts at -1 so that
    // the first tenth, 0, is printed too.
    auto lastTenth = std::make_shared<int>(-1);
    catalog::Progress report = [progress, lastTenth, kind = package.kind](std::int64_t done, std::int64_t total) {
      // Without a known total there is no percentage, and zero must not reach the division.
      if (total <= 0) return;
      // Capped at 100 in case more bytes arrive than announced. For example, 55 of 200 bytes give
      // 27, which is tenth 2; a later 29 percent is in the same tenth and prints nothing.
      int percent = static_cast<int>(std::min<std::int64_t>(100, done * 100 / total));
      if (percent / 10 <= *lastTenth) return;
      *lastTenth = percent / 10;
      progressLine(progress, fmt::format("  {} download {}%\n", kind, percent));
    };
    auto installed = catalog::install(*client, ctx, dataRoot, package, report);
    if (!installed) return std::unexpected(installed.error());
    // Comes after the installation, so a failed one leaves no entry in the state.
    return registerRuntime(dataRoot, package);
  };
  ops.manager = [dataRoot, progress, shared](const core::Context& ctx, bool boot) -> Status {
    // Looks again because installing the runtimes may have taken long enough for another command
    // to change services or the manager.
    auto snap = realSnapshot(dataRoot, *shared);
    if (!snap) return std::unexpected(snap.error());
    if (!snap->state.services.empty()) {
      return core::fail("services changed during setup; start the manager explicitly before retrying");
    }
    if (!boot) return shared->startDaemon(dataRoot, progress);
    // The same conditions as in performSetup, which must still hold just before boot startup is
    // enabled.
    if (snap->daemonRunning || snap->startupConfigured) {
      return core::fail("manager configuration changed during setup; configure startup explicitly");
    }
    return shared->enableBoot(ctx, dataRoot, progress);
  };
  ops.ready = [dataRoot](const core::Context& ctx) {
    return waitSetupManager(ctx, [dataRoot](const core::Context& attempt) -> Status {
      // Uses the context of the attempt, so one unanswered request cannot use up the whole waiting
      // time.
      auto reply = ask(attempt, dataRoot, "status", std::nullopt);
      if (!reply) return std::unexpected(reply.error());
      if (!reply->ok) return core::fail("VQX manager did not accept the readiness request");
      return core::ok();
    });
  };
  ops.addStart = [dataRoot](const core::Context& ctx, const SetupService& service) {
    return addAndStart(ctx, dataRoot, service);
  };
  // Finds out by really listening on the loopback address. The descriptor is closed on return,
  // which frees the port for the service, so the answer holds only for that moment.
  ops.portAvailable = [](int port) -> Status {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(core::sysError("socket", errno));
    core::UniqueFd owned(fd);
    // Address reuse keeps leftovers of closed connections from making the port look taken; on
    // Linux, a socket that is listening still blocks it.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The cast keeps only 16 bits, so the port must already be within range.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With address reuse on Linux, bind can succeed beside another bound socket that is not
    // listening, so listen is tried as well.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      return std::unexpected(core::sysError(fmt::format("listen on 127.0.0.1:{}", port), errno));
    }
    return core::ok();
  };
  return ops;
}

}  // namespace vqx::setup
