/*
 * Gathers the state an update depends on and later carries out the confirmed changes, checking
 * again that what was planned still holds. snapshotUpdates reads the workspace, the daemon's view
 * of services, the web state with its tasks and shares, and Composer, collecting each package met
 * on the way. Applying a runtime reloads its package, then moves sites, router and registration
 * through the web manager, or swaps the registration alone when no site or router is involved. The
 * operations share one record in which the CLI and Composer checks leave what they saw, so each
 * check must run before its apply.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/updates/plan.h"
#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/sha256.h"
#include "internal/control/protocol.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/sharing/shares.h"
#include "internal/tasks/tasks.h"
#include "internal/web/account.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"

namespace vqx::updates {

namespace {

// The longest pin file accepted, in bytes. The reader asks for one byte more, so a file of 129
// bytes or longer is recognised without reading all of it.
constexpr std::size_t kPinLimit = 128;
// 100 MiB, applied to the size reported by fstat and again as a bound on the read loop.
constexpr std::int64_t kExecutableLimit = 104'857'600;

// Path and install time count as well as version and digest, so reinstalling the very same release
// is still seen as a change. Both the snapshot comparison and applyComposer rely on this.
bool sameComposerRelease(const devtools::ComposerRelease& a, const devtools::ComposerRelease& b) {
  return a.version == b.version && a.path == b.path && a.sha256 == b.sha256 && a.installedAt == b.installedAt &&
         a.authenticated() == b.authenticated();
}

// Compares the text pointed to and not the pointers. Two absent envelopes are equal; one present
// and one absent are not.
bool sameEnvelope(const catalog::Package& a, const catalog::Package& b) {
  if (!a.envelope || !b.envelope) return !a.envelope && !b.envelope;
  return *a.envelope == *b.envelope;
}

// The web status as the snapshot and the runtime apply read it.
struct UpdateWebStatus {
  bool routerRunning = false;
  bool configurationApplied = false;
  std::vector<std::pair<web::Site, bool>> sites;  // site, worker runs
};

// Fails on the first malformed site instead of skipping it, since a site dropped here would look
// like one without a known worker state.
Result<UpdateWebStatus> decodeUpdateWebStatus(const core::Json& document) {
  if (auto ok = core::requireObject(document, "web status"); !ok) return std::unexpected(ok.error());
  UpdateWebStatus status;
  if (auto ok = core::readMember(document, "routerRunning", status.routerRunning); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = core::readMember(document, "configurationApplied", status.configurationApplied); !ok) {
    return std::unexpected(ok.error());
  }
  auto sites = document.find("sites");
  // A missing or null list means no sites and is accepted; a list of any other type is an error.
  if (sites == document.end() || sites->is_null()) return status;
  if (!sites->is_array()) return std::unexpected(core::memberTypeError("sites", "a list", *sites));
  for (const auto& entry : *sites) {
    if (auto ok = core::requireObject(entry, "web status site"); !ok) return std::unexpected(ok.error());
    auto site = entry.find("site");
    if (site == entry.end()) return core::fail("web status site without its site");
    auto decoded = web::siteFromJson(*site);
    if (!decoded) return std::unexpected(decoded.error());
    // Declared inside the loop so that one site's value can't carry over to the next.
    bool running = false;
    if (auto ok = core::readMember(entry, "workerRunning", running); !ok) return std::unexpected(ok.error());
    status.sites.emplace_back(std::move(*decoded), running);
  }
  return status;
}

// Loads packages through the snapshot's own map, so a package shared by a registration, a site and
// a helper is verified from disk once and ends up in the snapshot as a side effect. It holds
// references to the client, the root and the snapshot and must not outlive them.
class SnapshotPackages {
 public:
  SnapshotPackages(const catalog::Client& client, const std::string& root, UpdateSnapshot& snapshot)
      : client_(client), root_(root), snapshot_(snapshot) {}
  Result<const catalog::Package*> load(const std::string& id) {
    if (auto it = snapshot_.packages.find(id); it != snapshot_.packages.end()) return &it->second;
    auto loaded = catalog::loadInstalled(client_, root_, id);
    if (!loaded) return std::unexpected(loaded.error());
    // The returned pointer stays valid across later loads because std::map does not move its
    // elements on insertion. A container that relocates its elements would break callers that keep
    // it.
    return &snapshot_.packages.emplace(id, std::move(loaded->package)).first->second;
  }

 private:
  const catalog::Client& client_;
  const std::string& root_;
  UpdateSnapshot& snapshot_;
};

// Has no failure result of its own: whatever the daemon refuses or can't answer goes into
// status.error. A stopped daemon therefore makes services wait with a reason instead of stopping
// the whole snapshot.
UpdateServiceStatus serviceReadiness(const core::Context& ctx, const std::string& root,
                                     const workspace::Service& service) {
  UpdateServiceStatus status;
  auto info = updateRequest(ctx, root, "services.info", {{"service", service.id}});
  if (!info) {
    status.error = info.error().message;
    return status;
  }
  std::string state;
  bool recovery = false;
  // Read results are ignored here and below. A reply of another shape leaves the defaults, and for
  // the second request that means no pinned support and no candidate, which the planner treats as
  // not ready.
  if (info->is_object()) {
    (void)core::readMember(*info, "status", state);
    (void)core::readMember(*info, "recoveryRequired", recovery);
  }
  // Recovery takes precedence: the update check is not even asked, and state is left unset.
  if (recovery) {
    status.error = "Finish service recover before updating this service.";
    return status;
  }
  // Set before the second request, so a service whose update check fails still reports its status
  // beside the error.
  status.state = state;
  auto check = updateRequest(ctx, root, "services.update-check", {{"service", service.id}});
  if (!check) {
    status.error = check.error().message;
    return status;
  }
  if (check->is_object()) {
    (void)core::readMember(*check, "supportsPinnedUpdate", status.pinned);
    (void)core::readMember(*check, "packageID", status.candidate);
  }
  return status;
}

// A user-owned regular file of one link that neither group nor others may
// write: anything else may have been planted for another account's benefit.
// Its size is judged by reading, so that a long pin is named as such.
bool safePinFile(const struct stat& st) {
  // The mask 022 covers write permission for group and others: mode 0644 passes, while 0664 leaves
  // 020 and is refused.
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

// Compares the plain members first and the packages last, since each package is turned into JSON
// text for its comparison.
bool sameUpdateSnapshot(const UpdateSnapshot& a, const UpdateSnapshot& b) {
  if (!(a.state == b.state && a.web == b.web && a.webRunning == b.webRunning && a.webApplied == b.webApplied &&
        a.workerRunning == b.workerRunning && a.services == b.services && a.pins == b.pins &&
        a.helpers == b.helpers)) {
    return false;
  }
  // Presence has to match before the contents are compared; the next line dereferences both sides
  // after testing only a.
  if (a.composer.has_value() != b.composer.has_value()) return false;
  if (a.composer && !sameComposerRelease(*a.composer, *b.composer)) return false;
  if (a.packages.size() != b.packages.size()) return false;
  // One loop condition is enough for both iterators: the sizes are equal, and std::map keeps keys
  // sorted, so equal maps list the same ids in the same positions.
  for (auto ia = a.packages.begin(), ib = b.packages.begin(); ia != a.packages.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !sameUpdatePackage(ia->second, ib->second) || !sameEnvelope(ia->second, ib->second)) {
      return false;
    }
  }
  return true;
}

// Compares the serialised form, so a field counts only if catalog::toJson writes it. A new package
// field must be added there before a difference in it is noticed.
bool sameUpdatePackage(const catalog::Package& a, const catalog::Package& b) {
  return core::dumpCompact(catalog::toJson(a)) == core::dumpCompact(catalog::toJson(b));
}

Result<core::Json> updateRequest(const core::Context& ctx, const std::string& dataRoot, const std::string& command,
                                 const std::map<std::string, std::string>& arguments) {
  auto reply = control::sendContext(ctx, dataRoot, workspace::id(), command, control::Arguments(arguments));
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok) return core::fail(reply->message);
  // Success without data becomes a JSON null, which is why serviceReadiness tests is_object before
  // reading members.
  if (!reply->data) return core::Json();
  return *reply->data;
}

// For a PHP site rooted at /srv/shop this tries /srv/shop/.php-version, then /srv/.php-version,
// then /.php-version. The first file that exists decides: if it is unsafe, oversized or invalid,
// the search ends with an error and does not fall back to a parent's pin.
Result<std::string> projectUpdatePin(const web::Site& site) {
  const std::string name = "." + site.kind + "-version";
  std::string dir = core::cleanPath(site.root);
  while (true) {
    // The root is handled apart so that the path doesn't begin with two slashes.
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    // O_NOFOLLOW makes a pin that is itself a symbolic link fail to open. O_NONBLOCK keeps the
    // open from hanging on a FIFO, which the file check below then refuses.
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
      int err = errno;
      // Only a missing file sends the search upwards. A pin that exists but can't be opened must
      // stop it, or a more distant pin would silently take its place.
      if (err != ENOENT) return std::unexpected(core::pathError("open", path, err));
      if (dir == "/") return std::string();
      dir = core::dirName(dir);
      continue;
    }
    // The checks use the open descriptor and not the path, so they describe the very file that is
    // read next.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(core::pathError("stat", path, errno));
    if (!safePinFile(st)) return core::fail("unsafe project runtime pin; leave it unchanged and inspect its ownership");
    std::string content(kPinLimit + 1, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until end of file or a
    // full buffer. A full buffer means the limit was passed.
    while (got < content.size()) {
      ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(core::pathError("read", path, errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > kPinLimit) return core::fail("oversized project runtime pin");
    content.resize(got);
    std::string pin = core::trimSpace(content);
    std::string_view bare = pin;
    // The leading v is dropped for validation only. "v8.3" is returned as written, so the check
    // before applying compares the same text the plan recorded.
    if (!bare.empty() && bare.front() == 'v') bare.remove_prefix(1);
    // Accepts one to three numeric parts, such as 8, 8.3 or 8.3.6, but not 8.3.6.1. The second
    // pattern applies to PHP alone and needs all three parts before the suffix: 8.5.0RC3 passes,
    // 8.5RC3 does not.
    static const std::regex numeric(R"(^[0-9]+(?:\.[0-9]+){0,2}$)");
    static const std::regex phpPreview(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:alpha|beta|RC)[0-9]+$)");
    bool valid = std::regex_match(bare.begin(), bare.end(), numeric) ||
                 (site.kind == "php" && std::regex_match(bare.begin(), bare.end(), phpPreview));
    // An empty or blank file matches neither pattern and ends here, so it is an error and not the
    // same as having no pin.
    if (!valid) return core::fail("invalid project runtime pin");
    return pin;
  }
}

// Device, inode and digest all come from one open descriptor and so describe a single file. The
// digest shows content rewritten in place, the inode a file swapped for another, even one with
// equal content.
Result<UpdateExecutable> updateExecutableIdentity(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(core::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(core::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > kExecutableLimit) {
    return core::fail("VQX executable is not a bounded regular file");
  }
  catalog::Sha256 hash;
  std::string buffer(1 << 16, '\0');
  std::int64_t total = 0;
  while (total <= kExecutableLimit) {
    // Limits the total to one byte past the limit, so the loop ends even if the file grows after
    // the size check. With exactly the limit read, the next request asks for a single byte.
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), kExecutableLimit + 1 - total));
    ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::pathError("read", path, errno));
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    total += n;
  }
  return UpdateExecutable{st.st_dev, st.st_ino, hash.hex()};
}

// Most failures end the snapshot, so a plan is not built on partial knowledge. The exceptions are
// service readiness, which is recorded per service, and a web state or Composer that does not
// exist.
Result<UpdateSnapshot> snapshotUpdates(const core::Context& ctx, const std::string& dataRoot,
                                       const catalog::Client& client) {
  UpdateSnapshot snapshot;
  auto state = workspace::load(dataRoot);
  if (!state) return std::unexpected(state.error());
  snapshot.state = std::move(*state);
  SnapshotPackages packages(client, dataRoot, snapshot);

  // The returned pointer is not needed; the call is made for the entry it leaves in
  // snapshot.packages.
  for (const auto& runtime : snapshot.state.runtimes) {
    if (auto loaded = packages.load(runtime.id); !loaded) return std::unexpected(loaded.error());
  }
  for (const auto& service : snapshot.state.services) {
    if (auto loaded = packages.load(service.packageID); !loaded) return std::unexpected(loaded.error());
    snapshot.services[service.id] = serviceReadiness(ctx, dataRoot, service);
  }

  auto pointed = web::stateFor(dataRoot);
  // ENOENT means that web serving was not set up. The web member then stays absent, and router,
  // sites, tasks and shares are all passed over.
  if (!pointed && !pointed.error().is(ENOENT)) return std::unexpected(pointed.error());
  if (pointed) {
    snapshot.web = std::move(*pointed);
    const web::State& webState = *snapshot.web;
    if (auto loaded = packages.load(webState.caddyPackageID); !loaded) return std::unexpected(loaded.error());
    auto manager = web::newManager(dataRoot);
    if (!manager) return std::unexpected(manager.error());
    auto document = manager->statusDocument(ctx);
    if (!document) return std::unexpected(document.error());
    auto status = decodeUpdateWebStatus(*document);
    if (!status) return std::unexpected(status.error());
    snapshot.webRunning = status->routerRunning;
    snapshot.webApplied = status->configurationApplied;
    // Worker state comes from the live status, while the loop below walks the stored web state.
    // The site id links the two.
    for (const auto& [site, running] : status->sites) snapshot.workerRunning[site.id] = running;

    for (const auto& site : webState.sites) {
      // A site without a package has no runtime to follow, so no pin is looked up for it. Its
      // tasks are still queried below.
      if (!site.packageID.empty()) {
        if (auto loaded = packages.load(site.packageID); !loaded) return std::unexpected(loaded.error());
        auto pin = projectUpdatePin(site);
        if (!pin) return std::unexpected(pin.error());
        snapshot.pins[site.id] = std::move(*pin);
      }
      auto rows = tasks::Tasks{web::Account(*manager)}.projectTasks(ctx, site.domain);
      if (!rows) return std::unexpected(rows.error());
      for (const auto& row : *rows) {
        auto active = row.status.find("ActiveState");
        // Only the exact state "active" counts as running; a task that is failed, still starting
        // or without this property gets no helper entry.
        if (active == row.status.end() || active->second != "active") continue;
        auto loaded = packages.load(row.task.packageID);
        if (!loaded) return std::unexpected(loaded.error());
        // The key is built from the package's kind and line, for example "php/8.3", so helpers are
        // grouped under the runtime line whose update concerns them.
        snapshot.helpers[(*loaded)->kind + "/" + (*loaded)->compatibilityLine].push_back(
            {"task " + site.domain + " " + row.task.kind, row.task.packageID});
      }
    }
    auto shares = sharing::Shares{web::Account(*manager)}.shares(ctx);
    if (!shares) return std::unexpected(shares.error());
    for (const auto& share : *shares) {
      // A share that isn't running holds no old binary open, so it needs no notice and its package
      // is not loaded.
      if (!share.running) continue;
      auto loaded = packages.load(share.share.packageID);
      if (!loaded) return std::unexpected(loaded.error());
      snapshot.helpers[(*loaded)->kind + "/" + (*loaded)->compatibilityLine].push_back(
          {"share " + share.share.domain, share.share.packageID});
    }
  }

  // Composer is looked up whether or not there is a web state.
  auto installed = devtools::newComposer(dataRoot).installed();
  if (installed) {
    snapshot.composer = installed->release;
  } else if (!installed.error().is(ENOENT)) {
    return std::unexpected(installed.error());
  }
  return snapshot;
}

// --- Runtime apply ---

Status replaceUpdateRuntime(const std::string& dataRoot, const workspace::Runtime& before,
                            const workspace::Runtime& after) {
  // Works on a state read afresh, not on the one from the plan. Searching by kind and line and
  // only then comparing the whole registration tells a removed runtime from one that changed.
  // Nothing is saved unless the registration still equals before.
  auto state = workspace::load(dataRoot);
  if (!state) return std::unexpected(state.error());
  workspace::Runtime* found = nullptr;
  for (auto& r : state->runtimes) {
    if (r.kind == before.kind && r.compatibilityLine == before.compatibilityLine) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) return core::fail("installed runtime was removed after confirmation");
  if (!(*found == before)) return core::fail("runtime registration changed after confirmation");
  *found = after;
  // The default follows only if it named the replaced package. With 8.3.5 becoming 8.3.6, a
  // default of php-8.3.5 moves along, while a default on php-8.4.1 stays.
  if (auto d = state->defaults.find(before.kind); d != state->defaults.end() && d->second == before.id) {
    d->second = after.id;
  }
  return workspace::save(dataRoot, *state);
}

// Edits only the state passed in and saves nothing itself. An error can come after earlier sites
// in the list were already edited, so the caller must discard the state when this fails.
Status changeUpdateSites(const web::Manager& manager, web::State& state, const UpdateItem& item) {
  for (const auto& before : item.siteBefore) {
    // The pin is read from disk again, because a project may have been pinned between the plan and
    // this step. Any difference in text counts, even from "8.3" to "v8.3".
    auto pin = projectUpdatePin(before);
    if (!pin) return std::unexpected(pin.error());
    std::string planned;
    if (auto p = item.pinBefore.find(before.id); p != item.pinBefore.end()) planned = p->second;
    if (*pin != planned) return core::fail("project version pin changed after confirmation; it was left untouched");
    web::Site* site = nullptr;
    for (auto& s : state.sites) {
      if (s.id == before.id) {
        site = &s;
        break;
      }
    }
    if (site == nullptr) return core::fail("site was removed after confirmation");
    // Any changed field refuses the update, not just the runtime ones, since the user confirmed
    // the site as it then was.
    if (!(*site == before)) return core::fail("site changed after confirmation; check updates again");
    // These three fields must come from the same package; updateIdentity refuses a deployed site
    // whose version or line disagrees with its package.
    site->packageID = item.package.id;
    site->runtimeVersion = item.package.version;
    site->runtimeLine = item.package.compatibilityLine;
    if (auto ok = manager.prepareRuntime(*site); !ok) return ok;
  }
  // routerBefore is filled only for an item that moves the router, so other items leave the Caddy
  // package alone.
  if (!item.routerBefore.empty()) {
    if (state.caddyPackageID != item.routerBefore) return core::fail("router changed after confirmation");
    state.caddyPackageID = item.package.id;
  }
  return core::ok();
}

// Expects the package to be installed already and loads it again from disk, so that what is
// switched to is the confirmed description and not merely the same id.
Status applyRuntimeUpdate(const core::Context& ctx, const std::string& dataRoot, const catalog::Client& client,
                          const UpdateItem& item) {
  auto loaded = catalog::loadInstalled(client, dataRoot, item.package.id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!sameUpdatePackage(loaded->package, item.package)) {
    return core::fail("installed update package differs from the confirmed signed descriptor");
  }
  const catalog::Package& p = loaded->package;
  const workspace::Runtime after{p.id, p.kind, p.version, p.compatibilityLine};
  // False for a router without a registration, and also when the registration is already at the
  // target, as when a site on 8.3.5 catches up with a registered 8.3.6.
  const bool registrationChanges = item.runtime && !(*item.runtime == after);
  // Takes the workspace lock for each swap, as replaceUpdateRuntime requires. The same function
  // serves the way back with its arguments exchanged.
  auto swap = [&dataRoot](const workspace::Runtime& from, const workspace::Runtime& to) {
    return workspace::withLock(dataRoot, [&]() -> Status { return replaceUpdateRuntime(dataRoot, from, to); });
  };

  if (!item.siteBefore.empty() || !item.routerBefore.empty()) {
    auto manager = web::newManager(dataRoot);
    if (!manager) return std::unexpected(manager.error());
    auto document = manager->statusDocument(ctx);
    if (!document) return std::unexpected(document.error());
    auto status = decodeUpdateWebStatus(*document);
    if (!status) return std::unexpected(status.error());
    // The plan was made with the router running and its configuration applied; both are read again
    // because time passed while the user confirmed.
    if (!status->routerRunning || !status->configurationApplied) {
      return core::fail("web routing changed or stopped after confirmation; it was left untouched");
    }
    for (const auto& before : item.siteBefore) {
      // A disabled site has no worker to keep running, so a stopped one is no reason to refuse.
      if (!before.enabled) continue;
      // A planned site absent from the status is not refused here; changeUpdateSites looks it up
      // in the state and reports it as removed.
      for (const auto& [site, running] : status->sites) {
        if (site.id == before.id && !running) {
          return core::fail("site worker stopped after confirmation; it was left untouched");
        }
      }
    }
    // Moves the registration as part of the web apply, so that both change together. undo is set
    // only after the swap succeeded, so a refused swap leaves nothing to take back.
    web::Preparation preparation = [&](web::Undo& undo) -> Status {
      if (!registrationChanges) return core::ok();
      if (auto ok = swap(*item.runtime, after); !ok) return ok;
      // Captures copies because it runs after this function object has returned. It goes through
      // the same comparison as the forward swap, so it refuses to overwrite a registration that
      // has changed again since.
      undo = [swap, before = *item.runtime, after]() -> Status { return swap(after, before); };
      return core::ok();
    };
    const web::Manager& m = *manager;
    auto applied = m.applyWithPreparation(
        ctx, [&](web::State& next) { return changeUpdateSites(m, next, item); }, std::nullopt, preparation);
    if (!applied.status) return applied.status;
    // The restart waits for a successful apply, since only then does the web state name the new
    // Caddy package.
    if (!item.routerBefore.empty()) return m.restartRouter(ctx);
    return core::ok();
  }
  // No site or router is involved, so the registration is swapped without the web manager.
  if (registrationChanges) return swap(*item.runtime, after);
  return core::ok();
}

// --- The real operations ---

UpdateOperations realUpdateOperations(const std::string& dataRoot) {
  // Held by shared pointer in each operation, so copies of the returned operations see the same
  // record, which lives as long as any of them.
  struct Shared {
    catalog::Client catalog = catalog::defaultClient();
    updater::Client cli = updater::newClient();
    devtools::Composer composer;
    std::string executable;
    // Empty until checkCLI has run; applyCLI refuses to replace the executable without it.
    std::optional<UpdateExecutable> identity;
    // Empty until checkComposer has run; applyComposer refuses in that case too.
    std::optional<devtools::ComposerRelease> composerInstalled;
  };
  auto shared = std::make_shared<Shared>();
  shared->composer = devtools::newComposer(dataRoot);

  UpdateOperations ops;
  // dataRoot is captured by value here and in the later operations, because they outlive the
  // reference this function was given.
  ops.snapshot = [shared, dataRoot](const core::Context& ctx) {
    return snapshotUpdates(ctx, dataRoot, shared->catalog);
  };
  ops.catalog = [shared](const core::Context& ctx, bool preview) { return shared->catalog.fetch(ctx, preview); };
  ops.checkCLI = [shared](const core::Context& ctx) -> Result<updater::Release> {
    auto path = core::executablePath();
    if (!path) return std::unexpected(path.error());
    auto identity = updateExecutableIdentity(*path);
    if (!identity) return std::unexpected(identity.error());
    // Path and identity are stored before the release check, so an executable replaced while that
    // check runs is already noticed by applyCLI.
    shared->executable = *path;
    shared->identity = *identity;
    return shared->cli.check(ctx, std::string(kUpdateRunningVersion));
  };
  ops.checkComposer = [shared](const core::Context& ctx) -> Result<devtools::ComposerRelease> {
    // Requires an installed Composer: absence is an error here, whereas the snapshot merely
    // records it.
    auto installed = shared->composer.installed();
    if (!installed) return std::unexpected(installed.error());
    shared->composerInstalled = installed->release;
    return shared->composer.latest(ctx);
  };
  ops.install = [shared, dataRoot](const core::Context& ctx, const catalog::Package& package) -> Status {
    // Progress goes to stderr, which keeps it out of whatever the command prints on standard
    // output, and is flushed so that it shows before a long download.
    fmt::print(stderr, "Downloading and verifying {} {}\n", package.kind, package.version);
    std::fflush(stderr);
    auto installed = catalog::install(shared->catalog, ctx, dataRoot, package);
    if (!installed) return std::unexpected(installed.error());
    return core::ok();
  };
  ops.apply = [shared, dataRoot](const core::Context& ctx, const UpdateItem& item) -> Status {
    // Services are updated by the daemon; any other item given to this operation is treated as a
    // runtime.
    if (item.component == "service") {
      if (!item.service) return core::fail("service item without its planned registration");
      // The expected arguments carry the state the plan was made from: the target package id, the
      // complete registration as compact JSON and the status at that time.
      auto sent = updateRequest(ctx, dataRoot, "services.update",
                                {{"service", item.service->id},
                                 {"version", item.package.version},
                                 {"expected-package", item.package.id},
                                 {"expected-registration", core::dumpCompact(workspace::toJson(*item.service))},
                                 {"expected-status", item.serviceStatus}});
      if (!sent) return std::unexpected(sent.error());
      return core::ok();
    }
    return applyRuntimeUpdate(ctx, dataRoot, shared->catalog, item);
  };
  ops.applyComposer = [shared](const core::Context& ctx, const devtools::ComposerRelease& release) -> Status {
    auto installed = shared->composer.installed();
    if (!installed) return std::unexpected(installed.error());
    // Refuses if anything in the installed release differs from what checkComposer saw, so a
    // Composer replaced in the meantime is not overwritten.
    if (!shared->composerInstalled || !sameComposerRelease(installed->release, *shared->composerInstalled)) {
      return core::fail("Composer changed after confirmation; check updates again");
    }
    auto done = shared->composer.installRelease(ctx, release);
    if (!done) return std::unexpected(done.error());
    return core::ok();
  };
  ops.applyCLI = [shared](const core::Context& ctx, const updater::Release& release) -> Status {
    // Hashes the same path again and requires device, inode and digest all to match. A file
    // replaced by an identical copy is refused as well, because its inode differs.
    auto identity = updateExecutableIdentity(shared->executable);
    if (!identity) return std::unexpected(identity.error());
    if (!shared->identity || identity->device != shared->identity->device ||
        identity->inode != shared->identity->inode || identity->sha256 != shared->identity->sha256) {
      return core::fail("VQX executable changed after confirmation; check updates again");
    }
    auto done = shared->cli.installRelease(ctx, std::string(kUpdateRunningVersion), shared->executable, release);
    if (!done) return std::unexpected(done.error());
    return core::ok();
  };
  return ops;
}

}  // namespace vqx::updates
