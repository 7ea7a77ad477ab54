// Unified updates: a snapshot of everything an update depends on, the plan
// built from it and the signed sources, and the apply steps (runtime lines
// through the web apply, services through the daemon, Composer, and the
// executable last). The command line confirms the plan and prints it.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/catalog/manifest.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/devtools/composer.h"
#include "internal/updater/updater.h"
#include "internal/web/site.h"
#include "internal/workspace/state.h"

namespace vqx::catalog {
struct Client;
}
namespace vqx::web {
struct Manager;
}

namespace vqx::updates {

// The running build's version, as the release checks compare it.
inline constexpr std::string_view kUpdateRunningVersion = "0.7.0";

// --- Snapshot ---

// The daemon's readiness to update one service. Error is empty when the
// service can be updated now.
struct UpdateServiceStatus {
  std::string state;
  bool pinned = false;
  std::string candidate;
  std::string error;
  bool operator==(const UpdateServiceStatus&) const = default;
};

// A running program bound to a package: a project task or a share.
struct UpdateHelper {
  std::string name;
  std::string packageID;
  bool operator==(const UpdateHelper&) const = default;
};

struct UpdateSnapshot {
  workspace::State state;
  std::optional<web::State> web;
  bool webRunning = false;
  bool webApplied = false;
  std::map<std::string, bool> workerRunning;                     // site id -> worker runs
  std::map<std::string, catalog::Package> packages;              // package id -> re-verified package
  std::map<std::string, UpdateServiceStatus> services;           // service id -> readiness
  std::map<std::string, std::string> pins;                       // site id -> project pin ("" none)
  std::optional<devtools::ComposerRelease> composer;             // absent: none installed
  std::map<std::string, std::vector<UpdateHelper>> helpers;      // "kind/line" -> running helpers
};

// Equal in depth: packages in every field including the signed document's
// text (two loads of one package carry two copies of it).
bool sameUpdateSnapshot(const UpdateSnapshot& a, const UpdateSnapshot& b);

// --- Plan ---

struct UpdateItem {
  std::string component;  // "runtime", "service", "composer" or "cli"
  std::string name;
  std::string kind;
  std::string line;
  std::string current;
  std::string available;
  std::string packageID;
  std::string source;
  std::string effect;
  std::vector<std::string> sites;
  // Not reported: what the apply steps check against.
  catalog::Package package;
  std::optional<workspace::Runtime> runtime;
  std::optional<workspace::Service> service;
  std::string serviceStatus;
  std::vector<web::Site> siteBefore;
  std::map<std::string, std::string> pinBefore;
  std::string routerBefore;
};

struct UpdateNotice {
  std::string component;
  std::string reason;
  bool operator==(const UpdateNotice&) const = default;
};

struct UpdatePlan {
  std::vector<UpdateItem> updates;
  std::vector<UpdateNotice> pending;
  std::vector<std::string> notes;
  updater::Release cli;
  std::optional<devtools::ComposerRelease> composer;
};

// A plan with empty lists and the one note.
UpdatePlan freshUpdatePlan();

struct UpdateReport {
  UpdatePlan plan;
  // False until planning started: the plan's lists are then reported as null.
  bool planBuilt = false;
  bool checkOnly = false;
  bool confirmed = false;
  bool complete = false;
  std::vector<std::string> completed;
  std::string error;
};

core::Json toJson(const UpdateItem& item);
core::Json toJson(const UpdateNotice& notice);
core::Json toJson(const UpdatePlan& plan);
core::Json toJson(const UpdateReport& report);

// --- Operations ---

// The steps through which planning and the command reach the outside world.
struct UpdateOperations {
  std::function<Result<UpdateSnapshot>(const core::Context&)> snapshot;
  std::function<Result<catalog::Manifest>(const core::Context&, bool preview)> catalog;
  std::function<Result<updater::Release>(const core::Context&)> checkCLI;
  std::function<Result<devtools::ComposerRelease>(const core::Context&)> checkComposer;
  std::function<Status(const core::Context&, const catalog::Package&)> install;
  std::function<Status(const core::Context&, const UpdateItem&)> apply;
  std::function<Status(const core::Context&, const devtools::ComposerRelease&)> applyComposer;
  std::function<Status(const core::Context&, const updater::Release&)> applyCLI;
};

// The real operations of one command, sharing the executable's identity and
// the installed Composer release between the checks and the applies.
UpdateOperations realUpdateOperations(const std::string& dataRoot);

// The version texts that are pre-releases.
bool updatePreviewVersion(std::string_view version);

// The newest package of the installed package's kind, line and architecture
// among packages; refuses a move into pre-releases and a downgrade.
Result<catalog::Package> updateCandidate(const std::string& architecture, const catalog::Manifest& manifest,
                                         const catalog::Package& installed);
// A registration (or deployed site) names exactly its installed package and
// a line the update adapter of its kind can follow.
Status updateIdentity(const std::string& kind, const std::string& id, const std::string& version,
                      const std::string& line, const catalog::Package& installed);

// Fills plan (a fresh one first) as far as it gets; the first error ends it.
Status buildUpdatePlan(const core::Context& ctx, const std::string& architecture, const UpdateSnapshot& snapshot,
                       const UpdateOperations& operations, UpdatePlan& plan);

// --- Snapshot steps ---

Result<UpdateSnapshot> snapshotUpdates(const core::Context& ctx, const std::string& dataRoot,
                                       const catalog::Client& client);
// The nearest .<kind>-version from the site's root up to "/", links refused;
// "" when there is none.
Result<std::string> projectUpdatePin(const web::Site& site);

struct UpdateExecutable {
  dev_t device = 0;
  ino_t inode = 0;
  std::string sha256;
};
Result<UpdateExecutable> updateExecutableIdentity(const std::string& path);

// One control request; a refused reply is its message as the error. The
// reply's data (null when none).
Result<core::Json> updateRequest(const core::Context& ctx, const std::string& dataRoot, const std::string& command,
                                 const std::map<std::string, std::string>& arguments);

// --- Runtime apply ---

// The same package description, the signed document left out.
bool sameUpdatePackage(const catalog::Package& a, const catalog::Package& b);
Status applyRuntimeUpdate(const core::Context& ctx, const std::string& dataRoot, const catalog::Client& client,
                          const UpdateItem& item);
Status changeUpdateSites(const web::Manager& manager, web::State& state, const UpdateItem& item);
// Run with the data root's workspace lock held.
Status replaceUpdateRuntime(const std::string& dataRoot, const workspace::Runtime& before,
                            const workspace::Runtime& after);

}  // namespace vqx::updates
