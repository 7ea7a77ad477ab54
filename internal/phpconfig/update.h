// The locked update behind the PHP extension and settings commands: one
// change of one scope (the defaults, a compatibility line or a site), checked
// against every PHP package it reaches before anything is written, saved
// alone when it reaches no running site, else saved as the preparation of a
// guarded web apply that gives the affected sites new workers and restores
// the previous settings when the apply does not commit.
//
// The PHP settings lock (workspace.lock in php-settings) is taken here and
// held across the web lock that the apply takes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/catalog/install.h"
#include "internal/catalog/manifest.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/phpconfig/settings.h"

namespace vqx::phpconfig {

enum class Scope {
  defaults,  // php settings without --version or --site
  line,      // the package's compatibility line
  site,      // one site's entry
};

struct Change {
  // true: php settings (limits); false: php extensions enable|disable.
  bool settings = false;
  Scope scope = Scope::defaults;
  // The package the scope resolved to, verified by the caller, and its
  // directory; a line scope writes the package's compatibility line.
  catalog::Package package;
  std::string packageDir;
  std::string siteID;     // site scope only
  std::string extension;  // "xdebug" or "spx"; empty: none
  bool enable = false;
  std::string memory;                   // empty: not given
  std::string upload;                   // empty: not given
  std::optional<std::int64_t> timeout;  // not given when unset
};

// What a settings change needs to know of one site of the committed web
// configuration.
struct SiteRef {
  std::string id;
  std::string kind;
  std::string runtimeLine;
  std::string packageID;
};

// The preparation a guarded web apply runs under its lock before the change:
// it sets undo to the step that saves the previous settings, then saves the
// new ones and returns that save's outcome. The apply runs the undo when it
// ends without a commit (a failed save included) and reports the undo's
// failure on a second line.
using Undo = std::function<Status()>;
using Preparation = std::function<Status(Undo& undo)>;

// The web side of a change. The web package stages workers with this
// package's arguments, so it cannot be called from here: the caller supplies
// it.
struct WebSide {
  // The sites of the committed web configuration in their order; none when
  // no configuration was ever committed.
  std::function<Result<std::vector<SiteRef>>()> sites;
  // Re-prepares the affected sites through the guarded web apply, with
  // prepare as its preparation: for a settings change the entry's limits
  // (memory, upload, timeout, when set) are copied into each affected site,
  // then each enabled one gets a new worker. The sites are given by id in
  // the order of the state read before; one removed meanwhile is skipped.
  // The apply runs under ctx, the caller's: the command's signals cancel it
  // before its commit, which stops its new workers and restores the
  // previous settings instead of leaving them saved with no site running
  // them.
  std::function<Status(const core::Context& ctx, const Change& change, const Options& entry,
                       const std::vector<std::string>& affected, const Preparation& prepare)>
      reprepare;
  // Loads and fully verifies an installed package.
  std::function<Result<catalog::InstalledPackage>(const std::string& dataRoot, const std::string& id)> load =
      [](const std::string& dataRoot, const std::string& id) { return catalog::loadInstalled(dataRoot, id); };
};

// The scope's entry with the change applied: extension switches set to true
// or false (a false stays and overrides a broader true), given limits
// replaced, nothing cleared.
Options changedEntry(const State& state, const Change& change);

// The ids of the sites the working state reaches, each checked with its own
// package: none for a settings change without a site scope; otherwise the
// PHP sites of the site (site scope) or of the package's line.
Result<std::vector<std::string>> affectedSites(const State& working, const Change& change,
                                               const std::vector<SiteRef>& sites, const WebSide& web,
                                               const std::string& dataRoot);

// Runs the change under the PHP settings lock: reads the settings twice (the
// previous and the working state), applies the change to the working one,
// checks it with the scope's own package, then with the package of every
// affected site; writes nothing when any of that fails. With no affected
// site the working state is saved; otherwise it is saved by the preparation
// of web.reprepare, whose error is returned. The lock is waited for, and the
// apply run, under ctx.
Status update(const core::Context& ctx, const std::string& dataRoot, const Change& change, const WebSide& web);

}  // namespace vqx::phpconfig
