/*
 * Shows or changes the PHP limits and the xdebug and spx switches of the defaults, one PHP line or
 * one site. Words and options are checked first, then resolved to a package and a scope, and only
 * then are PHP settings read or saved. An extension list, or settings given no value, ends in a
 * read of the merged state. Everything else becomes one change handed to the phpconfig update with
 * two callbacks: one names the committed sites, the other gives affected sites new workers.
 */
#include "cmd/vqx/php_config.h"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "cmd/vqx/output.h"
#include "internal/catalog/install.h"
#include "internal/core/text.h"
#include "internal/phpconfig/extensions.h"
#include "internal/phpconfig/settings.h"
#include "internal/phpconfig/update.h"
#include "internal/runtimes/registration.h"
#include "internal/runtimes/selection.h"
#include "internal/web/manager.h"
#include "internal/web/site.h"

namespace vqx::cli {

namespace {

const char* kSettingsUsage = "use vqx php settings [--version VERSION | --site DOMAIN] [--memory 512M --upload 128M --timeout 60]";
const char* kExtensionsUsage =
    "use vqx php extensions list|enable|disable [xdebug|spx] [--version VERSION | --site DOMAIN]";

// Judges words first, then option names, scope and values, and reports the first failure, so php
// settings extra --port 1 gets the usage text and not the complaint about --port.
Status checkPHPConfig(const Words& words, const OptionMap& options) {
  const bool settings = words[1] == "settings";
  if (settings && words.size() > 2) return core::fail(kSettingsUsage);
  if (!settings) {
    if (words.size() < 3) return core::fail(kExtensionsUsage);
    const std::string& action = words[2];
    if (action == "list" && words.size() > 3) return core::fail("extensions list takes no extension name");
    // An enable or disable without exactly one name fails this test and falls to the last branch,
    // which refuses every action but list; enable alone and toggle xdebug thus get the same
    // message.
    if ((action == "enable" || action == "disable") && words.size() == 4) {
      if (words[3] != "xdebug" && words[3] != "spx") {
        return core::fail("choose xdebug or spx; intl and sodium are already built in");
      }
    } else if (action != "list") {
      return core::fail("use extensions list, enable NAME or disable NAME");
    }
  }
  // Names are tested whatever their value, so --timeout with an empty value is still refused for
  // extensions. The three limits belong to settings only, so they are empty below for an
  // extensions command.
  for (const auto& [name, value] : options) {
    (void)value;
    bool allowed = name == "json" || name == "version" || name == "site" ||
                   (settings && (name == "memory" || name == "upload" || name == "timeout"));
    if (!allowed) return core::fail("--" + name + " is not valid for this command");
  }
  const std::string site = optionValue(options, "site");
  const std::string memory = optionValue(options, "memory");
  const std::string timeout = optionValue(options, "timeout");
  if (!site.empty() && !optionValue(options, "version").empty()) {
    return core::fail("choose either a site or a PHP version scope");
  }
  // A site is held to tighter limits than the defaults or a line: memory -1 and timeout 0 pass
  // without --site but fail with it, and 601 seconds is refused here though the general rule
  // allows up to 3600.
  if (!site.empty()) {
    if (auto domain = web::domain(site); !domain) return std::unexpected(domain.error());
    if (memory == "-1") return core::fail("production site memory must have an explicit positive limit");
    if (!timeout.empty()) {
      auto seconds = core::parseInt(timeout);
      if (!seconds || *seconds < 1 || *seconds > 600) return core::fail("site timeout must be from 1 to 600 seconds");
    }
  }
  // The values go into a throwaway state as its defaults, whatever the real scope, so that the
  // shared validate applies its rules to them. Fields left empty pass, as in a plain php settings.
  phpconfig::State given;
  given.defaults.memory = memory;
  given.defaults.upload = optionValue(options, "upload");
  if (!timeout.empty()) {
    auto seconds = core::parseInt(timeout);
    if (!seconds) return core::fail("invalid --timeout " + core::quote(timeout) + ": not a decimal integer");
    given.defaults.timeout = *seconds;
  }
  return phpconfig::validate(given);
}

// The scope a command names and the package it resolves to.
struct Target {
  phpconfig::Scope scope = phpconfig::Scope::defaults;
  std::string packageID;
  // siteID and domain are filled only for the site scope; packageID is set in every case.
  std::string siteID;
  std::string domain;
};

// A site leads to the package recorded for it in the web state, a version to an installed PHP, and
// neither to the selected PHP. Validation has already refused a site and a version together, so
// testing the site first hides nothing.
Result<Target> resolveTarget(const std::string& dataRoot, const OptionMap& options) {
  const std::string site = optionValue(options, "site");
  const std::string version = optionValue(options, "version");
  if (!site.empty()) {
    auto pointed = web::stateFor(dataRoot);
    if (!pointed) return std::unexpected(pointed.error());
    // Looked up as typed: the validator only checked that it is a host name.
    auto found = web::find(*pointed, site);
    if (!found) return std::unexpected(found.error());
    if (found->kind != "php") return core::fail("this site does not use PHP");
    return Target{phpconfig::Scope::site, found->packageID, found->id, found->domain};
  }
  auto runtime = version.empty() ? runtimes::selected(dataRoot) : runtimes::installedSelection(dataRoot, "php", version);
  if (!runtime) return std::unexpected(runtime.error());
  return Target{version.empty() ? phpconfig::Scope::defaults : phpconfig::Scope::line, runtime->id, "", ""};
}

// The sites of the committed web configuration; none before routing was
// ever set up.
Result<std::vector<phpconfig::SiteRef>> committedSites(const std::string& dataRoot) {
  std::vector<phpconfig::SiteRef> sites;
  auto pointed = web::stateFor(dataRoot);
  if (!pointed) {
    // ENOENT means there is no web state yet, hence no sites; other errors must go up, or a state
    // that cannot be read would pass for an empty one.
    if (pointed.error().is(ENOENT)) return sites;
    return std::unexpected(pointed.error());
  }
  for (const auto& s : pointed->sites) sites.push_back({s.id, s.kind, s.runtimeLine, s.packageID});
  return sites;
}

// Gives the affected sites new workers through the guarded web apply, with
// the settings save as its preparation, so the staged workers read the new
// settings and a failure before the commit restores the previous ones.
Status reprepareThroughWebApply(const core::Context& ctx, const std::string& dataRoot, const phpconfig::Change& change,
                                const phpconfig::Options& entry, const std::vector<std::string>& affected,
                                const phpconfig::Preparation& prepare) {
  auto manager = web::newManager(dataRoot);
  if (!manager) return std::unexpected(manager.error());
  auto applied = manager->applyWithPreparation(
      ctx,
      [&](web::State& next) {
        return changeAffectedSites(next, change, entry, affected,
                                   [&](web::Site& site) { return manager->prepareRuntime(site); });
      },
      std::nullopt, [&](web::Undo& undo) { return prepare(undo); });
  return applied.status;
}

Status listExtensions(const std::string& dataRoot, const catalog::InstalledPackage& installed, const Target& target,
                      bool json) {
  auto manifest = phpconfig::modules(installed.dir, installed.package);
  if (!manifest) return std::unexpected(manifest.error());
  auto state = phpconfig::read(dataRoot);
  if (!state) return std::unexpected(state.error());
  // The manifest says what the package offers; the merged state says what is switched on for its
  // line and, if the target has one, its site.
  auto merged = phpconfig::effective(*state, installed.package.compatibilityLine, target.siteID);
  core::Json extensions = core::Json::array();
  for (const auto& e : manifest->extensions) extensions.push_back(phpconfig::toJson(e));
  core::Json enabled = core::Json::object();
  for (const auto& [name, on] : merged.extensions) enabled[name] = on;
  core::Json result = core::Json::object();
  result["phpVersion"] = installed.package.version;
  result["builtIn"] = core::Json::array({"intl", "sodium"});
  result["extensions"] = extensions;
  result["enabled"] = enabled;
  return output(result, json);
}

}  // namespace

Status changeAffectedSites(web::State& next, const phpconfig::Change& change, const phpconfig::Options& entry,
                           const std::vector<std::string>& affected,
                           const std::function<Status(web::Site&)>& prepareRuntime) {
  for (auto& site : next.sites) {
    if (std::find(affected.begin(), affected.end(), site.id) == affected.end()) continue;
    // The limits go in before the enabled test and before the worker is prepared, so a disabled
    // site takes them but keeps its old worker, and prepareRuntime sees a site that already has
    // them. An empty memory or upload, or a missing timeout, leaves that limit as it was.
    if (change.settings) {
      if (!entry.memory.empty()) site.memoryLimit = entry.memory;
      if (!entry.upload.empty()) site.uploadLimit = entry.upload;
      if (entry.timeout) site.timeoutSeconds = static_cast<int>(*entry.timeout);
    }
    if (!site.enabled) continue;
    // A failure leaves next partly changed: this site and earlier ones keep their edits, so the
    // caller must not commit it.
    if (auto ok = prepareRuntime(site); !ok) return ok;
  }
  return {};
}

Claim validatePHPConfig(const Words& words, const OptionMap& options) {
  if (words.size() < 2 || words[0] != "php" || (words[1] != "extensions" && words[1] != "settings")) {
    return notClaimed();
  }
  return claim(checkPHPConfig(words, options));
}

Status phpConfigCommand(const core::Context& ctx, const std::string& dataRoot, const Words& words,
                        const OptionMap& options, bool json) {
  // The rest leans on this check: words[2] and words[3] are indexed without a length test, and a
  // timeout is known to parse.
  auto claimed = validatePHPConfig(words, options);
  if (!claimed.claimed) return core::fail("unexpected arguments; run vqx --help for this command's syntax");
  if (!claimed.error) return claimed.error;
  auto target = resolveTarget(dataRoot, options);
  if (!target) return std::unexpected(target.error());
  auto installed = catalog::loadInstalled(dataRoot, target->packageID);
  if (!installed) return std::unexpected(installed.error());

  const bool settings = words[1] == "settings";
  // An extension switch without a site always belongs to the package's line.
  if (!settings && target->scope == phpconfig::Scope::defaults) target->scope = phpconfig::Scope::line;
  // A list has no fourth word, so it must leave before words[3] is read below.
  if (!settings && words[2] == "list") return listExtensions(dataRoot, *installed, *target, json);

  phpconfig::Change change{.settings = settings,
                           .scope = target->scope,
                           .package = installed->package,
                           .packageDir = installed->dir,
                           .siteID = target->siteID};
  if (settings) {
    change.memory = optionValue(options, "memory");
    change.upload = optionValue(options, "upload");
    if (auto timeout = optionValue(options, "timeout"); !timeout.empty()) change.timeout = core::parseInt(timeout);
    // No value at all means show. The timeout is tested for presence, not for zero, so --timeout 0
    // is a change while an empty --timeout is not.
    if (change.memory.empty() && change.upload.empty() && !change.timeout) {
      auto state = phpconfig::read(dataRoot);
      if (!state) return std::unexpected(state.error());
      return output(phpconfig::toJson(phpconfig::effective(*state, installed->package.compatibilityLine,
                                                           target->siteID)),
                    json);
    }
  } else {
    change.extension = words[3];
    change.enable = words[2] == "enable";
  }

  // Both callbacks capture dataRoot by reference, so they may be called only while this function
  // is running.
  phpconfig::WebSide web{
      .sites = [&] { return committedSites(dataRoot); },
      .reprepare = [&](const core::Context& within, const phpconfig::Change& c, const phpconfig::Options& entry,
                       const std::vector<std::string>& affected, const phpconfig::Preparation& prepare) {
        return reprepareThroughWebApply(within, dataRoot, c, entry, affected, prepare);
      }};
  if (auto ok = phpconfig::update(ctx, dataRoot, change, web); !ok) return ok;
  core::Json result = core::Json::object();
  result["updated"] = true;
  result["phpVersion"] = installed->package.version;
  // Empty unless the command named a site.
  result["site"] = target->domain;
  return output(result, json);
}

}  // namespace vqx::cli
