/*
 * Checks and carries out the web, site and sites commands. validateWebInvocation judges words,
 * option names and many option values without reading stored state; webCommand then runs the
 * command and indexes words without checking their count, so the same words must have passed the
 * validator first. Edits to sites and routing go through apply, which hands the web manager a
 * function that alters the next state. Runtimes are chosen and prepared before that call, so the
 * site, enable and router-update edits check again that what they first read still holds.
 */
#include "cmd/vqx/web.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/vqx/catalog.h"
#include "cmd/vqx/health.h"
#include "cmd/vqx/output.h"
#include "cmd/vqx/template.h"
#include "internal/catalog/client.h"
#include "internal/catalog/host.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/core/text.h"
#include "internal/phpconfig/settings.h"
#include "internal/runtimes/site_runtime.h"
#include "internal/web/manager.h"
#include "internal/web/site.h"
#include "internal/workspace/workspace.h"

namespace vqx::cli {

namespace {

const char* kInvalid = "invalid website command; run vqx --help";

// Plain arrays: nothing to build before main or to take apart after it.
constexpr std::string_view kRouterOptions[] = {"email", "acme-ca", "acme-root", "renew-interval"};
// The options of site add and site update besides --type (add) and --root
// (update).
constexpr std::string_view kSiteOptions[] = {"php",     "node",        "entry",         "upstream",      "tls",
                                             "aliases", "env-file",    "memory",        "upload",        "timeout",
                                             "workers", "health-path", "health-status", "health-timeout"};
// Actions that take exactly a domain after the action word. None of them accepts an option besides
// json.
constexpr std::string_view kOneSiteActions[] = {"info", "logs", "stop", "start", "health", "remove", "restart"};

// A path passes only if cleaning leaves it as it was, so "/srv//app", "/srv/app/" and
// "/srv/../etc/app.env" are refused rather than quietly rewritten.
bool cleanAbsolute(const std::string& path) { return path.starts_with("/") && core::cleanPath(path) == path; }

// A decimal number from 1 to max, else "invalid --NAME".
Status boundedNumber(const OptionMap& options, const std::string& name, int max) {
  const std::string text = optionValue(options, name);
  // An empty text passes, since applySiteOptions then leaves the field as it is.
  if (text.empty()) return core::ok();
  auto value = core::parseInt(text);
  // Both ends are inclusive: with max 600, 1 and 600 pass while 0 and 601 fail.
  if (!value || *value < 1 || *value > max) return core::fail("invalid --" + name);
  return core::ok();
}

// The checks every site action runs before the allowed options are known.
Status checkSiteArguments(const Words& words, const OptionMap& options) {
  // The caller must already have made sure that words has a third entry. The parsed domain is
  // dropped here; webCommand parses it again for use.
  if (auto domain = web::domain(words[2]); !domain) return std::unexpected(domain.error());
  const std::string type = optionValue(options, "type");
  if (!type.empty() && type != "static" && type != "php" && type != "node" && type != "proxy") {
    return core::fail("--type accepts static, php, node or proxy");
  }
  const std::string tls = optionValue(options, "tls");
  if (!tls.empty() && tls != "auto" && tls != "local" && tls != "off") {
    return core::fail("--tls accepts auto, local or off");
  }
  // The flag tells a new site from an existing one: --health-status without --health-path is
  // refused on add but accepted on update.
  if (auto s = validateHealthOptions(options, words[1] == "add"); !s) return s;
  for (const char* name : {"root", "env-file"}) {
    const std::string path = optionValue(options, name);
    if (!path.empty() && !cleanAbsolute(path)) {
      return core::fail(std::string("--") + name + " requires a clean absolute path");
    }
  }
  // Only add can get here with four words; the validator holds the other actions to three.
  if (words.size() == 4 && !cleanAbsolute(words[3])) return core::fail("site root must be a clean absolute path");
  if (auto s = boundedNumber(options, "timeout", 600); !s) return s;
  return boundedNumber(options, "workers", 128);
}

// A failed apply returns its error and prints no result.
Status printApplied(const web::Applied& applied, bool json) {
  if (!applied.status) return applied.status;
  return output(web::toJson(applied.result), json);
}

// The committed state, or the request to enable routing first.
Result<web::State> committedState(const std::string& dataRoot) { return web::stateFor(dataRoot); }

// Only enableRouting passes an initial state; the other callers edit the state that is already
// committed.
web::Applied apply(const core::Context& ctx, const web::Manager& manager, const web::Change& change,
                   const std::optional<web::State>& initial = std::nullopt) {
  return manager.applyWithPreparation(ctx, change, initial, nullptr);
}

// The options of site add and site update that set fields; the caller
// checked them with the validator.
Status applySiteOptions(web::Site& site, const OptionMap& options) {
  // An absent or empty option leaves the field alone, so update keeps the committed value and add
  // keeps the default from newSite. None of these fields can be cleared by passing an empty
  // option.
  auto set = [&](const char* name, std::string& field) {
    if (auto it = options.find(name); it != options.end() && !it->second.empty()) field = it->second;
  };
  set("root", site.root);
  set("tls", site.tls);
  set("entry", site.entry);
  set("upstream", site.upstream);
  set("env-file", site.environmentFile);
  set("memory", site.memoryLimit);
  set("upload", site.uploadLimit);
  // The range is not tested again here: boundedNumber has already held timeout to 1..600 and
  // workers to 1..128, so the cast to int below cannot lose anything.
  for (auto [name, field] : {std::pair{"timeout", &site.timeoutSeconds}, std::pair{"workers", &site.workers}}) {
    const std::string text = optionValue(options, name);
    if (text.empty()) continue;
    auto value = core::parseInt(text);
    if (!value) return core::fail(std::string("invalid --") + name);
    *field = static_cast<int>(*value);
  }
  // The option replaces the whole alias list instead of adding to it. The new list is built aside,
  // so a bad name returns an error before site.aliases is touched.
  if (auto it = options.find("aliases"); it != options.end()) {
    std::vector<std::string> aliases;
    for (const auto& piece : core::split(it->second, ',')) {
      auto alias = web::domain(piece);
      if (!alias) return std::unexpected(alias.error());
      aliases.push_back(*alias);
    }
    site.aliases = std::move(aliases);
  }
  applyHealthOptions(site, options);
  return core::ok();
}

// Fills in the defaults of a new site; changeSite runs applySiteOptions afterwards, so given
// options win over them. The kind is settled here alone, because applySiteOptions does not read
// --type.
web::Site newSite(const std::string& domain, const Words& words, const OptionMap& options) {
  web::Site site;
  site.id = workspace::id();
  site.domain = domain;
  site.kind = optionValue(options, "type").empty() ? "php" : optionValue(options, "type");
  site.tls = optionValue(options, "tls");
  if (site.tls.empty()) site.tls = web::localDomain(domain) ? "local" : "auto";
  site.enabled = true;
  // With three words the root stays unset, which the validator permits only for --type proxy.
  if (words.size() == 4) site.root = words[3];
  site.entry = "server.js";
  site.memoryLimit = "256M";
  site.uploadLimit = "64M";
  site.timeoutSeconds = 60;
  site.workers = 8;
  return site;
}

// Adds, changes, starts, stops, restarts or removes one site through the
// guarded apply. The runtime is resolved and the worker prepared before the
// web lock; the change then refuses a site that moved meanwhile from how
// committed (the state the command read) has it.
Status changeSite(const core::Context& ctx, const web::Manager& manager, const web::State& committed,
                  const std::string& action, const std::string& domain, const Words& words, const OptionMap& options,
                  bool json) {
  web::Site site;
  if (action == "add") {
    site = newSite(domain, words, options);
  } else {
    auto found = web::find(committed, domain);
    if (!found) return std::unexpected(found.error());
    site = std::move(*found);
  }
  // Taken before the options and the enabled flag are applied, so that the change below can
  // compare the stored site with what this command read, not with what it wants to write.
  const web::Site reference = site;
  if (action == "add" || action == "update") {
    if (auto s = applySiteOptions(site, options); !s) return s;
  }
  if (action == "start" || action == "restart") site.enabled = true;
  if (action == "stop") site.enabled = false;
  // Stopping and removing skip validation and runtime preparation, so a site whose settings or
  // runtime no longer pass those steps is not held back by them.
  if (action != "stop" && action != "remove") {
    if (auto s = manager.validateSite(site); !s) return s;
    if (site.kind == "php" || site.kind == "node") {
      // The option is named like the kind, so a php site reads --php and a node site --node.
      // Without it the recorded package id is the selector, which keeps an update, start or
      // restart on the package the site already uses.
      std::string selector = optionValue(options, site.kind);
      if (selector.empty()) selector = site.packageID;
      auto runtime = runtimes::resolveSiteRuntime(ctx, manager.root, site.kind, selector, site.root);
      if (!runtime) return std::unexpected(runtime.error());
      site.packageID = runtime->id;
    }
    // Must follow the lines above, since the preparation works on the site with its resolved
    // package id. Static and proxy sites pass through here too.
    if (auto s = manager.prepareRuntime(site); !s) return s;
  }
  // Edits the state that apply supplies, which may be newer than committed. It captures locals by
  // reference, so it must run before changeSite returns.
  auto change = [&](web::State& next) -> Status {
    if (action == "add") {
      if (web::find(next, site.domain)) return core::fail("this site already exists");
      next.sites.push_back(site);
      return core::ok();
    }
    // Looks the site up by id, then compares it with reference. If two commands both read workers
    // 8 and the first commits 16, the second finds a different site and fails instead of
    // overwriting the 16. The end test has to come first, because at cannot be dereferenced there.
    auto at = std::find_if(next.sites.begin(), next.sites.end(), [&](const web::Site& s) { return s.id == reference.id; });
    if (at == next.sites.end() || *at != reference) return core::fail("site changed during preparation; retry the command");
    if (action == "remove") {
      next.sites.erase(at);
    } else {
      *at = site;
    }
    return core::ok();
  };
  // Declared outside the lambda because withLock hands back only a status. The lambda reports ok
  // even when apply failed; that failure is picked up from applied.status further down, while
  // locked covers the lock itself.
  web::Applied applied;
  if (site.kind == "php" && action != "stop" && action != "remove") {
    // The new worker reads the PHP settings when it is staged. Under their
    // lock, a settings change either sees this site among the ones it
    // re-prepares or has saved before the worker is staged; otherwise its
    // switch would skip the site and the worker would keep the old settings.
    auto locked = workspace::withLock(ctx, core::joinPath(manager.root, phpconfig::kDirectory), [&]() -> Status {
      applied = apply(ctx, manager, change);
      return core::ok();
    });
    if (!locked) return locked;
  } else {
    applied = apply(ctx, manager, change);
  }
  if (!applied.status) return applied.status;
  // These hints are for a person at the terminal, so json output omits them and they go to stderr.
  // A site with tls off needs neither.
  if (action == "add" && !json) {
    if (site.tls == "auto") {
      printMessage("Point this hostname's DNS to this server and allow inbound ports 80 and 443. HTTPS is issued "
                   "and renewed automatically.",
                   stderr);
    } else if (site.tls == "local") {
      printMessage("Resolve this local hostname to 127.0.0.1 on your client. Run vqx web trust on this machine to "
                   "trust its local certificate authority.",
                   stderr);
    }
  }
  return printApplied(applied, json);
}

// Succeeds only while no web configuration has been committed.
Status routingUnconfigured(const std::string& dataRoot) {
  auto pointed = web::stateFor(dataRoot);
  if (pointed) return core::fail("web routing is already configured; use vqx web status or vqx web reload");
  // ENOENT is the one error that means nothing has been committed. Any other, such as a state that
  // cannot be read, is passed on so that enable does not start afresh over an existing
  // configuration.
  if (pointed.error().code != ENOENT) return std::unexpected(pointed.error());
  return core::ok();
}

Status enableRouting(const core::Context& ctx, const web::Manager& manager, const OptionMap& options, bool json) {
  // An early refusal that spares resolving a router package; the same check runs again inside the
  // apply.
  if (auto s = routingUnconfigured(manager.root); !s) return s;
  auto router = runtimes::resolveSiteRuntime(ctx, manager.root, "caddy", "latest", "");
  if (!router) return std::unexpected(router.error());
  web::State initial;
  initial.schemaVersion = 1;
  initial.caddyPackageID = router->id;
  initial.email = optionValue(options, "email");
  initial.acmeCA = optionValue(options, "acme-ca");
  initial.acmeRoot = optionValue(options, "acme-root");
  initial.renewInterval = optionValue(options, "renew-interval");
  // Another enable may have committed while this one waited for the web
  // lock; the apply would then carry that one's state forward and report
  // success without this one's options.
  auto unchanged = [&](web::State&) { return routingUnconfigured(manager.root); };
  // The change edits nothing and serves only as a check; all the values come from initial.
  return printApplied(apply(ctx, manager, unchanged, initial), json);
}

// Options left out or empty keep their committed values, so one setting can be changed without
// repeating the others.
Status configureRouting(const core::Context& ctx, const web::Manager& manager, const OptionMap& options, bool json) {
  return printApplied(apply(ctx, manager,
                            [&](web::State& next) {
                              if (auto v = optionValue(options, "email"); !v.empty()) next.email = v;
                              // The value "default" clears the CA, its root and the renewal
                              // interval together. It must run before the two options below: with
                              // --acme-ca default --renew-interval 24h the interval is first
                              // cleared and then set to 24h, while CA and root stay empty.
                              if (auto v = optionValue(options, "acme-ca"); v == "default") {
                                next.acmeCA.clear();
                                next.acmeRoot.clear();
                                next.renewInterval.clear();
                              } else if (!v.empty()) {
                                next.acmeCA = v;
                              }
                              if (auto v = optionValue(options, "acme-root"); !v.empty()) next.acmeRoot = v;
                              if (auto v = optionValue(options, "renew-interval"); !v.empty()) next.renewInterval = v;
                              return core::ok();
                            }),
                      json);
}

// Moves the router to the catalog's current package, in the order select, install, commit,
// restart. Nothing is committed until the new package is installed.
Status updateRouter(const core::Context& ctx, const web::Manager& manager, bool json) {
  auto state = web::stateFor(manager.root);
  if (!state) return std::unexpected(state.error());
  auto installed = manager.load(manager.root, state->caddyPackageID);
  if (!installed) return std::unexpected(installed.error());
  const catalog::Client client = catalog::defaultClient();
  auto manifest = client.fetch(ctx, false);
  if (!manifest) return std::unexpected(manifest.error());
  auto host = catalog::detectHost();
  if (!host) return std::unexpected(host.error());
  // The selection stays within the installed package's compatibility line, so this command does
  // not move the router to another line.
  const std::string line = installed->package.compatibilityLine;
  auto selected = catalog::select("caddy", line, host->architecture, *manifest);
  if (!selected) return std::unexpected(selected.error());
  // Equal ids mean there is nothing newer to install, so neither the state nor the running router
  // is touched.
  if (selected->id == installed->package.id) return output(core::Json("The web router is up to date."), json);
  auto registered = runtimes::installSiteRuntime(ctx, manager.root, "caddy", selected->version, client);
  if (!registered) return std::unexpected(registered.error());
  const std::string oldID = installed->package.id;
  auto applied = apply(ctx, manager, [&](web::State& next) -> Status {
    // The download can take a while. If another command has switched the router package since,
    // writing this id would undo that switch.
    if (next.caddyPackageID != oldID) return core::fail("router changed during download; retry");
    next.caddyPackageID = registered->id;
    return core::ok();
  });
  if (!applied.status) return applied.status;
  printMessage("Restarting the web router gracefully to apply the verified update.", stderr);
  // Runs only after a successful apply. When the restart fails its error is returned, although the
  // new package id has already been applied.
  if (auto s = manager.restartRouter(ctx); !s) return s;
  return printApplied(applied, json);
}

}  // namespace

Status webCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                  const OptionMap& options, bool json) {
  // Site creation has its own path and is handed over before a manager is built.
  if (words.size() >= 2 && words[0] == "site" && words[1] == "create") {
    return createSite(context, dataRoot, words, options, json);
  }
  auto manager = web::newManager(dataRoot);
  if (!manager) return std::unexpected(manager.error());

  // Both spellings print the same document, and they do so before the committed state is asked
  // for.
  if (words[0] == "sites" || (words[0] == "web" && words[1] == "status")) {
    auto document = manager->statusDocument(context);
    if (!document) return std::unexpected(document.error());
    return output(*document, json);
  }
  if (words[0] == "web") {
    const std::string& action = words[1];
    if (action == "enable") return enableRouting(context, *manager, options, json);
    if (action == "configure") return configureRouting(context, *manager, options, json);
    if (action == "reload") return printApplied(manager->reload(context), json);
    if (action == "trust" || action == "untrust") return manager->localTrust(context, action == "trust");
    if (action == "update") return updateRouter(context, *manager, json);
    if (action == "update-check") return listCatalog(context, catalog::defaultClient(), "caddy", false, json);
    return core::fail(kInvalid);
  }

  const std::string& action = words[1];
  // Each site action below needs committed routing, health included, although health does not use
  // the state itself.
  auto state = committedState(dataRoot);
  if (!state) return std::unexpected(state.error());
  auto domain = web::domain(words[2]);
  if (!domain) return std::unexpected(domain.error());
  if (action == "health") {
    auto checked = manager->health(context, *domain);
    // Unlike printApplied, this prints the result even when the check failed, so the reader sees
    // the details; the failed status is returned afterwards.
    if (auto s = output(web::toJson(checked.result), json); !s) return s;
    return checked.status;
  }
  if (action == "info" || action == "logs") {
    auto site = web::find(*state, *domain);
    if (!site) return std::unexpected(site.error());
    if (action == "info") return output(web::toJson(*site), json);
    auto logs = manager->logs(context, *site);
    if (!logs) return std::unexpected(logs.error());
    return output(core::Json(*logs), json);
  }
  // What is left is add, update, start, stop, restart and remove.
  return changeSite(context, *manager, *state, action, *domain, words, options, json);
}

// Checks go from coarse to fine: the shape of the words, then the values of site options, then the
// option names. The order decides which message appears: site info with --type python complains
// about the value, with --type php about the option.
Claim validateWebInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || (words[0] != "web" && words[0] != "site" && words[0] != "sites")) return notClaimed();
  if (words[0] == "site" && words.size() > 1 && words[1] == "create") return claim(validateSiteCreate(words, options));

  std::set<std::string> allowed = {"json"};
  if (words[0] == "sites") {
    if (words.size() != 1) return claim(core::fail(kInvalid));
  } else if (words[0] == "web") {
    static const std::set<std::string> plain = {"trust", "untrust", "status", "update", "update-check", "reload"};
    if (words.size() != 2) return claim(core::fail(kInvalid));
    if (words[1] == "enable" || words[1] == "configure") {
      for (auto name : kRouterOptions) allowed.emplace(name);
    } else if (!plain.contains(words[1])) {
      return claim(core::fail(kInvalid));
    }
  } else {
    if (words.size() < 2) return claim(core::fail(kInvalid));
    const std::string& action = words[1];
    if (action == "add") {
      if (words.size() != 3 && words.size() != 4) return claim(core::fail(kInvalid));
      // A proxy site may go without a root; the other types, and the php default when no type is
      // given, need one.
      if (words.size() == 3 && optionValue(options, "type") != "proxy") {
        return claim(core::fail("specify an absolute site root"));
      }
      for (auto name : kSiteOptions) allowed.emplace(name);
      allowed.insert("type");
    } else if (action == "update") {
      if (words.size() != 3) return claim(core::fail(kInvalid));
      for (auto name : kSiteOptions) allowed.emplace(name);
      // The root is an option only on update, since add takes it as its fourth word.
      allowed.insert("root");
    } else if (std::ranges::find(kOneSiteActions, action) == std::end(kOneSiteActions) || words.size() != 3) {
      return claim(core::fail(kInvalid));
    }
    // Must come after the word counts above, because it reads the domain from words[2].
    if (auto s = checkSiteArguments(words, options); !s) return claim(s);
  }
  for (const auto& [name, value] : options) {
    (void)value;
    if (!allowed.contains(name)) return claim(core::fail("--" + name + " is not valid for this command"));
  }
  return claim();
}

}  // namespace vqx::cli
