/*
 * Applies one change while holding the settings lock, keeping the state as read beside a working
 * copy. The change goes into the copy, and each package it reaches must yield arguments from that
 * copy before a save is attempted. Without affected sites the copy is saved directly; otherwise
 * the save and its undo are handed to the web side to run.
 */
#include "internal/phpconfig/update.h"

#include "internal/core/text.h"
#include "internal/phpconfig/arguments.h"
#include "internal/workspace/workspace.h"

namespace vqx::phpconfig {

namespace {

// Indexing adds an empty entry when the site or line has none, so the state must be mutable and
// must outlive the pointer.
Options* placeOf(State& state, const Change& change) {
  switch (change.scope) {
    case Scope::site:
      return &state.sites[change.siteID];
    case Scope::line:
      return &state.versions[change.package.compatibilityLine];
    case Scope::defaults:
      break;
  }
  return &state.defaults;
}

}  // namespace

Options changedEntry(const State& state, const Change& change) {
  // Looking up a missing entry inserts it, so the lookup runs on a copy.
  State copy = state;
  Options entry = *placeOf(copy, change);
  if (!change.extension.empty()) entry.extensions[change.extension] = change.enable;
  if (!change.memory.empty()) entry.memory = change.memory;
  if (!change.upload.empty()) entry.upload = change.upload;
  // Tests for presence, not value: a given timeout of 0 is stored.
  if (change.timeout) entry.timeout = change.timeout;
  return entry;
}

Result<std::vector<std::string>> affectedSites(const State& working, const Change& change,
                                               const std::vector<SiteRef>& sites, const WebSide& web,
                                               const std::string& dataRoot) {
  std::vector<std::string> affected;
  // Defaults and a line's limits reach workers only when their files are
  // next written for another reason.
  if (change.settings && change.scope != Scope::site) return affected;
  for (const auto& site : sites) {
    if (site.kind != "php") continue;
    if (change.scope == Scope::site ? site.id != change.siteID
                                    : site.runtimeLine != change.package.compatibilityLine) {
      continue;
    }
    auto installed = web.load(dataRoot, site.packageID);
    if (!installed) return std::unexpected(installed.error());
    // Built only for the error: enabling xdebug on 8.2 is refused if one 8.2 site's package lacks
    // it.
    auto arguments = argumentsFor(working, installed->package, installed->dir, site.id);
    if (!arguments) return std::unexpected(arguments.error());
    affected.push_back(site.id);
  }
  return affected;
}

Status update(const core::Context& ctx, const std::string& dataRoot, const Change& change, const WebSide& web) {
  const std::string directory = core::joinPath(dataRoot, kDirectory);
  return workspace::withLock(ctx, directory, [&]() -> Status {
    auto previous = read(dataRoot);
    if (!previous) return std::unexpected(previous.error());
    State working = *previous;

    const Options entry = changedEntry(working, change);
    *placeOf(working, change) = entry;
    if (auto arguments = argumentsFor(working, change.package, change.packageDir,
                                      change.scope == Scope::site ? change.siteID : "");
        !arguments) {
      return std::unexpected(arguments.error());
    }

    auto sites = web.sites();
    if (!sites) return std::unexpected(sites.error());
    auto affected = affectedSites(working, change, *sites, web, dataRoot);
    if (!affected) return std::unexpected(affected.error());
    if (affected->empty()) return save(dataRoot, working);

    // The callbacks hold both states by reference, so they must run before this call returns.
    // Setting undo ahead of the save leaves a way back when the save fails.
    const State next = std::move(working);
    const State before = std::move(*previous);
    return web.reprepare(ctx, change, entry, *affected, [&](Undo& undo) -> Status {
      undo = [&] { return save(dataRoot, before); };
      return save(dataRoot, next);
    });
  });
}

}  // namespace vqx::phpconfig
