/*
 * Turns a catalog package into an installed, registered runtime and finds registrations again by
 * selector. An install fetches the catalog, selects a package, unpacks it and only then records
 * it, so a registration follows a package that is already on disk. Changes to the shared workspace
 * state load it again inside the lock instead of reusing an earlier copy, which keeps a concurrent
 * command's change from being overwritten. Lookups demand exactly one match, and changing a
 * default repeats the lookup under the lock after the package was verified outside it.
 */
#include "internal/runtimes/registration.h"

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::runtimes {

std::string displayName(std::string_view kind) {
  if (kind == "php") return "PHP";
  if (kind == "node") return "Node.js";
  if (kind == "bun") return "Bun";
  return std::string(kind);
}

std::string withoutV(std::string_view selector) {
  return std::string(selector.starts_with('v') ? selector.substr(1) : selector);
}

Registration registrationOf(const catalog::Package& package) {
  return Registration{.id = package.id,
                      .kind = package.kind,
                      .version = package.version,
                      .compatibilityLine = package.compatibilityLine};
}

Registration registerIn(workspace::State& state, const catalog::Package& package) {
  Registration added = registrationOf(package);
  auto current = state.defaults.find(added.kind);
  std::string defaultID = current == state.defaults.end() ? "" : current->second;
  // A missing default and an empty one are treated alike: either lets the new registration become
  // the default.
  bool becomesDefault = defaultID.empty();
  std::vector<Registration> kept;
  kept.reserve(state.runtimes.size() + 1);
  for (auto& r : state.runtimes) {
    if (r.kind == added.kind && r.compatibilityLine == added.compatibilityLine) {
      // The default's id is about to lose its registration, so the default has to follow. If
      // php-8.4.3 was the default and 8.4.5 replaces it, the default becomes php-8.4.5; if 8.5.0
      // was the default, it stays.
      if (r.id == defaultID) becomesDefault = true;
      continue;
    }
    // Moving out of the old list is fine because the whole list is replaced after the loop.
    kept.push_back(std::move(r));
  }
  kept.push_back(added);
  state.runtimes = std::move(kept);
  if (becomesDefault) state.defaults[added.kind] = added.id;
  return added;
}

Result<Registration> registerInstalled(const std::string& dataRoot, const catalog::Package& package) {
  // A signed package id may be longer than a registration id; saved, it
  // would leave a state file that the loader, and so every later command,
  // refuses.
  if (!core::isValidName(package.id)) return core::fail("invalid runtime registration");
  // Declared outside the callback, which can return only a Status; it is read only after the save
  // succeeded.
  Registration added;
  auto done = workspace::withLock(dataRoot, [&]() -> Status {
    // The load must happen inside the lock. A state read earlier could lack a registration another
    // process has saved since, and saving it would drop that registration.
    auto state = workspace::load(dataRoot);
    if (!state) return std::unexpected(state.error());
    added = registerIn(*state, package);
    return workspace::save(dataRoot, *state);
  });
  if (!done) return std::unexpected(done.error());
  return added;
}

void DownloadProgress::operator()(std::int64_t done, std::int64_t total) {
  if (total < 1) return;
  // Multiplying before dividing keeps the integer result useful: 12,000 of 100,000 gives 12, while
  // dividing first would give 0 until the end.
  std::int64_t percent = done * 100 / total;
  // The start value -1 counts as 0 tens, as integer division truncates.
  if (percent / 10 == last_ / 10) return;
  std::fprintf(out_, "\rDownload %lld%%", static_cast<long long>(percent));
  std::fflush(out_);
  // Only a printed percentage is remembered. After 12 %, a call with 19 % is silent and one with
  // 20 % prints.
  last_ = percent;
}

Result<InstalledRuntime> installRuntime(const core::Context& context, const catalog::Client& client,
                                        const std::string& dataRoot, const std::string& kind,
                                        const std::string& selector, bool preview, std::FILE* err) {
  auto manifest = client.fetch(context, preview);
  if (!manifest) return std::unexpected(manifest.error());
  // A selector that matches nothing returns here, before any text reaches err.
  auto package = catalog::select(kind, selector, kArchitecture, *manifest);
  if (!package) return std::unexpected(package.error());
  // The check looks at the version that was selected, not at the selector, because a selector such
  // as "latest" can resolve to a prerelease.
  if (kind == "bun" && !preview && !core::matchesVersionSelector(package->version)) {
    return core::fail("stable Bun installation refuses a prerelease; select an explicit preview version");
  }
  std::fprintf(err, "Downloading %s %s for Linux %s\n", kind.c_str(), package->version.c_str(),
               std::string(kArchitecture).c_str());
  std::fflush(err);
  DownloadProgress progress(err);
  auto directory = catalog::install(client, context, dataRoot, *package,
                                    [&](std::int64_t done, std::int64_t total) { progress(done, total); });
  // The progress text is ended whatever the outcome, so that an error
  // message starts a line of its own.
  std::fputc('\n', err);
  std::fflush(err);
  if (!directory) return std::unexpected(directory.error());
  auto registered = registerInstalled(dataRoot, *package);
  if (!registered) return std::unexpected(registered.error());
  return InstalledRuntime{.directory = *directory, .version = package->version};
}

std::vector<Registration> registrationsNamed(const workspace::State& state, std::string_view kind,
                                             std::string_view text) {
  std::vector<Registration> found;
  for (const auto& r : state.runtimes) {
    // The three comparisons share one condition, so a registration that matches in several fields
    // is still counted once. Callers that require a single match depend on this.
    if (r.kind == kind && (r.version == text || r.compatibilityLine == text || r.id == text)) found.push_back(r);
  }
  return found;
}

namespace {

Result<Registration> lookup(const workspace::State& state, const std::string& kind, const std::string& selector) {
  auto found = registrationsNamed(state, kind, selector);
  // No match and several matches are refused with the same message; picking the first of several
  // would make the result depend on state order.
  if (found.size() != 1) {
    return core::fail(kind + " " + selector + " is not installed uniquely; install the requested runtime first");
  }
  return found.front();
}

Result<Registration> nodeLookup(const workspace::State& state, const std::string& selector) {
  std::string text = withoutV(selector);
  auto found = registrationsNamed(state, "node", text);
  if (found.size() != 1) return core::fail("Node.js " + text + " is not installed; use vqx node install " + text);
  return found.front();
}

}  // namespace

Result<Registration> installedSelection(const std::string& dataRoot, const std::string& kind,
                                        const std::string& selector) {
  auto state = workspace::load(dataRoot);
  if (!state) return std::unexpected(state.error());
  return lookup(*state, kind, selector);
}

Result<Registration> nodeInstalledSelection(const std::string& dataRoot, const std::string& selector) {
  auto state = workspace::load(dataRoot);
  if (!state) return std::unexpected(state.error());
  return nodeLookup(*state, selector);
}

Result<Registration> setDefaultWithClient(const std::string& dataRoot, const std::string& kind,
                                          const std::string& selector, const catalog::Client& client) {
  auto chosen = installedSelection(dataRoot, kind, selector);
  if (!chosen) return chosen;
  // Loads by the id found above, so what gets verified is exactly the registration compared again
  // under the lock.
  auto loaded = catalog::loadInstalled(client, dataRoot, chosen->id);
  if (!loaded) return std::unexpected(loaded.error());
  auto done = workspace::withLock(dataRoot, [&]() -> Status {
    auto state = workspace::load(dataRoot);
    if (!state) return std::unexpected(state.error());
    // A concurrent install of the same line may have replaced the
    // registration since it was verified; a default naming an id that no
    // registration has would leave the kind without a usable runtime.
    auto again = lookup(*state, kind, selector);
    // Compares the whole registration, not just whether the selector still matches: "8.3" finds
    // one registration before and after 8.3.9 is replaced by 8.3.10, but only the first was
    // verified.
    if (!again || *again != *chosen) return core::fail(displayName(kind) + " changed while selecting it; try again");
    state->defaults[kind] = chosen->id;
    return workspace::save(dataRoot, *state);
  });
  if (!done) return std::unexpected(done.error());
  return chosen;
}

Result<Registration> setDefault(const std::string& dataRoot, const std::string& kind, const std::string& selector) {
  return setDefaultWithClient(dataRoot, kind, selector, catalog::defaultClient());
}

std::vector<catalog::Package> catalogPackages(const catalog::Manifest& manifest, std::string_view kind) {
  std::vector<catalog::Package> out;
  for (const auto& p : manifest.packages) {
    if (p.architecture == kArchitecture && (kind.empty() || p.kind == kind)) out.push_back(p);
  }
  return out;
}

}  // namespace vqx::runtimes
