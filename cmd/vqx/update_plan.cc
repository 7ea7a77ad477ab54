/*
 * Turns a snapshot of the installed host into an ordered update plan, and turns plans and reports
 * into JSON. buildUpdatePlan gathers the runtime lines, passes each to planLine and each service
 * to planService, adds Composer and the CLI, and sorts the items last. Both planners get their
 * target from PlanCatalogs, which ends in updateCandidate, where downgrades and moves from stable
 * to preview are refused. What merely has to wait becomes a pending notice and planning goes on,
 * while a registration mismatch, a missing package or a failed lookup ends it with an error.
 * Nothing is installed or applied here.
 */
#include <algorithm>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/vqx/updates.h"
#include "internal/catalog/version.h"
#include "internal/core/text.h"

namespace vqx::cli {

namespace {

constexpr std::string_view kPlanNote =
    "Only registered VQX components are included. System packages, project dependencies and project "
    "version-pin files are unchanged.";
constexpr std::string_view kCatalogSource = "VQX signed Cloudflare catalog";

// Gives keys such as "php/8.3". The same form is used to drop duplicate lines, to sort them and to
// look up snapshot.Helpers, so whoever fills Helpers must use it too.
std::string lineKey(const std::string& kind, const std::string& line) { return kind + "/" + line; }

bool hasUpdateAdapter(const std::string& kind) {
  return kind == "php" || kind == "node" || kind == "bun" || kind == "caddy" || kind == "cloudflared";
}

// Caddy items carry the component "runtime", so they are recognised by Kind; without that test
// they would fall through to 0 and come before the services. The result is runtimes 0, Composer 1,
// services 2, Caddy 3 and the CLI 4.
int itemRank(const updateItem& item) {
  if (item.Component == "cli") return 4;
  if (item.Kind == "caddy") return 3;
  if (item.Component == "service") return 2;
  if (item.Component == "composer") return 1;
  return 0;
}

core::Json stringList(const std::vector<std::string>& values) {
  // Starting from array() makes an empty list come out as [] and not as null.
  core::Json list = core::Json::array();
  for (const auto& v : values) list.push_back(v);
  return list;
}

// The plan's catalogs, each fetched at most once.
class PlanCatalogs {
 public:
  // Both arguments are kept as references and must outlive this object.
  PlanCatalogs(const std::string& architecture, const updateOperations& operations)
      : architecture_(architecture), operations_(operations) {}

  // A stable installation sees only the stable catalog. A preview installation sees both catalogs
  // joined, so 8.5.0RC3 can move to a later preview or to the final 8.5.0. A failed fetch is
  // returned at once and not stored.
  Result<catalog::Package> candidate(const core::Context& ctx, const catalog::Package& installed) {
    std::vector<bool> flags{false};
    if (updatePreviewVersion(installed.Version)) flags.push_back(true);
    catalog::Manifest joined;
    for (bool preview : flags) {
      auto it = cache_.find(preview);
      if (it == cache_.end()) {
        auto fetched = operations_.Catalog(ctx, preview);
        if (!fetched) return std::unexpected(fetched.error());
        it = cache_.emplace(preview, std::move(*fetched)).first;
      }
      // Copied rather than moved, because the cached manifest also serves the lines and services
      // planned later.
      joined.Packages.insert(joined.Packages.end(), it->second.Packages.begin(), it->second.Packages.end());
    }
    return updateCandidate(architecture_, joined, installed);
  }

 private:
  const std::string& architecture_;
  const updateOperations& operations_;
  std::map<bool, catalog::Manifest> cache_;
};

// The effect set here is the default for a line whose package alone changes; planLine replaces it
// when the router or sites move as well.
updateItem runtimeTemplate() {
  updateItem item;
  item.Component = "runtime";
  item.Source = std::string(kCatalogSource);
  item.Effect = "Update this installed runtime; preserve defaults for other branches.";
  return item;
}

// Drops everything up to and including "://" and everything from the next slash on. An origin
// without a scheme is read as starting with the host.
std::string composerHost() {
  std::string origin = devtools::newComposer("/").origin;
  auto scheme = origin.find("://");
  std::string host = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
  if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
  return host;
}

// Plans one runtime line. A single item covers the line's package, the sites of that line deployed
// on another package and, for Caddy, the router. Pending notices are added along the way and stay
// in the plan even if no item results.
Status planLine(const core::Context& ctx, const std::string& architecture, const updateSnapshot& snapshot,
                PlanCatalogs& catalogs, const workspace::Runtime& line, updatePlan& plan) {
  auto found = snapshot.Packages.find(line.id);
  if (found == snapshot.Packages.end()) return core::fail(line.id + ": installed package missing");
  const catalog::Package& installed = found->second;
  // Checked before the adapter test, so a wrong registration is an error even for a kind that
  // cannot be updated here.
  if (auto ok = updateIdentity(line.kind, line.id, line.version, line.compatibilityLine, installed); !ok) {
    return ok;
  }
  if (!hasUpdateAdapter(line.kind)) {
    plan.Pending.push_back({line.kind + " " + line.compatibilityLine,
                            "This registered runtime has no automatic update adapter."});
    return core::ok();
  }
  auto candidate = catalogs.candidate(ctx, installed);
  if (!candidate) {
    return std::unexpected(core::wrap(line.kind + " " + line.compatibilityLine, candidate.error()));
  }
  const catalog::Package& c = *candidate;

  updateItem item = runtimeTemplate();
  item.Name = line.kind + " " + line.compatibilityLine;
  item.Kind = line.kind;
  item.Line = line.compatibilityLine;
  item.Current = line.version;
  item.Available = c.Version;
  item.PackageID = c.ID;
  item.Package = c;
  // Runtime is filled only for a registered line. A line that buildUpdatePlan took from a deployed
  // package finds no match and leaves it empty.
  for (const auto& r : snapshot.State.runtimes) {
    if (r == line) {
      item.Runtime = r;
      break;
    }
  }

  bool routerMoves = false;
  if (snapshot.Web) {
    for (const auto& site : snapshot.Web->Sites) {
      // The site's package is compared with the candidate, not with the registered one. A site
      // still on 8.3.5 is therefore handled even when the line itself is already registered at
      // 8.3.6.
      if (site.Kind != line.kind || site.RuntimeLine != line.compatibilityLine || site.PackageID == c.ID) continue;
      auto sitePackage = snapshot.Packages.find(site.PackageID);
      if (sitePackage == snapshot.Packages.end()) return core::fail("deployed package has no authenticated receipt");
      if (auto ok = updateIdentity(site.Kind, site.PackageID, site.RuntimeVersion, site.RuntimeLine,
                                   sitePackage->second);
          !ok) {
        return ok;
      }
      // A manifest holding only the candidate turns updateCandidate into a yes or no question
      // about this site's own package. With candidate 8.3.6, a site on 8.3.7 is refused as a
      // downgrade, although the line may have passed.
      catalog::Manifest only;
      only.Packages.push_back(c);
      if (!updateCandidate(architecture, only, sitePackage->second)) {
        plan.Pending.push_back({site.Domain, "Site version would be downgraded or cross a preview boundary."});
        continue;
      }
      std::string pin;
      if (auto p = snapshot.Pins.find(site.ID); p != snapshot.Pins.end()) pin = p->second;
      // The pin is resolved against that same single package. With candidate 8.3.6, pin "8.3"
      // matches and the site moves, while "8.3.5" selects nothing and the site stays. An empty pin
      // restricts nothing.
      if (!pin.empty() && !catalog::select(site.Kind, pin, architecture, only)) {
        plan.Pending.push_back({site.Domain, "Existing project version pin is retained: " + pin});
        continue;
      }
      bool workerRunning = false;
      if (auto w = snapshot.WorkerRunning.find(site.ID); w != snapshot.WorkerRunning.end()) workerRunning = w->second;
      // A disabled site needs no running worker, but the router must be running with its
      // configuration applied in either case.
      if (!snapshot.WebRunning || !snapshot.WebApplied || (site.Enabled && !workerRunning)) {
        plan.Pending.push_back({site.Domain,
                                "Route or worker is stopped or has a pending configuration; its deployed runtime "
                                "is retained. Start/recover it and run update again."});
        continue;
      }
      item.SiteBefore.push_back(site);
      item.Sites.push_back(site.Domain);
      // An empty pin is recorded as well, so each site added to SiteBefore has an entry here.
      item.PinBefore[site.ID] = pin;
    }
    if (line.kind == "caddy") {
      // The running router may lag behind the registered Caddy, so its own package is compared
      // with the candidate. A router on another Caddy line is left to the call for that line.
      auto router = snapshot.Packages.find(snapshot.Web->CaddyPackageID);
      if (router != snapshot.Packages.end() && router->second.CompatibilityLine == line.compatibilityLine &&
          snapshot.Web->CaddyPackageID != c.ID) {
        if (snapshot.WebRunning && snapshot.WebApplied) {
          item.RouterBefore = snapshot.Web->CaddyPackageID;
          item.Effect = "Gracefully restart the web router; existing connections may briefly be interrupted.";
          // Lets the item through at the end even if the registered package is already the
          // candidate.
          routerMoves = true;
        } else {
          plan.Pending.push_back({"web router",
                                  "Router is stopped or a reload is pending. Its deployed binary is retained; "
                                  "start/recover it and run update again."});
        }
      }
    }
  }
  // Comes after the router block, so if a line moves both, the text about site workers is the one
  // shown.
  if (!item.SiteBefore.empty()) {
    item.Effect = "Stage and health-check replacement site workers before switching routes. Disabled sites "
                  "remain disabled.";
  }
  if (auto helpers = snapshot.Helpers.find(lineKey(line.kind, line.compatibilityLine));
      helpers != snapshot.Helpers.end()) {
    for (const auto& helper : helpers->second) {
      // A helper already on the candidate needs no restart. The others only give a notice and do
      // not hold back the update.
      if (helper.PackageID == c.ID) continue;
      plan.Pending.push_back(
          {helper.Name, "The immutable running helper is retained. Restart it explicitly to use the updated runtime."});
    }
  }
  // The package may be unchanged while a site or the router still has to move. With 8.3.6
  // registered and a site on 8.3.5, the item reads 8.3.6 -> 8.3.6 and exists for the site alone.
  if (c.ID != line.id || !item.SiteBefore.empty() || routerMoves) plan.Updates.push_back(std::move(item));
  return core::ok();
}

// A service is planned only if the manager has already named the same target package; otherwise it
// becomes a notice. A missing package or a failed identity check ends the whole plan.
Status planService(const core::Context& ctx, const updateSnapshot& snapshot, PlanCatalogs& catalogs,
                   const workspace::Service& service, updatePlan& plan) {
  auto found = snapshot.Packages.find(service.packageID);
  if (found == snapshot.Packages.end()) return core::fail("service package receipt missing");
  if (auto ok = updateIdentity(service.kind, service.packageID, service.version, service.compatibilityLine,
                               found->second);
      !ok) {
    return ok;
  }
  auto candidate = catalogs.candidate(ctx, found->second);
  if (!candidate) return std::unexpected(candidate.error());
  // Decided before the manager's status is read, so a service that is already current gives
  // neither an item nor a notice, even if its status holds an error.
  if (candidate->ID == service.packageID) return core::ok();
  updateServiceStatus status;
  if (auto s = snapshot.Services.find(service.id); s != snapshot.Services.end()) status = s->second;
  // Comparing the ids makes sure that manager and planner mean the same package. If the manager
  // named redis-7.0.14 while the catalog gave redis-7.0.15, the service would wait.
  bool ready = status.Error.empty() && status.Pinned && (status.State == "running" || status.State == "stopped") &&
               status.Candidate == candidate->ID;
  if (!ready) {
    // The manager's own error text, if there is one, wins over the general advice.
    plan.Pending.push_back({service.name, !status.Error.empty()
                                              ? status.Error
                                              : "Manager must be running the current CLI and confirm this exact "
                                                "compatible update. Run vqx daemon restart, then check again."});
    return core::ok();
  }
  updateItem item;
  item.Component = "service";
  item.Source = std::string(kCatalogSource);
  item.Name = service.name;
  item.Kind = service.kind;
  item.Line = service.compatibilityLine;
  item.Current = service.version;
  item.Available = candidate->Version;
  item.PackageID = candidate->ID;
  item.Package = *candidate;
  item.Service = service;
  item.ServiceStatus = status.State;
  // ready has limited the state to "running" or "stopped", so the sentence reads correctly with
  // either.
  item.Effect = "Brief clean shutdown, backup, validated update and retained rollback; preserve " + status.State +
                " state.";
  if (service.kind == "memcached") item.Effect += " Cached entries are discarded; configuration is backed up.";
  plan.Updates.push_back(std::move(item));
  return core::ok();
}

}  // namespace

// Finds one of these words anywhere in the version and in any case, so "8.4.1RC1" and
// "8.5.0alpha2" both count as preview.
bool updatePreviewVersion(std::string_view version) {
  static const std::regex preview("(alpha|beta|rc|dev|preview|canary)", std::regex::icase);
  return std::regex_search(version.begin(), version.end(), preview);
}

updatePlan freshUpdatePlan() {
  updatePlan plan;
  plan.Notes.push_back(std::string(kPlanNote));
  return plan;
}

// Picks the package for the installed line, or fails. Success does not mean there is something
// new: if the installed package is still the best one, that same package is returned, and callers
// compare ids to notice it.
Result<catalog::Package> updateCandidate(const std::string& architecture, const catalog::Manifest& manifest,
                                         const catalog::Package& installed) {
  catalog::Manifest line;
  for (const auto& p : manifest.Packages) {
    if (p.Kind == installed.Kind && p.CompatibilityLine == installed.CompatibilityLine &&
        p.Architecture == architecture) {
      line.Packages.push_back(p);
    }
  }
  auto selected = catalog::select(installed.Kind, installed.CompatibilityLine, architecture, line);
  if (!selected) return std::unexpected(selected.error());
  // Only stable to preview is refused; a preview installation may go to a stable release. The
  // refusal is an error, not a fall back to the best stable package: with 8.4.0 installed, a
  // selected 8.4.1RC1 fails the lookup.
  if (!updatePreviewVersion(installed.Version) && updatePreviewVersion(selected->Version)) {
    return core::fail("stable installations never opt into preview releases");
  }
  catalog::Manifest pair;
  // Lets catalog::select choose between the two, so the order of versions is judged by the same
  // rule as above. With 8.3.7 installed and 8.3.6 published it picks 8.3.7, the ids differ, and
  // the downgrade is refused.
  pair.Packages = {*selected, installed};
  auto again = catalog::select(installed.Kind, installed.CompatibilityLine, architecture, pair);
  if (!again || again->ID != selected->ID) {
    return core::fail("the published package is older than the installed version; downgrade refused");
  }
  return selected;
}

// Requires the registration to agree with the installed package in all four values, then checks
// the shape of the line for kinds whose line follows from the version. PHP 8.3.6 needs line "8.3"
// and node 20.1.0 needs "20"; other kinds get only the comparison.
Status updateIdentity(const std::string& kind, const std::string& id, const std::string& version,
                      const std::string& line, const catalog::Package& installed) {
  if (id != installed.ID || kind != installed.Kind || version != installed.Version ||
      line != installed.CompatibilityLine) {
    return core::fail("registration differs from its authenticated installed package");
  }
  auto parts = core::split(installed.Version, '.');
  if (kind == "php" && (parts.size() < 2 || line != parts[0] + "." + parts[1])) {
    return core::fail("PHP updates require an exact major.minor compatibility line");
  }
  if ((kind == "node" || kind == "bun") && (parts.size() < 2 || line != parts[0])) {
    return core::fail("JavaScript updates require the installed major compatibility line");
  }
  return core::ok();
}

// Replaces whatever plan held. On an error, plan keeps the items and notices gathered so far,
// still unsorted because the sort is the last step.
Status buildUpdatePlan(const core::Context& ctx, const std::string& architecture, const updateSnapshot& snapshot,
                       const updateOperations& operations, updatePlan& plan) {
  plan = freshUpdatePlan();
  PlanCatalogs catalogs(architecture, operations);

  // A copy, because deployed lines are appended and the list is sorted while the snapshot stays as
  // it was.
  std::vector<workspace::Runtime> lines = snapshot.State.runtimes;
  std::set<std::string> noted;
  for (const auto& r : lines) noted.insert(lineKey(r.kind, r.compatibilityLine));
  if (snapshot.Web) {
    // Once Web is set, the router's package must be in snapshot.Packages, or planning ends below.
    std::vector<std::string> deployed{snapshot.Web->CaddyPackageID};
    for (const auto& site : snapshot.Web->Sites) {
      if (!site.PackageID.empty()) deployed.push_back(site.PackageID);
    }
    for (const auto& id : deployed) {
      auto p = snapshot.Packages.find(id);
      if (p == snapshot.Packages.end()) return core::fail("deployed package has no authenticated receipt");
      // insert reports true only for a new key, so a registered line is kept over a deployed
      // package of the same line. Two sites on one unregistered line add it once, with the first
      // package met.
      if (noted.insert(lineKey(p->second.Kind, p->second.CompatibilityLine)).second) {
        lines.push_back({p->second.ID, p->second.Kind, p->second.Version, p->second.CompatibilityLine});
      }
    }
  }
  // Gives the same order for the same host, whatever order the snapshot had. The keys compare as
  // text, so "php/8.10" comes before "php/8.3".
  std::sort(lines.begin(), lines.end(), [](const workspace::Runtime& a, const workspace::Runtime& b) {
    return lineKey(a.kind, a.compatibilityLine) < lineKey(b.kind, b.compatibilityLine);
  });

  for (const auto& line : lines) {
    if (ctx.done()) return std::unexpected(ctx.err());
    if (auto ok = planLine(ctx, architecture, snapshot, catalogs, line, plan); !ok) return ok;
  }
  for (const auto& service : snapshot.State.services) {
    if (auto ok = planService(ctx, snapshot, catalogs, service, plan); !ok) return ok;
  }
  if (snapshot.Composer) {
    auto latest = operations.CheckComposer(ctx);
    if (!latest) return std::unexpected(latest.error());
    // The digest counts as well, so a release published again under the same version is still
    // planned and reads, for example, 2.8.9 -> 2.8.9.
    if (latest->Version != snapshot.Composer->Version || latest->SHA256 != snapshot.Composer->SHA256) {
      plan.Composer = *latest;
      updateItem item;
      item.Component = "composer";
      item.Name = "Composer";
      item.Kind = "composer";
      item.Source = "Official " + composerHost() + " HTTPS metadata and SHA-256";
      item.Effect = "Replace the managed Composer PHAR; project dependencies are unchanged.";
      item.Current = snapshot.Composer->Version;
      item.Available = latest->Version;
      plan.Updates.push_back(std::move(item));
    }
  }
  auto cli = operations.CheckCLI(ctx);
  if (!cli) return std::unexpected(cli.error());
  // Kept even when no update is available, unlike plan.Composer, which is set only together with
  // its item.
  plan.CLI = *cli;
  if (cli->updateAvailable) {
    updateItem item;
    item.Component = "cli";
    item.Name = "VQX CLI";
    item.Kind = "vqx";
    item.Source = "VQX signed Cloudflare CLI feed";
    item.Effect = "Replace the CLI last. The running manager is unchanged; restart it explicitly when ready.";
    item.Current = std::string(kUpdateRunningVersion);
    item.Available = cli->version;
    plan.Updates.push_back(std::move(item));
  }
  // The stable sort keeps the line order and the registered order of services within a rank.
  // Caddy, early in the line order, moves behind the services here.
  std::stable_sort(plan.Updates.begin(), plan.Updates.end(),
                   [](const updateItem& a, const updateItem& b) { return itemRank(a) < itemRank(b); });
  return core::ok();
}

// Fields that do not apply are left out and not written empty; a Composer item has no
// compatibilityLine, packageID or sites.
core::Json toJson(const updateItem& item) {
  core::Json j = core::Json::object();
  j["component"] = item.Component;
  j["name"] = item.Name;
  j["kind"] = item.Kind;
  if (!item.Line.empty()) j["compatibilityLine"] = item.Line;
  j["currentVersion"] = item.Current;
  j["availableVersion"] = item.Available;
  if (!item.PackageID.empty()) j["packageID"] = item.PackageID;
  j["source"] = item.Source;
  j["effect"] = item.Effect;
  if (!item.Sites.empty()) j["sites"] = stringList(item.Sites);
  return j;
}

core::Json toJson(const updateNotice& notice) {
  core::Json j = core::Json::object();
  j["component"] = notice.Component;
  j["reason"] = notice.Reason;
  return j;
}

core::Json toJson(const updatePlan& plan) {
  core::Json j = core::Json::object();
  core::Json updates = core::Json::array();
  for (const auto& item : plan.Updates) updates.push_back(toJson(item));
  core::Json pending = core::Json::array();
  for (const auto& notice : plan.Pending) pending.push_back(toJson(notice));
  j["updates"] = std::move(updates);
  j["pending"] = std::move(pending);
  j["notes"] = stringList(plan.Notes);
  return j;
}

core::Json toJson(const updateReport& report) {
  core::Json j = core::Json::object();
  if (report.PlanBuilt) {
    j["plan"] = toJson(report.Plan);
  } else {
    // Null lists tell a reader that planning never produced a plan, while empty arrays mean there
    // was nothing to list.
    j["plan"] = core::Json{{"updates", nullptr}, {"pending", nullptr}, {"notes", nullptr}};
  }
  j["checkOnly"] = report.CheckOnly;
  j["confirmed"] = report.Confirmed;
  j["complete"] = report.Complete;
  j["completed"] = stringList(report.Completed);
  if (!report.Error.empty()) j["error"] = report.Error;
  return j;
}

}  // namespace vqx::cli
