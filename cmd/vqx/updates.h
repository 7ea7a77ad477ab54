// The unified update command: a snapshot of everything an update depends on,
// the plan built from it and the signed sources, the confirmation, and the
// apply steps (runtime lines through the web apply, services through the
// daemon, Composer, and the executable last).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vqx/validator.h"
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

namespace vqx::cli {

class SetupReader;

// The running build's version, as the release checks compare it.
inline constexpr std::string_view kUpdateRunningVersion = "0.7.0";

// --- Snapshot ---

// The daemon's readiness to update one service. Error is empty when the
// service can be updated now.
struct updateServiceStatus {
  std::string State;
  bool Pinned = false;
  std::string Candidate;
  std::string Error;
  bool operator==(const updateServiceStatus&) const = default;
};

// A running program bound to a package: a project task or a share.
struct updateHelper {
  std::string Name;
  std::string PackageID;
  bool operator==(const updateHelper&) const = default;
};

struct updateSnapshot {
  workspace::State State;
  std::optional<web::State> Web;
  bool WebRunning = false;
  bool WebApplied = false;
  std::map<std::string, bool> WorkerRunning;                     // site id -> worker runs
  std::map<std::string, catalog::Package> Packages;              // package id -> re-verified package
  std::map<std::string, updateServiceStatus> Services;           // service id -> readiness
  std::map<std::string, std::string> Pins;                       // site id -> project pin ("" none)
  std::optional<devtools::ComposerRelease> Composer;             // absent: none installed
  std::map<std::string, std::vector<updateHelper>> Helpers;      // "kind/line" -> running helpers
};

// Equal in depth: packages in every field including the signed document's
// text (two loads of one package carry two copies of it).
bool sameUpdateSnapshot(const updateSnapshot& a, const updateSnapshot& b);

// --- Plan ---

struct updateItem {
  std::string Component;  // "runtime", "service", "composer" or "cli"
  std::string Name;
  std::string Kind;
  std::string Line;
  std::string Current;
  std::string Available;
  std::string PackageID;
  std::string Source;
  std::string Effect;
  std::vector<std::string> Sites;
  // Not reported: what the apply steps check against.
  catalog::Package Package;
  std::optional<workspace::Runtime> Runtime;
  std::optional<workspace::Service> Service;
  std::string ServiceStatus;
  std::vector<web::Site> SiteBefore;
  std::map<std::string, std::string> PinBefore;
  std::string RouterBefore;
};

struct updateNotice {
  std::string Component;
  std::string Reason;
  bool operator==(const updateNotice&) const = default;
};

struct updatePlan {
  std::vector<updateItem> Updates;
  std::vector<updateNotice> Pending;
  std::vector<std::string> Notes;
  updater::Release CLI;
  std::optional<devtools::ComposerRelease> Composer;
};

// A plan with empty lists and the one note.
updatePlan freshUpdatePlan();

struct updateReport {
  updatePlan Plan;
  // False until planning started: the plan's lists are then reported as null.
  bool PlanBuilt = false;
  bool CheckOnly = false;
  bool Confirmed = false;
  bool Complete = false;
  std::vector<std::string> Completed;
  std::string Error;
};

core::Json toJson(const updateItem& item);
core::Json toJson(const updateNotice& notice);
core::Json toJson(const updatePlan& plan);
core::Json toJson(const updateReport& report);

// --- Operations ---

// The steps through which planning and the command reach the outside world.
struct updateOperations {
  std::function<Result<updateSnapshot>(const core::Context&)> Snapshot;
  std::function<Result<catalog::Manifest>(const core::Context&, bool preview)> Catalog;
  std::function<Result<updater::Release>(const core::Context&)> CheckCLI;
  std::function<Result<devtools::ComposerRelease>(const core::Context&)> CheckComposer;
  std::function<Status(const core::Context&, const catalog::Package&)> Install;
  std::function<Status(const core::Context&, const updateItem&)> Apply;
  std::function<Status(const core::Context&, const devtools::ComposerRelease&)> ApplyComposer;
  std::function<Status(const core::Context&, const updater::Release&)> ApplyCLI;
};

// The real operations of one command, sharing the executable's identity and
// the installed Composer release between the checks and the applies.
updateOperations realUpdateOperations(const std::string& dataRoot);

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
Status buildUpdatePlan(const core::Context& ctx, const std::string& architecture, const updateSnapshot& snapshot,
                       const updateOperations& operations, updatePlan& plan);

// --- Snapshot steps ---

Result<updateSnapshot> snapshotUpdates(const core::Context& ctx, const std::string& dataRoot,
                                       const catalog::Client& client);
// The nearest .<kind>-version from the site's root up to "/", links refused;
// "" when there is none.
Result<std::string> projectUpdatePin(const web::Site& site);

struct updateExecutable {
  dev_t device = 0;
  ino_t inode = 0;
  std::string sha256;
};
Result<updateExecutable> updateExecutableIdentity(const std::string& path);

// One control request; a refused reply is its message as the error. The
// reply's data (null when none).
Result<core::Json> updateRequest(const core::Context& ctx, const std::string& dataRoot, const std::string& command,
                                 const std::map<std::string, std::string>& arguments);

// --- Runtime apply ---

// The same package description, the signed document left out.
bool sameUpdatePackage(const catalog::Package& a, const catalog::Package& b);
Status applyRuntimeUpdate(const core::Context& ctx, const std::string& dataRoot, const catalog::Client& client,
                          const updateItem& item);
Status changeUpdateSites(const web::Manager& manager, web::State& state, const updateItem& item);
// Run with the data root's workspace lock held.
Status replaceUpdateRuntime(const std::string& dataRoot, const workspace::Runtime& before,
                            const workspace::Runtime& after);

// --- Command ---

Status runUpdates(const core::Context& context, bool check, bool yes, bool json, SetupReader& input,
                  std::FILE* out, const updateOperations& operations, updateReport& report);

Status updatesCommand(const core::Context& context, const std::string& dataRoot, const OptionMap& options,
                      bool json);

// Claims every invocation whose command word is update.
Claim validateUpdatesInvocation(const Words& words, const OptionMap& options);

}  // namespace vqx::cli
