/*
 * Manages the .test route by running ip, resolvectl and systemctl and reading what they print.
 * install() writes two systemd units and a receipt, starts them and waits for a test name to
 * resolve; the route unit in turn calls back into routeStart() and routeStop(), which build and
 * delete the dummy link. Before a change, the code checks that the link, routes and files it finds
 * are its own, and otherwise returns an error. Cleanup after a failure runs on a fresh context
 * with its own time limit, as the caller's may already have ended.
 */
#include "internal/localdns/route.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/localdns/system.h"

namespace vqx::localdns {
namespace {

using namespace std::chrono_literals;

const std::string kResponder(kResponderUnit), kRoute(kRouteUnit), kLink(kLinkName), kAlias(kLinkAlias);

std::string unitPath(const std::string& unit) { return std::string(kUnitDir) + "/" + unit; }

Error foreignLink() { return Error{"the vqxdns network link belongs to another configuration; left untouched"}; }
Error resolvedInactive() {
  return Error{"local DNS requires Linux with active systemd-resolved; no system DNS settings were changed"};
}

// A property that is absent or of the wrong type keeps its default. An empty name or kind, or the
// index -1, then fails the identity checks below.
struct LinkInfo {
  std::string name, alias, kind;
  long long index = -1;
};

// The one link ip printed, or nothing when the output is anything else.
std::optional<LinkInfo> onlyLink(const std::string& output) {
  // The size limit is the output's own length, so it does not cut anything off. Duplicate keys are
  // refused because two values for ifname or ifalias would leave the link's identity open.
  auto j = core::parseJSON(output, {.maxBytes = output.size(), .rejectDuplicateKeys = true});
  if (!j || !j->is_array() || j->size() != 1 || !(*j)[0].is_object()) return std::nullopt;
  const auto& e = (*j)[0];
  LinkInfo l;
  if (auto v = e.find("ifname"); v != e.end() && v->is_string()) l.name = v->get<std::string>();
  if (auto v = e.find("ifalias"); v != e.end() && v->is_string()) l.alias = v->get<std::string>();
  if (auto v = e.find("ifindex"); v != e.end() && v->is_number_integer()) l.index = v->get<long long>();
  if (auto info = e.find("linkinfo"); info != e.end() && info->is_object()) {
    if (auto v = info->find("info_kind"); v != info->end() && v->is_string()) l.kind = v->get<std::string>();
  }
  return l;
}

Result<std::string> showLink(const core::Context& ctx) {
  return run(ctx, "ip", {"-details", "-json", "link", "show", "dev", kLink});
}

Status resolvedActive(const core::Context& ctx) {
  if (!run(ctx, "systemctl", {"is-active", "--quiet", "systemd-resolved.service"})) return std::unexpected(resolvedInactive());
  return core::ok();
}

// No foreign vqxdns link and no foreign .test route.
Status routeIsOurs(const core::Context& ctx) {
  if (auto owned = ownedLink(ctx); !owned) return std::unexpected(owned.error());
  auto domains = run(ctx, "resolvectl", {"domain"});
  if (!domains) return std::unexpected(domains.error());
  return foreignDomains(*domains);
}

Status step(const core::Context& ctx, const std::string& tool, const std::vector<std::string>& args) {
  auto r = run(ctx, tool, args);
  if (!r) return std::unexpected(r.error());
  return core::ok();
}

// The error carries errno, which lets ignoreMissing() tell an absent file from a failed removal.
Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(core::pathError("remove", path, errno));
  return core::ok();
}

// For undoing an install that stopped early: a file that was not yet written counts as removed.
Status ignoreMissing(Status s) {
  if (!s && s.error().is(ENOENT)) return core::ok();
  return s;
}

// What undo needs to put one unit back. It is recorded before the units are stopped, since active
// would be lost afterwards.
struct OldUnit {
  std::string name;
  std::string bytes;
  bool active = false;
  bool enabled = false;
};

}  // namespace

// The service runs as a transient unprivileged user, hence the one capability for binding port 53.
// RestrictAddressFamilies permits IPv4 sockets only, so listening on IPv6 would need a change here
// too. The receipt stores a hash of this text, so an edit changes the recorded value.
std::string responderUnitText(const std::string& helper) {
  return std::string(kUnitHeader) +
         "[Unit]\n"
         "Description=VQX authoritative local .test DNS\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "DynamicUser=yes\n"
         "ExecStart=" + helper + " internal-local-dns serve\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "NoNewPrivileges=yes\n"
         "PrivateTmp=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectControlGroups=yes\n"
         "RestrictAddressFamilies=AF_INET\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "UMask=0077\n"
         "Restart=on-failure\n"
         "RestartSec=2s\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// RemainAfterExit keeps the unit active once route-start has returned; without it there would be
// nothing left to stop, and route-stop would not run at that point. PartOf passes a stop or
// restart of systemd-resolved on to this unit, and the second WantedBy target pulls it in when
// systemd-resolved starts.
std::string routeUnitText(const std::string& helper) {
  return std::string(kUnitHeader) +
         "[Unit]\n"
         "Description=VQX split DNS route for .test only\n"
         "After=systemd-resolved.service vqx-local-dns.service\n"
         "Requires=systemd-resolved.service vqx-local-dns.service\n"
         "PartOf=systemd-resolved.service\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "RemainAfterExit=yes\n"
         "ExecStart=" + helper + " internal-local-dns route-start\n"
         "ExecStop=" + helper + " internal-local-dns route-stop\n"
         "TimeoutStartSec=45s\n"
         "TimeoutStopSec=45s\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target systemd-resolved.service\n";
}

// Has three outcomes: false for no such link, true for ours, an error for a link that cannot be
// identified. Name, alias and kind must all match, so a vqxdns dummy link without the alias counts
// as foreign.
Result<bool> ownedLink(const core::Context& ctx) {
  if (::if_nametoindex(kLink.c_str()) == 0) return false;
  auto out = showLink(ctx);
  if (!out) return std::unexpected(out.error());
  auto link = onlyLink(*out);
  if (!link || link->name != kLink || link->alias != kAlias || link->kind != "dummy") {
    return std::unexpected(foreignLink());
  }
  return true;
}

// Takes resolvectl's lines of the form "Link 3 (other0): ~test" apart. The words after the first
// colon are lowercased and lose one leading "~"; "test" itself or an ending in ".test" is a
// conflict, while "testing" is not. Lines naming (vqxdns) before the colon are skipped, so a route
// set up earlier does not block its own renewal.
Status foreignDomains(std::string_view text) {
  for (const auto& line : core::split(text, '\n')) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (line.substr(0, colon).find("(vqxdns)") != std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(colon + 1);
    std::size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      std::size_t start = i;
      while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      if (start == i) break;
      std::string word = core::toLower(rest.substr(start, i - start));
      if (!word.empty() && word[0] == '~') word.erase(0, 1);
      if (word == "test" || core::hasSuffix(word, ".test")) {
        return core::fail(
            "another systemd-resolved route already handles .test; disable that local development DNS integration first");
      }
    }
  }
  return core::ok();
}

Status ensurePortAvailable() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
  auto occupied = [] { return core::fail("127.0.0.2:53 is occupied; existing DNS service was left untouched"); };
  core::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  // Lets the bind succeed while old connections linger in TIME_WAIT; a socket that is listening
  // there still makes it fail.
  if (tcp.valid()) ::setsockopt(tcp.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!tcp.valid() || ::bind(tcp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(tcp.get(), 1) != 0) {
    return occupied();
  }
  core::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!udp.valid() || ::bind(udp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return occupied();
  tcp.reset();
  // release() hands the descriptor over, so the destructor does not close it a second time and a
  // close error can be reported.
  if (::close(udp.release()) != 0) return std::unexpected(core::sysError("close udp4 127.0.0.2:53", errno));
  return core::ok();
}

// Deletes a link that routeStart() made but could not give its alias, which ownedLink() would call
// foreign. The index stands in as proof: if the link was replaced meanwhile, the name may match
// but the index differs. An empty alias is accepted for the same reason.
Status removeCreatedLink(const core::Context& ctx, int index) {
  auto out = showLink(ctx);
  if (!out) return std::unexpected(out.error());
  auto link = onlyLink(*out);
  if (!link || link->index != index || link->name != kLink || link->kind != "dummy" ||
      (!link->alias.empty() && link->alias != kAlias)) {
    return core::fail("new link identity changed; refusing cleanup");
  }
  return step(ctx, "ip", {"link", "delete", "dev", kLink});
}

Status routeStart(const core::Context& ctx) {
  if (auto ok = resolvedActive(ctx); !ok) return ok;
  auto owned = ownedLink(ctx);
  if (!owned) return std::unexpected(owned.error());
  auto domains = run(ctx, "resolvectl", {"domain"});
  if (!domains) return std::unexpected(domains.error());
  if (auto ok = foreignDomains(*domains); !ok) return ok;

  bool created = false;
  // A link that is already ours is kept, and the settings below are applied to it again.
  if (!*owned) {
    if (auto ok = step(ctx, "ip", {"link", "add", "name", kLink, "type", "dummy"}); !ok) return ok;
    unsigned index = ::if_nametoindex(kLink.c_str());
    if (index == 0) return std::unexpected(core::sysError("look up link " + kLink, errno));
    // The alias comes before the other settings because it is the mark of ownership. From here on
    // routeStop() can recognise and remove the link; if this step fails, removal has to go by
    // index.
    if (auto alias = step(ctx, "ip", {"link", "set", "dev", kLink, "alias", kAlias}); !alias) {
      auto cleanupCtx = core::Context::withTimeout(core::Context::background(), 30s);
      auto cleanup = removeCreatedLink(cleanupCtx.context, static_cast<int>(index));
      cleanupCtx.cancel();
      if (!cleanup) {
        return core::fail(alias.error().message + "; newly created link cleanup failed: " + cleanup.error().message);
      }
      return alias;
    }
    created = true;
  }
  // The order matters: addresses and link state first, then what systemd-resolved is told about
  // the link. "replace" also succeeds when the address is already there. "~test" makes the domain
  // a routing rule and not a search suffix, and default-route "no" keeps unrelated queries away
  // from the responder, which would deny that those names exist.
  const std::vector<std::pair<std::string, std::vector<std::string>>> settings = {
      {"ip", {"address", "replace", "192.0.2.53/32", "dev", kLink}},
      {"ip", {"address", "replace", "127.0.0.2/32", "dev", kLink}},
      {"ip", {"link", "set", "dev", kLink, "up"}},
      {"resolvectl", {"dns", kLink, "127.0.0.2"}},
      {"resolvectl", {"domain", kLink, "~test"}},
      {"resolvectl", {"default-route", kLink, "no"}},
      {"resolvectl", {"dnsovertls", kLink, "no"}},
      {"resolvectl", {"dnssec", kLink, "no"}},
  };
  for (const auto& [tool, args] : settings) {
    auto applied = step(ctx, tool, args);
    if (applied) continue;
    if (!created) return applied;  // an existing link keeps what was applied
    auto cleanupCtx = core::Context::withTimeout(core::Context::background(), 30s);
    auto cleanup = routeStop(cleanupCtx.context);
    cleanupCtx.cancel();
    if (!cleanup) return core::fail(applied.error().message + "; new DNS link cleanup failed: " + cleanup.error().message);
    return applied;
  }
  return core::ok();
}

// A missing link counts as success, so stopping twice does no harm. The result of revert is
// dropped on purpose: the link is to be deleted whether or not systemd-resolved took the request.
Status routeStop(const core::Context& ctx) {
  auto owned = ownedLink(ctx);
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return core::ok();
  (void)run(ctx, "resolvectl", {"revert", kLink});
  return step(ctx, "ip", {"link", "delete", "dev", kLink});
}

// Goes through checks, then a snapshot and stop of the old units if there are any, then writing,
// starting and a readiness test. A receipt decides between upgrade and fresh install. From the
// first file write on, each failure has to leave through undo(), or half of the new state would
// stay behind.
Status install(const core::Context& ctx, const std::string& helper, const std::string& sha256,
               std::chrono::milliseconds readiness) {
  if (auto ok = trustedPathPolicy(std::string(kUnitDir), true, false); !ok) return ok;
  if (auto ok = resolvedActive(ctx); !ok) return ok;
  if (auto ok = routeIsOurs(ctx); !ok) return ok;

  auto old = readReceipt();
  // Only a missing receipt means a fresh install. One that exists but cannot be read ends here, as
  // its units may be in use.
  if (!old && !receiptMissing(old.error())) return std::unexpected(old.error());
  bool upgrade = old.has_value();
  std::vector<OldUnit> before;
  if (!upgrade) {
    for (const auto& unit : {kResponder, kRoute}) {
      auto st = core::lstatPath(unitPath(unit));
      // Going on takes proof of absence: a path that exists and a path that cannot be examined are
      // both refused.
      if (st || !st.error().is(ENOENT)) return core::fail("a DNS unit already exists without VQX ownership; left untouched");
    }
    auto entries = core::listDirectory(std::string(kStateDir));
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
      if (e != "lock") return core::fail("DNS state directory is not empty and has no valid ownership receipt");
    }
    // Checked for a fresh install alone; in an upgrade our own responder may be holding the port.
    if (auto ok = ensurePortAvailable(); !ok) return ok;
  } else {
    for (const auto& unit : {kResponder, kRoute}) {
      OldUnit u{unit, "", false, false};
      auto active = run(ctx, "systemctl", {"show", unit, "--property=ActiveState", "--value"});
      if (!active) return std::unexpected(active.error());
      auto a = core::trimSpace(*active);
      // States in transition, such as "activating", are refused because undo can restore a unit as
      // running or stopped and nothing between. A failed unit is recorded as not active.
      if (a != "active" && a != "inactive" && a != "failed") {
        return core::fail("wait for the existing VQX DNS service operation to finish");
      }
      u.active = a == "active";
      auto enabled = run(ctx, "systemctl", {"show", unit, "--property=UnitFileState", "--value"});
      if (!enabled) return std::unexpected(enabled.error());
      auto e = core::trimSpace(*enabled);
      // Undo restores enablement with a plain enable or disable, so a state such as "masked" could
      // not be brought back.
      if (e != "enabled" && e != "disabled") {
        return core::fail("existing VQX DNS enablement is not a managed state; left untouched");
      }
      u.enabled = e == "enabled";
      auto bytes = core::readFileNoFollow(unitPath(unit), 1 << 20);
      if (!bytes) return std::unexpected(bytes.error());
      u.bytes = std::move(*bytes);
      before.push_back(std::move(u));
    }
    // Stopped while the old unit files are still in place, so the old route is taken down by its
    // own ExecStop.
    if (auto ok = step(ctx, "systemctl", {"stop", kRoute, kResponder}); !ok) return ok;
  }

  // Keep this in the same order as before: undo pairs texts[i] with before[i].
  std::vector<std::pair<std::string, std::string>> texts = {{kResponder, responderUnitText(helper)},
                                                            {kRoute, routeUnitText(helper)}};
  Receipt record{1, helper, sha256, {}};
  for (const auto& [unit, text] : texts) record.units.emplace_back(unit, hash(text));

  bool started = false;
  // Returns an error in each case: the original failure once all is restored, or a combined
  // message if a recovery step fails. The order is stop, files, receipt, reload, then the old
  // enablement and the old running units. Without the reload, systemd would start the old units
  // from the new text.
  auto undo = [&](const Error& failure) -> Status {
    auto undoCtx = core::Context::withTimeout(core::Context::background(), 90s);
    const auto& c = undoCtx.context;
    auto incomplete = [&](const Error& e) {
      undoCtx.cancel();
      return core::fail(failure.message + "; DNS recovery is incomplete: " + e.message +
                        ". Ownership files were retained where possible; retry vqx dns enable");
    };
    if (started) {
      if (auto ok = step(c, "systemctl", {"stop", kRoute, kResponder}); !ok) return incomplete(ok.error());
      // A fresh install is disabled while its unit files still exist. For an upgrade, the recorded
      // enablement is set again further down.
      if (!upgrade) {
        if (auto ok = step(c, "systemctl", {"disable", kRoute, kResponder}); !ok) return incomplete(ok.error());
      }
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto path = unitPath(texts[i].first);
      auto ok = upgrade ? atomic(path, before[i].bytes, 0644) : removeFile(path);
      if (ok = ignoreMissing(ok); !ok) return incomplete(ok.error());
    }
    auto recordBack = upgrade ? atomic(std::string(kReceiptPath), encodeReceipt(*old), 0644)
                              : ignoreMissing(removeFile(std::string(kReceiptPath)));
    if (!recordBack) return incomplete(recordBack.error());
    if (auto ok = step(c, "systemctl", {"daemon-reload"}); !ok) return incomplete(ok.error());
    if (upgrade) {
      for (const auto& u : before) {
        if (auto ok = step(c, "systemctl", {u.enabled ? "enable" : "disable", u.name}); !ok) return incomplete(ok.error());
        if (u.active) {
          if (auto ok = step(c, "systemctl", {"start", u.name}); !ok) return incomplete(ok.error());
        }
      }
    }
    undoCtx.cancel();
    return std::unexpected(failure);
  };

  for (const auto& [unit, text] : texts) {
    if (auto ok = atomic(unitPath(unit), text, 0644); !ok) return undo(ok.error());
  }
  if (auto ok = atomic(std::string(kReceiptPath), encodeReceipt(record), 0644); !ok) return undo(ok.error());
  if (auto ok = step(ctx, "systemctl", {"daemon-reload"}); !ok) return undo(ok.error());
  // Set before the command runs, because a failed "enable --now" may already have enabled or
  // started one of the units.
  started = true;
  if (auto ok = step(ctx, "systemctl", {"enable", "--now", kResponder, kRoute}); !ok) return undo(ok.error());

  auto wait = core::Context::withTimeout(ctx, readiness);
  std::string last;
  for (;;) {
    auto answer = run(wait.context, "resolvectl", {"query", "--type=A", "vqx-dns-check.test"});
    if (answer && answer->find("127.0.0.1") != std::string::npos) {
      wait.cancel();
      return core::ok();
    }
    // A query cut short by the deadline tells nothing new.
    if (!wait.context.done() || last.empty()) {
      last = answer ? "vqx-dns-check.test did not resolve to 127.0.0.1" : answer.error().message;
    }
    if (wait.context.waitFor(100ms)) break;
  }
  wait.cancel();
  return undo(Error{"local .test resolution did not become ready: " + last});
}

// The link is checked before the units are stopped, and again afterwards, so that no file is
// deleted if a foreign vqxdns link has turned up. The receipt is the last file to go: if deleting
// a unit file fails, the proof of ownership is still there.
Status remove(const core::Context& ctx, const std::string& helper) {
  auto record = readReceipt();
  if (!record) return std::unexpected(record.error());
  if (record->helper != helper) return core::fail("wrong DNS helper for removal");
  if (auto owned = ownedLink(ctx); !owned) return std::unexpected(owned.error());
  if (auto ok = step(ctx, "systemctl", {"disable", "--now", kRoute, kResponder}); !ok) return ok;
  if (auto owned = ownedLink(ctx); !owned) return std::unexpected(owned.error());
  for (const auto& path : {unitPath(kRoute), unitPath(kResponder), std::string(kReceiptPath)}) {
    if (auto ok = removeFile(path); !ok) return ok;
  }
  return step(ctx, "systemctl", {"daemon-reload"});
}

}  // namespace vqx::localdns
