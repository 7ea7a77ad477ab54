/*
 * Works out which installed components can be updated and what moves with each, without applying
 * anything. buildUpdatePlan walks the snapshot's runtime lines, then its services, Composer and
 * the CLI, adding either an update or a pending notice that says why something stays put.
 * Mismatched registrations and failed lookups end planning with an error instead. updateCandidate
 * decides what counts as an upgrade, and the catalogs fetched for it are shared by lines and
 * services. The field tables at the end turn plans and reports into JSON.
 */
#include <algorithm>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/updates/plan.h"
#include "internal/catalog/version.h"
#include "internal/core/fields.h"
#include "internal/core/text.h"

namespace vqx::updates {

namespace {

constexpr std::string_view kPlanNote =
    "Only registered VQX components are included. System packages, project dependencies and project "
    "version-pin files are unchanged.";
constexpr std::string_view kCatalogSource = "VQX signed Cloudflare catalog";

std::string lineKey(const std::string& kind, const std::string& line) { return kind + "/" + line; }

// Runtime kinds not named here still get their registration checked, but planLine then turns them
// into a pending notice. Services do not pass through this test.
bool hasUpdateAdapter(const std::string& kind) {
  return kind == "php" || kind == "node" || kind == "bun" || kind == "caddy" || kind == "cloudflared";
}

int itemRank(const UpdateItem& item) {
  // Sets the order of the finished plan: runtimes 0, Composer 1, services 2, router 3, CLI 4. The
  // caddy test is needed because caddy is planned as a runtime component and would otherwise rank
  // 0.
  if (item.component == "cli") return 4;
  if (item.kind == "caddy") return 3;
  if (item.component == "service") return 2;
  if (item.component == "composer") return 1;
  return 0;
}

// The plan's catalogs, each fetched at most once.
class PlanCatalogs {
 public:
  // Keeps references to both arguments, so they must outlive this object; buildUpdatePlan keeps it
  // local to one run.
  PlanCatalogs(const std::string& architecture, const UpdateOperations& operations)
      : architecture_(architecture), operations_(operations) {}

  Result<catalog::Package> candidate(const core::Context& ctx, const catalog::Package& installed) {
    // A stable install looks at the stable catalog alone; a preview install sees both joined, so
    // it can move to a newer preview or on to a stable release.
    std::vector<bool> flags{false};
    if (updatePreviewVersion(installed.version)) flags.push_back(true);
    catalog::Manifest joined;
    for (bool preview : flags) {
      auto it = cache_.find(preview);
      if (it == cache_.end()) {
        auto fetched = operations_.catalog(ctx, preview);
        if (!fetched) return std::unexpected(fetched.error());
        it = cache_.emplace(preview, std::move(*fetched)).first;
      }
      joined.packages.insert(joined.packages.end(), it->second.packages.begin(), it->second.packages.end());
    }
    return updateCandidate(architecture_, joined, installed);
  }

 private:
  const std::string& architecture_;
  const UpdateOperations& operations_;
  std::map<bool, catalog::Manifest> cache_;
};

UpdateItem runtimeTemplate() {
  UpdateItem item;
  item.component = "runtime";
  item.source = std::string(kCatalogSource);
  item.effect = "Update this installed runtime; preserve defaults for other branches.";
  return item;
}

std::string composerHost() {
  std::string origin = devtools::newComposer("/").origin;
  auto scheme = origin.find("://");
  std::string host = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
  if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
  return host;
}

Status planLine(const core::Context& ctx, const std::string& architecture, const UpdateSnapshot& snapshot,
                PlanCatalogs& catalogs, const workspace::Runtime& line, UpdatePlan& plan) {
  // A line comes from a registration or from a deployed package, and both need an entry in
  // packages. A missing entry or a mismatch fails the whole plan rather than becoming a notice.
  auto found = snapshot.packages.find(line.id);
  if (found == snapshot.packages.end()) return core::fail(line.id + ": installed package missing");
  const catalog::Package& installed = found->second;
  if (auto ok = updateIdentity(line.kind, line.id, line.version, line.compatibilityLine, installed); !ok) {
    return ok;
  }
  if (!hasUpdateAdapter(line.kind)) {
    plan.pending.push_back({line.kind + " " + line.compatibilityLine,
                            "This registered runtime has no automatic update adapter."});
    return core::ok();
  }
  auto candidate = catalogs.candidate(ctx, installed);
  if (!candidate) {
    return std::unexpected(core::wrap(line.kind + " " + line.compatibilityLine, candidate.error()));
  }
  const catalog::Package& c = *candidate;

  UpdateItem item = runtimeTemplate();
  item.name = line.kind + " " + line.compatibilityLine;
  item.kind = line.kind;
  item.line = line.compatibilityLine;
  item.current = line.version;
  item.available = c.version;
  item.packageID = c.id;
  item.package = c;
  // A line added only because a site or the router uses it has no equal registration, so runtime
  // keeps its default value.
  for (const auto& r : snapshot.state.runtimes) {
    if (r == line) {
      item.runtime = r;
      break;
    }
  }

  bool routerMoves = false;
  if (snapshot.web) {
    for (const auto& site : snapshot.web->sites) {
      if (site.kind != line.kind || site.runtimeLine != line.compatibilityLine || site.packageID == c.id) continue;
      auto sitePackage = snapshot.packages.find(site.packageID);
      if (sitePackage == snapshot.packages.end()) return core::fail("deployed package has no authenticated receipt");
      if (auto ok = updateIdentity(site.kind, site.packageID, site.runtimeVersion, site.runtimeLine,
                                   sitePackage->second);
          !ok) {
        return ok;
      }
      // A one-package manifest puts two questions to this candidate alone: is it acceptable over
      // the site's own package, and does the project's pin select it. A site on 8.3.7 with a
      // candidate of 8.3.6 becomes a notice, as does a stable site when the candidate is a
      // preview.
      catalog::Manifest only;
      only.packages.push_back(c);
      if (!updateCandidate(architecture, only, sitePackage->second)) {
        plan.pending.push_back({site.domain, "Site version would be downgraded or cross a preview boundary."});
        continue;
      }
      std::string pin;
      if (auto p = snapshot.pins.find(site.id); p != snapshot.pins.end()) pin = p->second;
      if (!pin.empty() && !catalog::select(site.kind, pin, architecture, only)) {
        plan.pending.push_back({site.domain, "Existing project version pin is retained: " + pin});
        continue;
      }
      bool workerRunning = false;
      if (auto w = snapshot.workerRunning.find(site.id); w != snapshot.workerRunning.end()) workerRunning = w->second;
      // Sites move only while the router is running with its configuration applied. A missing
      // workerRunning entry counts as stopped, which holds back an enabled site, but a disabled
      // one needs no worker and still moves.
      if (!snapshot.webRunning || !snapshot.webApplied || (site.enabled && !workerRunning)) {
        plan.pending.push_back({site.domain,
                                "Route or worker is stopped or has a pending configuration; its deployed runtime "
                                "is retained. Start/recover it and run update again."});
        continue;
      }
      // The full copy and the pin are kept so that changeUpdateSites can refuse a site that
      // changed after planning. An empty pin is stored too, so a pin file added later shows up as
      // a difference.
      item.siteBefore.push_back(site);
      item.sites.push_back(site.domain);
      item.pinBefore[site.id] = pin;
    }
    if (line.kind == "caddy") {
      auto router = snapshot.packages.find(snapshot.web->caddyPackageID);
      // The router moves only when its deployed package is on this very line and differs from the
      // candidate. A router on another caddy line is handled when that line comes up.
      if (router != snapshot.packages.end() && router->second.compatibilityLine == line.compatibilityLine &&
          snapshot.web->caddyPackageID != c.id) {
        if (snapshot.webRunning && snapshot.webApplied) {
          item.routerBefore = snapshot.web->caddyPackageID;
          item.effect = "Gracefully restart the web router; existing connections may briefly be interrupted.";
          routerMoves = true;
        } else {
          plan.pending.push_back({"web router",
                                  "Router is stopped or a reload is pending. Its deployed binary is retained; "
                                  "start/recover it and run update again."});
        }
      }
    }
  }
  if (!item.siteBefore.empty()) {
    item.effect = "Stage and health-check replacement site workers before switching routes. Disabled sites "
                  "remain disabled.";
  }
  if (auto helpers = snapshot.helpers.find(lineKey(line.kind, line.compatibilityLine));
      helpers != snapshot.helpers.end()) {
    for (const auto& helper : helpers->second) {
      if (helper.packageID == c.id) continue;
      plan.pending.push_back(
          {helper.name, "The immutable running helper is retained. Restart it explicitly to use the updated runtime."});
    }
  }
  // The registered package may already be the candidate while something deployed is behind: with
  // php-8.3.6 registered and a site on php-8.3.5, the IDs match but siteBefore is not empty, so
  // the item is added.
  if (c.id != line.id || !item.siteBefore.empty() || routerMoves) plan.updates.push_back(std::move(item));
  return core::ok();
}

Status planService(const core::Context& ctx, const UpdateSnapshot& snapshot, PlanCatalogs& catalogs,
                   const workspace::Service& service, UpdatePlan& plan) {
  auto found = snapshot.packages.find(service.packageID);
  if (found == snapshot.packages.end()) return core::fail("service package receipt missing");
  if (auto ok = updateIdentity(service.kind, service.packageID, service.version, service.compatibilityLine,
                               found->second);
      !ok) {
    return ok;
  }
  auto candidate = catalogs.candidate(ctx, found->second);
  if (!candidate) return std::unexpected(candidate.error());
  // updateCandidate may return the installed package itself, which means the service is up to
  // date.
  if (candidate->id == service.packageID) return core::ok();
  UpdateServiceStatus status;
  if (auto s = snapshot.services.find(service.id); s != snapshot.services.end()) status = s->second;
  // The manager must have confirmed this exact package: no error, pinned, at rest in running or
  // stopped, and naming the same candidate ID as the catalog. If the two IDs differ, the service
  // goes to pending and keeps its version.
  bool ready = status.error.empty() && status.pinned && (status.state == "running" || status.state == "stopped") &&
               status.candidate == candidate->id;
  if (!ready) {
    plan.pending.push_back({service.name, !status.error.empty()
                                              ? status.error
                                              : "Manager must be running the current CLI and confirm this exact "
                                                "compatible update. Run vqx daemon restart, then check again."});
    return core::ok();
  }
  UpdateItem item;
  item.component = "service";
  item.source = std::string(kCatalogSource);
  item.name = service.name;
  item.kind = service.kind;
  item.line = service.compatibilityLine;
  item.current = service.version;
  item.available = candidate->version;
  item.packageID = candidate->id;
  item.package = *candidate;
  item.service = service;
  item.serviceStatus = status.state;
  item.effect = "Brief clean shutdown, backup, validated update and retained rollback; preserve " + status.state +
                " state.";
  if (service.kind == "memcached") item.effect += " Cached entries are discarded; configuration is backed up.";
  plan.updates.push_back(std::move(item));
  return core::ok();
}

}  // namespace

bool updatePreviewVersion(std::string_view version) {
  // Matches anywhere in the version and in any letter case, so 8.4.0RC1 is a preview and 8.3.6 is
  // not. Being static, the pattern is compiled once.
  static const std::regex preview("(alpha|beta|rc|dev|preview|canary)", std::regex::icase);
  return std::regex_search(version.begin(), version.end(), preview);
}

UpdatePlan freshUpdatePlan() {
  UpdatePlan plan;
  plan.notes.push_back(std::string(kPlanNote));
  return plan;
}

Result<catalog::Package> updateCandidate(const std::string& architecture, const catalog::Manifest& manifest,
                                         const catalog::Package& installed) {
  // Narrowing to the exact line first keeps packages of other lines out of the selection, whatever
  // the selector would accept for the same request.
  catalog::Manifest line;
  for (const auto& p : manifest.packages) {
    if (p.kind == installed.kind && p.compatibilityLine == installed.compatibilityLine &&
        p.architecture == architecture) {
      line.packages.push_back(p);
    }
  }
  auto selected = catalog::select(installed.kind, installed.compatibilityLine, architecture, line);
  if (!selected) return std::unexpected(selected.error());
  // Also reached through planLine's one-package manifest, where a stable site can meet a preview
  // candidate picked for a preview line.
  if (!updatePreviewVersion(installed.version) && updatePreviewVersion(selected->version)) {
    return core::fail("stable installations never opt into preview releases");
  }
  // The version order is left to catalog::select: the chosen and the installed package compete,
  // and the chosen one must win. With 8.3.6 published and 8.3.7 installed, the installed one wins
  // and the update is refused. If both are the same package the check passes, and callers detect
  // that by comparing IDs.
  catalog::Manifest pair;
  pair.packages = {*selected, installed};
  auto again = catalog::select(installed.kind, installed.compatibilityLine, architecture, pair);
  if (!again || again->id != selected->id) {
    return core::fail("the published package is older than the installed version; downgrade refused");
  }
  return selected;
}

Status updateIdentity(const std::string& kind, const std::string& id, const std::string& version,
                      const std::string& line, const catalog::Package& installed) {
  if (id != installed.id || kind != installed.kind || version != installed.version ||
      line != installed.compatibilityLine) {
    return core::fail("registration differs from its authenticated installed package");
  }
  auto parts = core::split(installed.version, '.');
  if (kind == "php" && (parts.size() < 2 || line != parts[0] + "." + parts[1])) {
    return core::fail("PHP updates require an exact major.minor compatibility line");
  }
  if ((kind == "node" || kind == "bun") && (parts.size() < 2 || line != parts[0])) {
    return core::fail("JavaScript updates require the installed major compatibility line");
  }
  return core::ok();
}

Status buildUpdatePlan(const core::Context& ctx, const std::string& architecture, const UpdateSnapshot& snapshot,
                       const UpdateOperations& operations, UpdatePlan& plan) {
  // Drops whatever the caller's plan held. After a later error the plan keeps what was added up to
  // then, so the returned status decides whether it is complete.
  plan = freshUpdatePlan();
  PlanCatalogs catalogs(architecture, operations);

  std::vector<workspace::Runtime> lines = snapshot.state.runtimes;
  std::set<std::string> noted;
  for (const auto& r : lines) noted.insert(lineKey(r.kind, r.compatibilityLine));
  if (snapshot.web) {
    // Packages in use by the router or a site are planned even when their line is not registered.
    // The first ID seen for a line stands for it: two sites on 8.2.19 and 8.2.20, in that order,
    // add one php/8.2 entry with 8.2.19 as its current version.
    std::vector<std::string> deployed{snapshot.web->caddyPackageID};
    for (const auto& site : snapshot.web->sites) {
      if (!site.packageID.empty()) deployed.push_back(site.packageID);
    }
    for (const auto& id : deployed) {
      auto p = snapshot.packages.find(id);
      if (p == snapshot.packages.end()) return core::fail("deployed package has no authenticated receipt");
      if (noted.insert(lineKey(p->second.kind, p->second.compatibilityLine)).second) {
        lines.push_back({p->second.id, p->second.kind, p->second.version, p->second.compatibilityLine});
      }
    }
  }
  std::sort(lines.begin(), lines.end(), [](const workspace::Runtime& a, const workspace::Runtime& b) {
    return lineKey(a.kind, a.compatibilityLine) < lineKey(b.kind, b.compatibilityLine);
  });

  for (const auto& line : lines) {
    if (ctx.done()) return std::unexpected(ctx.err());
    if (auto ok = planLine(ctx, architecture, snapshot, catalogs, line, plan); !ok) return ok;
  }
  for (const auto& service : snapshot.state.services) {
    if (auto ok = planService(ctx, snapshot, catalogs, service, plan); !ok) return ok;
  }
  if (snapshot.composer) {
    auto latest = operations.checkComposer(ctx);
    if (!latest) return std::unexpected(latest.error());
    // The hash counts too: the same version with a different SHA-256 is still offered.
    // plan.composer is filled only when there is an update, whereas plan.cli below holds the
    // check's result either way.
    if (latest->version != snapshot.composer->version || latest->sha256 != snapshot.composer->sha256) {
      plan.composer = *latest;
      UpdateItem item;
      item.component = "composer";
      item.name = "Composer";
      item.kind = "composer";
      item.source = "Official " + composerHost() + " HTTPS metadata and SHA-256";
      item.effect = "Replace the managed Composer PHAR; project dependencies are unchanged.";
      item.current = snapshot.composer->version;
      item.available = latest->version;
      plan.updates.push_back(std::move(item));
    }
  }
  auto cli = operations.checkCLI(ctx);
  if (!cli) return std::unexpected(cli.error());
  plan.cli = *cli;
  if (cli->updateAvailable) {
    UpdateItem item;
    item.component = "cli";
    item.name = "VQX CLI";
    item.kind = "vqx";
    item.source = "VQX signed Cloudflare CLI feed";
    item.effect = "Replace the CLI last. The running manager is unchanged; restart it explicitly when ready.";
    item.current = std::string(kUpdateRunningVersion);
    item.available = cli->version;
    plan.updates.push_back(std::move(item));
  }
  // Puts the router and the CLI last. The sort has to be stable so that lines keep their sorted
  // order and services their snapshot order within one rank.
  std::stable_sort(plan.updates.begin(), plan.updates.end(),
                   [](const UpdateItem& a, const UpdateItem& b) { return itemRank(a) < itemRank(b); });
  return core::ok();
}

namespace {

// What is reported of an item; what the apply steps check against is not.
const core::Fields<UpdateItem>& updateItemFields() {
  using core::Presence;
  // The keys are the output names and can differ from the members, as compatibilityLine does for
  // line. Moving sites appear by domain only.
  static const core::Fields<UpdateItem> table{
      core::field("component", &UpdateItem::component),
      core::field("name", &UpdateItem::name),
      core::field("kind", &UpdateItem::kind),
      core::field("compatibilityLine", &UpdateItem::line, Presence::omitEmpty),
      core::field("currentVersion", &UpdateItem::current),
      core::field("availableVersion", &UpdateItem::available),
      core::field("packageID", &UpdateItem::packageID, Presence::omitEmpty),
      core::field("source", &UpdateItem::source),
      core::field("effect", &UpdateItem::effect),
      core::field("sites", &UpdateItem::sites, Presence::omitEmpty),
  };
  return table;
}

const core::Fields<UpdateNotice>& updateNoticeFields() {
  static const core::Fields<UpdateNotice> table{
      core::field("component", &UpdateNotice::component),
      core::field("reason", &UpdateNotice::reason),
  };
  return table;
}

const core::Fields<UpdatePlan>& updatePlanFields() {
  // Building this table first builds the item and notice tables, so the order of calls does not
  // matter. plan.cli and plan.composer have no entry and do not show up in the JSON.
  static const core::Fields<UpdatePlan> table{
      core::listField("updates", &UpdatePlan::updates, updateItemFields(), "update"),
      core::listField("pending", &UpdatePlan::pending, updateNoticeFields(), "pending update"),
      core::field("notes", &UpdatePlan::notes),
  };
  return table;
}

// The plan as its table writes it once planning started; before that, its
// lists are null. A plan whose updates are a list was built.
core::Fields<UpdateReport>::Field reportPlanField() {
  return {"plan",
          [](const UpdateReport& report, core::Json& out) {
            core::Json& slot = core::addMember(out, "plan");
            // The nulls keep a plan that was not built apart from a built one that found nothing
            // to update.
            if (report.planBuilt) {
              updatePlanFields().write(report.plan, slot);
            } else {
              slot = core::Json{{"updates", nullptr}, {"pending", nullptr}, {"notes", nullptr}};
            }
          },
          [](const core::Json& in, UpdateReport& report) -> Status {
            const core::Json* plan = core::presentMember(in, "plan");
            // A report without a plan is accepted; report.plan and planBuilt then stay as they
            // were.
            if (!plan) return {};
            if (auto s = updatePlanFields().readObject(*plan, "update plan", report.plan); !s) return s;
            // planBuilt has no key of its own, so it is derived from the updates member, and only
            // after the plan was read without error.
            report.planBuilt = core::presentMember(*plan, "updates") != nullptr;
            return {};
          }};
}

const core::Fields<UpdateReport>& updateReportFields() {
  static const core::Fields<UpdateReport> table{
      reportPlanField(),
      core::field("checkOnly", &UpdateReport::checkOnly),
      core::field("confirmed", &UpdateReport::confirmed),
      core::field("complete", &UpdateReport::complete),
      core::field("completed", &UpdateReport::completed),
      core::field("error", &UpdateReport::error, core::Presence::omitEmpty),
  };
  return table;
}

}  // namespace

core::Json toJson(const UpdateItem& item) { return updateItemFields().encode(item); }
core::Json toJson(const UpdateNotice& notice) { return updateNoticeFields().encode(notice); }
core::Json toJson(const UpdatePlan& plan) { return updatePlanFields().encode(plan); }
core::Json toJson(const UpdateReport& report) { return updateReportFields().encode(report); }

}  // namespace vqx::updates
