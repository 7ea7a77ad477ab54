// The guarded apply step and the operations commands use to build a site
// before they apply it. Up to the commit of "current" every failure is
// undone; after it the step only moves forward and names vqx web reload.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/web/manager.h"
#include "internal/web/units.h"
#include "internal/workspace/workspace.h"

namespace vqx::web {

namespace {

using namespace std::chrono_literals;

// With 100 ms between checks, 600 of them wait about a minute in total, plus the time spent on
// connection attempts.
constexpr int kReadyChecks = 600;
constexpr int kInactiveChecks = 10;  // an inactive unit fails from the twelfth check on
constexpr auto kReadyInterval = 100ms;
constexpr auto kConnectLimit = 100ms;
constexpr auto kHttpsInterval = 100ms;

// One connection attempt to the worker, given up after the limit.
bool connects(const Site& site) {
  bool tcp = site.kind == "node";
  // Non-blocking, so that connect returns at once and the poll below sets the time limit.
  core::UniqueFd fd(::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  int rc;
  if (tcp) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(site.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path would leave no room for the closing null byte; the zeroed
    // structure supplies that byte for shorter ones.
    if (site.socket.empty() || site.socket.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, site.socket.data(), site.socket.size());
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(kConnectLimit.count()));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // A socket also becomes writable when the connection fails, so SO_ERROR has the final word on
  // whether it was made.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// The revision "current" names, or "" when it names none.
std::string currentRevision(const std::string& dataRoot) {
  char target[256];
  // readlink cuts a long target without reporting it, so a completely filled buffer is treated as
  // no revision. For generations/abc the result is abc.
  auto n = ::readlink((dataRoot + "/web/current").c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return "";
  std::string_view link(target, static_cast<std::size_t>(n));
  return link.starts_with("generations/") ? std::string(link.substr(12)) : "";
}

// The names the router serves with a local certificate in the state, one
// site each (its domain the name), skipping those it served so already in
// the previous state, whose certificates the router holds.
std::vector<Site> newLocalNames(const State& state, const State& previous) {
  // A site with two aliases gives three entries, each a full copy of the site with only the domain
  // replaced. Disabled sites and those without a local certificate give none.
  auto names = [](const State& s) {
    std::vector<Site> out;
    for (const auto& site : s.sites) {
      if (!site.enabled || site.tls != "local") continue;
      out.push_back(site);
      for (const auto& alias : site.aliases) {
        out.push_back(site);
        out.back().domain = alias;
      }
    }
    return out;
  };
  auto served = names(previous);
  auto fresh = names(state);
  // Names are matched by domain alone, so a name that moved from one site to another still counts
  // as served.
  std::erase_if(fresh, [&](const Site& n) {
    return std::any_of(served.begin(), served.end(), [&](const Site& s) { return s.domain == n.domain; });
  });
  return fresh;
}

void writeAppliedState(const State& state, core::Json& slot) { slot = toJson(state); }

// A member that is not present is a success and leaves out as it was; out is assigned only after
// the whole state has decoded.
Status readAppliedState(const core::Json& object, std::string_view member, State& out) {
  const core::Json* value = core::presentMember(object, member);
  if (!value) return {};
  auto state = stateFromJson(*value);
  if (!state) return std::unexpected(state.error());
  out = std::move(*state);
  return {};
}

const core::Fields<ApplyResult>& applyResultFields() {
  static const core::Fields<ApplyResult> table{
      core::field("state", &ApplyResult::state, core::Codec<State>{writeAppliedState, readAppliedState}),
      core::field("applied", &ApplyResult::applied),
      core::field("message", &ApplyResult::message),
      core::field("warnings", &ApplyResult::warnings, core::Presence::omitEmpty),
  };
  return table;
}

}  // namespace

core::Json toJson(const ApplyResult& result) { return applyResultFields().encode(result); }

// Runs the whole change under the lock on the web directory, so the state it reads stays current
// until the new one is committed. The result is filled apart from the status: when a late step
// fails, the caller gets an error together with the saved state and applied set to false.
Applied Manager::applyWithPreparation(const core::Context& ctx, const Change& change,
                                      const std::optional<State>& initial, const Preparation& preparation) const {
  Applied out;
  if (auto s = setup(); !s) {
    out.status = s;
    return out;
  }
  out.status = workspace::withLock(
      ctx, webDirectory(),
      [&]() -> Status {
        State previous;
        auto committedState = readPointer(root, "current");
        if (committedState) {
          previous = std::move(*committedState);
        } else {
          // The initial state is used only when "current" does not exist at all. A link that is
          // there but cannot be read returns its error, so damage is not mistaken for a first run
          // and overwritten.
          auto link = core::lstatPath(webDirectory() + "/current");
          bool missing = !link && link.error().code == ENOENT;
          if (!missing || !initial) return std::unexpected(committedState.error());
          previous = *initial;
        }

        bool committed = false;
        // The preparation fills this through a reference, so settle can undo partial work even
        // when the preparation itself fails.
        Undo undo;
        std::vector<Site> candidates;
        // Before the commit: the candidates stop (whatever the caller's
        // context says), then the preparation is undone, last of all.
        auto settle = [&](Status status) -> Status {
          if (committed) return status;
          for (const auto& site : candidates) stopCandidate(core::Context::background(), site);
          if (undo) {
            if (auto undone = undo(); !undone) {
              // If the undo fails as well, both errors are joined, so the first cause is not lost
              // behind the second.
              return std::unexpected(status ? undone.error() : core::join(status.error(), undone.error()));
            }
          }
          return status;
        };

        if (preparation) {
          if (auto s = preparation(undo); !s) return settle(s);
        }
        State next = previous;
        // A fresh revision gives this attempt a generation directory of its own; the one "current"
        // names is not written over.
        next.revision = workspace::id();
        if (auto s = change(next); !s) return settle(s);
        if (auto s = validate(root, next); !s) return settle(s);
        if (!next.acmeRoot.empty()) {
          if (auto s = ownedPath(next.acmeRoot, false, false); !s) return settle(s);
        }
        if (auto s = ensureUser(ctx); !s) return settle(s);
        auto generation = stage(ctx, next, previous);
        if (!generation) return settle(std::unexpected(generation.error()));

        for (const auto& site : next.sites) {
          if (!site.enabled || site.worker.empty()) continue;
          auto old = std::find_if(previous.sites.begin(), previous.sites.end(),
                                  [&](const Site& s) { return s.id == site.id; });
          // A worker that was enabled before under the same id is left alone. One with a new id,
          // or of a site that was disabled, is started and checked as a candidate while the
          // previous configuration is still the committed one.
          if (old != previous.sites.end() && old->worker == site.worker && old->enabled) continue;
          // Recorded before the install, so that a worker whose install or start fails halfway is
          // stopped by settle too.
          candidates.push_back(site);
          if (auto s = installWorker(ctx, *generation, site); !s) return settle(s);
          if (auto s = ready(ctx, site); !s) return settle(s);
        }
        if (auto s = checkCandidateHealth(ctx, next, previous); !s) return settle(s);
        if (auto s = installRouter(ctx, next); !s) return settle(s);

        if (auto s = commitPointer(root, next.revision, "current"); !s) {
          // commitPointer can report an error after the link has already moved, so the link itself
          // decides. If it names the new revision, settle must not stop workers that the committed
          // state now needs; otherwise everything is undone.
          committed = currentRevision(root) == next.revision;
          if (committed) {
            out.result.state = next;
            out.result.message = "Desired web configuration saved.";
          }
          return settle(std::unexpected(core::wrap("web commit needs recovery with vqx web reload", s.error())));
        }
        // From here on errors return directly and not through settle: the candidates belong to the
        // saved state and have to keep running.
        committed = true;
        out.result.state = next;
        out.result.applied = false;
        out.result.message = "Desired web configuration saved.";

        for (const auto& site : candidates) {
          // Startup registration waits until after the commit, so a candidate that was rolled back
          // is never registered to start at boot.
          if (auto s = enableWorker(ctx, site); !s) {
            return std::unexpected(
                core::wrap("configuration saved, but startup registration needs repair with vqx web reload", s.error()));
          }
        }
        bool routerStarted = false;
        // The router has to be up before the reload, which talks to its admin socket. A router
        // that is already running is not restarted.
        if (!active(ctx, false, routerUnit())) {
          if (auto s = startRouter(ctx); !s) {
            return std::unexpected(core::wrap(
                "configuration saved; router could not start. Check ports 80/443 and run vqx web reload", s.error()));
          }
          if (auto s = awaitRouter(ctx); !s) return s;
          routerStarted = true;
        }
        if (auto s = reload(ctx, next); !s) {
          return std::unexpected(core::wrap(
              "configuration saved, but reload is pending; existing traffic was left in place. Fix the reported "
              "problem and run vqx web reload",
              s.error()));
        }
        out.result.applied = true;
        out.result.message = "Web routes applied. Enabled sites start automatically at boot.";
        // Past this point problems become warnings: the routes are live, so the status stays ok
        // even if cleanup or a certificate is late.
        out.result.warnings = reconcile(ctx, next);
        // A router started now holds no certificate yet.
        for (auto& warning : awaitHttps(ctx, next, routerStarted ? State{} : previous)) {
          out.result.warnings.push_back(std::move(warning));
        }
        return core::ok();
      });
  return out;
}

// Takes version and line from the installed package and gives the site a new worker id, which
// makes the apply step treat it as a candidate. A php site gets a socket path and port 0, a node
// site a loopback port and no socket, so only one endpoint is set. Other kinds are left untouched.
Status Manager::prepareRuntime(Site& site) const {
  if (site.kind != "php" && site.kind != "node") return core::ok();
  auto package = load(root, site.packageID);
  if (!package) return std::unexpected(package.error());
  if (package->package.kind != site.kind) return core::fail("site runtime kind mismatch");
  site.runtimeVersion = package->package.version;
  site.runtimeLine = package->package.compatibilityLine;
  site.worker = workspace::id();
  if (site.kind == "php") {
    site.socket = workerSocket(root, site.worker);
    site.port = 0;
    return core::ok();
  }
  site.socket.clear();
  site.port = 0;
  auto port = allocatePort();
  if (!port) return std::unexpected(port.error());
  site.port = *port;
  return core::ok();
}

// Binding to port 0 lets the kernel pick a free port, and getsockname tells which. The socket
// closes on return, which frees the port for the worker.
Result<int> allocatePort() {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(core::sysError("socket", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 1) != 0) {
    return std::unexpected(core::sysError("listen on 127.0.0.1", errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(core::sysError("listen on 127.0.0.1", errno));
  }
  return static_cast<int>(ntohs(address.sin_port));
}

// Polls until the unit is active and its endpoint accepts a connection; an active unit that does
// not answer yet just uses up checks. An inactive one is tolerated for the first eleven checks, a
// little over a second, as it may still be starting.
Status Manager::ready(const core::Context& ctx, const Site& site) const {
  std::string unit = workerUnit(site.worker);
  for (int check = 0; check < kReadyChecks; check++) {
    if (active(ctx, true, unit)) {
      // For node an open port is not proof enough, so checkNodeListener decides whether the
      // listener is accepted; a php socket needs no further check.
      if (connects(site)) return site.kind == "node" ? checkNodeListener(ctx, site) : core::ok();
    } else if (check > kInactiveChecks) {
      return core::fail("site worker did not stay running; inspect journalctl --user -u " + unit);
    }
    if (ctx.waitFor(kReadyInterval)) return std::unexpected(ctx.err());
  }
  return core::fail("site worker did not become ready; inspect journalctl --user -u " + unit);
}

// Tries a TLS handshake for each newly served local name until it succeeds or time runs out, and
// returns one warning per name still failing. It has no error status because the configuration is
// already live.
std::vector<std::string> Manager::awaitHttps(const core::Context& ctx, const State& state,
                                             const State& previous) const {
  auto names = newLocalNames(state, previous);
  if (names.empty()) return {};
  // One limit covers the whole list, not each name. Once it has run out, each remaining name still
  // gets a single attempt and is then reported.
  auto limit = core::Context::withTimeout(ctx, httpsLimit);
  std::vector<std::string> refused;
  for (const auto& name : names) {
    std::optional<Error> why;
    for (;;) {
      auto served = [&]() -> Status {
        auto client = shareOriginTransport(root, state, name);
        if (!client) return std::unexpected(client.error());
        return client->handshake(limit.context, "https://" + name.domain + "/");
      }();
      if (served) {
        why.reset();
        break;
      }
      // The router's own answer says more than the limit cutting in.
      if (!why || !limit.context.done()) why = served.error();
      if (limit.context.waitFor(kHttpsInterval)) break;
    }
    if (why) {
      refused.push_back("the router does not serve https://" + name.domain +
                        "/ yet (its local certificate may still be on its way): " + why->message);
    }
  }
  return refused;
}

}  // namespace vqx::web
