/*
 * Gathers the installed state that an update is planned from, and carries the planned changes out.
 * snapshotUpdates reads the workspace, services, web state and Composer into one updateSnapshot,
 * and sameUpdateSnapshot tells whether two of them agree. realUpdateOperations binds this work
 * into callbacks over one shared record, in which CheckCLI and CheckComposer note what is
 * installed for ApplyCLI and ApplyComposer to compare later. Runtime updates work alike: they read
 * the current state again, compare it with what was planned, and fail instead of overwriting
 * something that has changed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/vqx/updates.h"
#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/sha256.h"
#include "internal/control/protocol.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"

namespace vqx::cli {

namespace {

// Counted in bytes before whitespace is trimmed: a pin file of 128 bytes is accepted, one of 129
// is refused.
constexpr std::size_t kPinLimit = 128;
// Equals 100 * 1024 * 1024 bytes; a file of exactly this size still passes.
constexpr std::int64_t kExecutableLimit = 104'857'600;

// Includes authenticated(), so two records with the same version and hash still differ if just one
// of them is authenticated.
bool sameComposerRelease(const devtools::ComposerRelease& a, const devtools::ComposerRelease& b) {
  return a.Version == b.Version && a.Path == b.Path && a.SHA256 == b.SHA256 && a.InstalledAt == b.InstalledAt &&
         a.authenticated() == b.authenticated();
}

bool sameEnvelope(const catalog::Package& a, const catalog::Package& b) {
  // Two missing envelopes count as equal and a single missing one as a difference; the dereference
  // below needs both to be present.
  if (!a.envelope || !b.envelope) return !a.envelope && !b.envelope;
  return *a.envelope == *b.envelope;
}

// The web status as the snapshot and the runtime apply read it.
struct UpdateWebStatus {
  bool routerRunning = false;
  bool configurationApplied = false;
  std::vector<std::pair<web::Site, bool>> sites;  // site, worker runs
};

// Turns the manager's status document into UpdateWebStatus and stops at the first malformed part,
// so a caller never works from half a status.
Result<UpdateWebStatus> decodeUpdateWebStatus(const core::Json& document) {
  if (auto ok = core::requireObject(document, "web status"); !ok) return std::unexpected(ok.error());
  UpdateWebStatus status;
  if (auto ok = core::readMember(document, "routerRunning", status.routerRunning); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = core::readMember(document, "configurationApplied", status.configurationApplied); !ok) {
    return std::unexpected(ok.error());
  }
  // A missing or null list means that there are no sites, while another type, such as an object,
  // is an error.
  auto sites = document.find("sites");
  if (sites == document.end() || sites->is_null()) return status;
  if (!sites->is_array()) return std::unexpected(core::memberTypeError("sites", "a list", *sites));
  for (const auto& entry : *sites) {
    if (auto ok = core::requireObject(entry, "web status site"); !ok) return std::unexpected(ok.error());
    auto site = entry.find("site");
    if (site == entry.end()) return core::fail("web status site without its site");
    auto decoded = web::siteFromJson(*site);
    if (!decoded) return std::unexpected(decoded.error());
    bool running = false;
    if (auto ok = core::readMember(entry, "workerRunning", running); !ok) return std::unexpected(ok.error());
    status.sites.emplace_back(std::move(*decoded), running);
  }
  return status;
}

// Loads installed packages by id into the snapshot's own Packages map, which doubles as the cache:
// a package shared by a runtime and three sites is read from disk once. It holds references, so
// the client, the root string and the snapshot must outlive it.
class SnapshotPackages {
 public:
  SnapshotPackages(const catalog::Client& client, const std::string& root, updateSnapshot& snapshot)
      : client_(client), root_(root), snapshot_(snapshot) {}
  // The returned pointer refers to the entry inside the snapshot and is owned by it; callers must
  // not free it.
  Result<const catalog::Package*> load(const std::string& id) {
    if (auto it = snapshot_.Packages.find(id); it != snapshot_.Packages.end()) return &it->second;
    auto loaded = catalog::loadInstalled(client_, root_, id);
    if (!loaded) return std::unexpected(loaded.error());
    // The lookup above has shown that the id is absent, so emplace inserts and its iterator points
    // to the new entry.
    return &snapshot_.Packages.emplace(id, std::move(loaded->package)).first->second;
  }

 private:
  const catalog::Client& client_;
  const std::string& root_;
  updateSnapshot& snapshot_;
};

// Asks the daemon about one service in two requests, first its state and then whether it can be
// updated. Failures are stored in Error and not returned, so one service that doesn't answer
// leaves the rest of the snapshot intact.
updateServiceStatus serviceReadiness(const core::Context& ctx, const std::string& root,
                                     const workspace::Service& service) {
  updateServiceStatus status;
  auto info = updateRequest(ctx, root, "services.info", {{"service", service.id}});
  if (!info) {
    status.Error = info.error().message;
    return status;
  }
  // These defaults stand if the reply is not an object, which leaves the state empty and recovery
  // off.
  std::string state;
  bool recovery = false;
  if (info->is_object()) {
    (void)core::readMember(*info, "status", state);
    (void)core::readMember(*info, "recoveryRequired", recovery);
  }
  // Must come before the update check: a service awaiting recovery gets an Error, and its State
  // and Candidate stay as they were constructed.
  if (recovery) {
    status.Error = "Finish service recover before updating this service.";
    return status;
  }
  status.State = state;
  auto check = updateRequest(ctx, root, "services.update-check", {{"service", service.id}});
  if (!check) {
    status.Error = check.error().message;
    return status;
  }
  if (check->is_object()) {
    (void)core::readMember(*check, "supportsPinnedUpdate", status.Pinned);
    (void)core::readMember(*check, "packageID", status.Candidate);
  }
  return status;
}

// A user-owned regular file of one link that neither group nor others may
// write: anything else may have been planted for another account's benefit.
// Its size is judged by reading, so that a long pin is named as such.
bool safePinFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

// Running flags, pins and helpers take part as well as versions, so a worker that stops between
// two snapshots makes them unequal even though nothing was installed.
bool sameUpdateSnapshot(const updateSnapshot& a, const updateSnapshot& b) {
  if (!(a.State == b.State && a.Web == b.Web && a.WebRunning == b.WebRunning && a.WebApplied == b.WebApplied &&
        a.WorkerRunning == b.WorkerRunning && a.Services == b.Services && a.Pins == b.Pins &&
        a.Helpers == b.Helpers)) {
    return false;
  }
  if (a.Composer.has_value() != b.Composer.has_value()) return false;
  if (a.Composer && !sameComposerRelease(*a.Composer, *b.Composer)) return false;
  // With equal sizes, the loop below can advance both iterators together and test the end of just
  // one.
  if (a.Packages.size() != b.Packages.size()) return false;
  for (auto ia = a.Packages.begin(), ib = b.Packages.begin(); ia != a.Packages.end(); ++ia, ++ib) {
    // The keys are compared too, since the pairs are matched by position. The envelope has its own
    // check beside the JSON comparison of the descriptor.
    if (ia->first != ib->first || !sameUpdatePackage(ia->second, ib->second) || !sameEnvelope(ia->second, ib->second)) {
      return false;
    }
  }
  return true;
}

// Compares the serialized descriptors, so two packages are equal exactly when catalog::toJson
// gives the same compact text for both.
bool sameUpdatePackage(const catalog::Package& a, const catalog::Package& b) {
  return core::dumpCompact(catalog::toJson(a)) == core::dumpCompact(catalog::toJson(b));
}

// Folds two kinds of failure into one error: the request could not be sent or answered, or the
// reply came back with ok unset, in which case its message becomes the error.
Result<core::Json> updateRequest(const core::Context& ctx, const std::string& dataRoot, const std::string& command,
                                 const std::map<std::string, std::string>& arguments) {
  auto reply = control::sendContext(ctx, dataRoot, workspace::id(), command, control::Arguments(arguments));
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok) return core::fail(reply->message);
  // A successful reply without data becomes a JSON null, which is why serviceReadiness tests
  // is_object() before it reads members.
  if (!reply->data) return core::Json();
  return *reply->data;
}

// Looks for the version file from the site's root upwards and takes the nearest one. For Kind
// "php" and Root "/srv/app" it tries /srv/app/.php-version, /srv/.php-version and /.php-version in
// turn. An empty result means that no file was found; an empty file is an invalid pin instead. A
// bad file ends the search with an error and is not passed over for one further up.
Result<std::string> projectUpdatePin(const web::Site& site) {
  const std::string name = "." + site.Kind + "-version";
  std::string dir = core::cleanPath(site.Root);
  while (true) {
    // The root is handled apart because joining it the usual way would give "//" before the name.
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    // O_NOFOLLOW makes the open fail if the pin itself is a symbolic link. O_NONBLOCK keeps a FIFO
    // of that name from blocking the open until a writer appears; the file type is checked
    // afterwards.
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
      // errno is saved at once, before another call can overwrite it. ENOENT alone moves the
      // search up; a permission error, for example, must not be mistaken for a missing pin.
      int err = errno;
      if (err != ENOENT) return std::unexpected(core::pathError("open", path, err));
      if (dir == "/") return std::string();
      dir = core::dirName(dir);
      continue;
    }
    struct stat st {};
    // Checks the open descriptor and not the path, so the file judged here is the same one that is
    // read below.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(core::pathError("stat", path, errno));
    if (!safePinFile(st)) return core::fail("unsafe project runtime pin; leave it unchanged and inspect its ownership");
    // One byte more than the limit: filling the 129th byte proves that the file is too long
    // without reading the rest.
    std::string content(kPinLimit + 1, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until end of file or a
    // full buffer.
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
    // A single leading "v" is ignored for the check but kept in the result: "v20.11" is matched as
    // "20.11" and returned as "v20.11".
    if (!bare.empty() && bare.front() == 'v') bare.remove_prefix(1);
    static const std::regex numeric(R"(^[0-9]+(?:\.[0-9]+){0,2}$)");
    // Accepts previews such as "8.5.0RC1", and only for PHP sites. All three numbers and a digit
    // after the tag are required, so "8.5RC1" fails.
    static const std::regex phpPreview(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:alpha|beta|RC)[0-9]+$)");
    bool valid = std::regex_match(bare.begin(), bare.end(), numeric) ||
                 (site.Kind == "php" && std::regex_match(bare.begin(), bare.end(), phpPreview));
    if (!valid) return core::fail("invalid project runtime pin");
    return pin;
  }
}

// Identifies a binary by device, inode and content hash. The hash catches a file rewritten in
// place under the same inode; the inode catches a file replaced by another with equal content.
Result<updateExecutable> updateExecutableIdentity(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(core::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(core::pathError("stat", path, errno));
  // Judged before reading, so an oversized file is refused without hashing it.
  if (!S_ISREG(st.st_mode) || st.st_size > kExecutableLimit) {
    return core::fail("VQX executable is not a bounded regular file");
  }
  catalog::Sha256 hash;
  std::string buffer(1 << 16, '\0');
  std::int64_t total = 0;
  while (total <= kExecutableLimit) {
    // Asks for 64 KiB at a time, cut down near the limit. After 1600 full reads the total equals
    // the limit, and the next request is for a single byte.
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), kExecutableLimit + 1 - total));
    ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::pathError("read", path, errno));
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    total += n;
  }
  return updateExecutable{st.st_dev, st.st_ino, hash.hex()};
}

// Collects everything in one pass and returns an error if a required part can't be read. Missing
// web state and a missing Composer are normal and leave their fields unset.
Result<updateSnapshot> snapshotUpdates(const core::Context& ctx, const std::string& dataRoot,
                                       const catalog::Client& client) {
  updateSnapshot snapshot;
  auto state = workspace::load(dataRoot);
  if (!state) return std::unexpected(state.error());
  snapshot.State = std::move(*state);
  // Refers to the local snapshot, so packages loaded through it in the steps below land in the
  // result.
  SnapshotPackages packages(client, dataRoot, snapshot);

  for (const auto& runtime : snapshot.State.runtimes) {
    if (auto loaded = packages.load(runtime.id); !loaded) return std::unexpected(loaded.error());
  }
  for (const auto& service : snapshot.State.services) {
    if (auto loaded = packages.load(service.packageID); !loaded) return std::unexpected(loaded.error());
    // Recorded per service id; a service that can't be queried still gets an entry, with its Error
    // set.
    snapshot.Services[service.id] = serviceReadiness(ctx, dataRoot, service);
  }

  auto pointed = web::stateFor(dataRoot);
  // ENOENT means that there is no web state yet, so the web part is skipped. Other errors must
  // stop the snapshot, or an unreadable state would look like an absent one.
  if (!pointed && !pointed.error().is(ENOENT)) return std::unexpected(pointed.error());
  if (pointed) {
    // State that was found can still be invalid, and that is a failure, unlike absence.
    if (!pointed->valid) return std::unexpected(pointed->valid.error());
    snapshot.Web = pointed->state;
    const web::State& webState = *snapshot.Web;
    if (auto loaded = packages.load(webState.CaddyPackageID); !loaded) return std::unexpected(loaded.error());
    auto manager = web::newManager(dataRoot);
    if (!manager) return std::unexpected(manager.error());
    auto document = manager->StatusDocument(ctx);
    if (!document) return std::unexpected(document.error());
    auto status = decodeUpdateWebStatus(*document);
    if (!status) return std::unexpected(status.error());
    snapshot.WebRunning = status->routerRunning;
    snapshot.WebApplied = status->configurationApplied;
    for (const auto& [site, running] : status->sites) snapshot.WorkerRunning[site.ID] = running;

    for (const auto& site : webState.Sites) {
      // Sites without a package have no runtime to update, so neither package nor pin is recorded;
      // their tasks are still examined below.
      if (!site.PackageID.empty()) {
        if (auto loaded = packages.load(site.PackageID); !loaded) return std::unexpected(loaded.error());
        auto pin = projectUpdatePin(site);
        if (!pin) return std::unexpected(pin.error());
        snapshot.Pins[site.ID] = std::move(*pin);
      }
      auto rows = manager->ProjectTasks(ctx, site.Domain);
      if (!rows) return std::unexpected(rows.error());
      for (const auto& row : *rows) {
        // Only a task whose ActiveState is "active" counts as a helper; a missing entry is treated
        // as not active.
        auto active = row.status.find("ActiveState");
        if (active == row.status.end() || active->second != "active") continue;
        auto loaded = packages.load(row.task.PackageID);
        if (!loaded) return std::unexpected(loaded.error());
        // Grouped by kind and compatibility line, so a running task on a PHP 8.4 package is filed
        // under "php/8.4". Its own package id is kept, since it may differ from the one the site
        // uses.
        snapshot.Helpers[(*loaded)->Kind + "/" + (*loaded)->CompatibilityLine].push_back(
            {"task " + site.Domain + " " + row.task.Kind, row.task.PackageID});
      }
    }
    auto shares = manager->Shares(ctx);
    if (!shares) return std::unexpected(shares.error());
    // Running shares join the same groups as tasks, told apart by the prefix of their label.
    for (const auto& share : *shares) {
      if (!share.Running) continue;
      auto loaded = packages.load(share.share.PackageID);
      if (!loaded) return std::unexpected(loaded.error());
      snapshot.Helpers[(*loaded)->Kind + "/" + (*loaded)->CompatibilityLine].push_back(
          {"share " + share.share.Domain, share.share.PackageID});
    }
  }

  // Composer is optional: ENOENT leaves the field empty, and sameUpdateSnapshot treats a later
  // appearance as a change.
  auto installed = devtools::newComposer(dataRoot).Installed();
  if (installed) {
    snapshot.Composer = installed->release;
  } else if (!installed.error().is(ENOENT)) {
    return std::unexpected(installed.error());
  }
  return snapshot;
}

// --- Runtime apply ---

Status replaceUpdateRuntime(const std::string& dataRoot, const workspace::Runtime& before,
                            const workspace::Runtime& after) {
  // Loads the state afresh and saves it in one go, so the caller must hold the workspace lock
  // across the call; otherwise a change saved in between would be lost.
  auto state = workspace::load(dataRoot);
  if (!state) return std::unexpected(state.error());
  workspace::Runtime* found = nullptr;
  for (auto& r : state->runtimes) {
    // Searches by kind and line, not by id, so that a runtime moved to another package can be told
    // from one that was removed. The full comparison follows below.
    if (r.kind == before.kind && r.compatibilityLine == before.compatibilityLine) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) return core::fail("installed runtime was removed after confirmation");
  if (!(*found == before)) return core::fail("runtime registration changed after confirmation");
  *found = after;
  // The default follows the update only if it pointed to the replaced package. If the PHP default
  // is on 8.3 and the 8.4 runtime is updated, the default stays.
  if (auto d = state->defaults.find(before.kind); d != state->defaults.end() && d->second == before.id) {
    d->second = after.id;
  }
  return workspace::save(dataRoot, *state);
}

// Edits the given web state for one item: each planned site, then the router. A site is changed
// only after its pin and its registration both match what was planned, and the first mismatch ends
// the work with an error.
Status changeUpdateSites(const web::Manager& manager, web::State& state, const updateItem& item) {
  for (const auto& before : item.SiteBefore) {
    auto pin = projectUpdatePin(before);
    if (!pin) return std::unexpected(pin.error());
    // No recorded pin stays as an empty string, which is also what projectUpdatePin returns when
    // no file exists, so a newly added pin file is noticed.
    std::string planned;
    if (auto p = item.PinBefore.find(before.ID); p != item.PinBefore.end()) planned = p->second;
    if (*pin != planned) return core::fail("project version pin changed after confirmation; it was left untouched");
    web::Site* site = nullptr;
    for (auto& s : state.Sites) {
      if (s.ID == before.ID) {
        site = &s;
        break;
      }
    }
    if (site == nullptr) return core::fail("site was removed after confirmation");
    // Must come before the assignments below, which would make the site differ from its planned
    // form.
    if (!(*site == before)) return core::fail("site changed after confirmation; check updates again");
    // These three fields describe the same package and have to change together; PrepareRuntime
    // then receives the site with its new values.
    site->PackageID = item.Package.ID;
    site->RuntimeVersion = item.Package.Version;
    site->RuntimeLine = item.Package.CompatibilityLine;
    if (auto ok = manager.PrepareRuntime(*site); !ok) return ok;
  }
  // An empty RouterBefore means that the item doesn't concern the router.
  if (!item.RouterBefore.empty()) {
    if (state.CaddyPackageID != item.RouterBefore) return core::fail("router changed after confirmation");
    state.CaddyPackageID = item.Package.ID;
  }
  return core::ok();
}

// Switches to a package that must already be installed. If sites or the router use it, the
// registration and the web configuration change through one manager call; otherwise just the
// registration is swapped.
Status applyRuntimeUpdate(const core::Context& ctx, const std::string& dataRoot, const catalog::Client& client,
                          const updateItem& item) {
  auto loaded = catalog::loadInstalled(client, dataRoot, item.Package.ID);
  if (!loaded) return std::unexpected(loaded.error());
  if (!sameUpdatePackage(loaded->package, item.Package)) {
    return core::fail("installed update package differs from the confirmed signed descriptor");
  }
  const catalog::Package& p = loaded->package;
  const workspace::Runtime after{p.ID, p.Kind, p.Version, p.CompatibilityLine};
  // False if the item has no registered runtime or if it already equals the new one, so no
  // needless save is made.
  const bool registrationChanges = item.Runtime && !(*item.Runtime == after);
  // Takes the lock anew for each swap, so it must not be called while this workspace lock is held.
  // It refers to dataRoot, which therefore has to outlive every copy of it.
  auto swap = [&dataRoot](const workspace::Runtime& from, const workspace::Runtime& to) {
    return workspace::withLock(dataRoot, [&]() -> Status { return replaceUpdateRuntime(dataRoot, from, to); });
  };

  if (!item.SiteBefore.empty() || !item.RouterBefore.empty()) {
    auto manager = web::newManager(dataRoot);
    if (!manager) return std::unexpected(manager.error());
    auto document = manager->StatusDocument(ctx);
    if (!document) return std::unexpected(document.error());
    auto status = decodeUpdateWebStatus(*document);
    if (!status) return std::unexpected(status.error());
    // The plan assumed a working router with its configuration applied; without both, this update
    // would alter a setup that someone has stopped or is changing.
    if (!status->routerRunning || !status->configurationApplied) {
      return core::fail("web routing changed or stopped after confirmation; it was left untouched");
    }
    for (const auto& before : item.SiteBefore) {
      // A disabled site is not expected to have a running worker.
      if (!before.Enabled) continue;
      for (const auto& [site, running] : status->sites) {
        if (site.ID == before.ID && !running) {
          return core::fail("site worker stopped after confirmation; it was left untouched");
        }
      }
    }
    // Swaps the registration and hands back the way to reverse it. Undo is set only after the swap
    // succeeded, so there is nothing to reverse if it failed or wasn't needed.
    web::Preparation preparation = [&](web::Undo& undo) -> Status {
      if (!registrationChanges) return core::ok();
      if (auto ok = swap(*item.Runtime, after); !ok) return ok;
      // Passes the two runtimes in opposite order. The same checks apply, so the reversal fails if
      // the registration no longer equals the new runtime.
      undo = [swap, before = *item.Runtime, after]() -> Status { return swap(after, before); };
      return core::ok();
    };
    const web::Manager& m = *manager;
    auto applied = m.ApplyWithPreparation(
        ctx, [&](web::State& next) { return changeUpdateSites(m, next, item); }, std::nullopt, preparation);
    if (!applied.status) return applied.status;
    // Comes after the successful apply, when the state already names the new router package.
    if (!item.RouterBefore.empty()) return m.RestartRouter(ctx);
    return core::ok();
  }
  if (registrationChanges) return swap(*item.Runtime, after);
  return core::ok();
}

// --- The real operations ---

updateOperations realUpdateOperations(const std::string& dataRoot) {
  // Held by a shared_ptr that the callbacks capture, so it lives as long as one of them does, and
  // what a check stores is visible to the later apply.
  struct Shared {
    catalog::Client catalog = catalog::defaultClient();
    updater::Client cli = updater::newClient();
    devtools::Composer composer;
    std::string executable;
    std::optional<updateExecutable> identity;
    std::optional<devtools::ComposerRelease> composerInstalled;
  };
  auto shared = std::make_shared<Shared>();
  shared->composer = devtools::newComposer(dataRoot);

  updateOperations ops;
  ops.Snapshot = [shared, dataRoot](const core::Context& ctx) {
    return snapshotUpdates(ctx, dataRoot, shared->catalog);
  };
  ops.Catalog = [shared](const core::Context& ctx, bool preview) { return shared->catalog.Fetch(ctx, preview); };
  ops.CheckCLI = [shared](const core::Context& ctx) -> Result<updater::Release> {
    auto path = core::executablePath();
    if (!path) return std::unexpected(path.error());
    // Taken before the release lookup, so that a change to the binary during the lookup shows up
    // in ApplyCLI.
    auto identity = updateExecutableIdentity(*path);
    if (!identity) return std::unexpected(identity.error());
    shared->executable = *path;
    shared->identity = *identity;
    return shared->cli.Check(ctx, std::string(kUpdateRunningVersion));
  };
  ops.CheckComposer = [shared](const core::Context& ctx) -> Result<devtools::ComposerRelease> {
    auto installed = shared->composer.Installed();
    if (!installed) return std::unexpected(installed.error());
    // Kept as the reference for ApplyComposer, which refuses to install if this was never set.
    shared->composerInstalled = installed->release;
    return shared->composer.Latest(ctx);
  };
  ops.Install = [shared, dataRoot](const core::Context& ctx, const catalog::Package& package) -> Status {
    fmt::print(stderr, "Downloading and verifying {} {}\n", package.Kind, package.Version);
    std::fflush(stderr);
    auto installed = catalog::install(shared->catalog, ctx, dataRoot, package);
    if (!installed) return std::unexpected(installed.error());
    return core::ok();
  };
  ops.Apply = [shared, dataRoot](const core::Context& ctx, const updateItem& item) -> Status {
    // Services are updated by the daemon, not here. The planned package id, registration and
    // status travel with the request as the expected values.
    if (item.Component == "service") {
      if (!item.Service) return core::fail("service item without its planned registration");
      auto sent = updateRequest(ctx, dataRoot, "services.update",
                                {{"service", item.Service->id},
                                 {"version", item.Package.Version},
                                 {"expected-package", item.Package.ID},
                                 {"expected-registration", core::dumpCompact(workspace::toJson(*item.Service))},
                                 {"expected-status", item.ServiceStatus}});
      if (!sent) return std::unexpected(sent.error());
      return core::ok();
    }
    return applyRuntimeUpdate(ctx, dataRoot, shared->catalog, item);
  };
  ops.ApplyComposer = [shared](const core::Context& ctx, const devtools::ComposerRelease& release) -> Status {
    auto installed = shared->composer.Installed();
    if (!installed) return std::unexpected(installed.error());
    // Compares the release on disk now with the one seen by CheckComposer, so a Composer replaced
    // in the meantime is not overwritten.
    if (!shared->composerInstalled || !sameComposerRelease(installed->release, *shared->composerInstalled)) {
      return core::fail("Composer changed after confirmation; check updates again");
    }
    auto done = shared->composer.InstallRelease(ctx, release);
    if (!done) return std::unexpected(done.error());
    return core::ok();
  };
  ops.ApplyCLI = [shared](const core::Context& ctx, const updater::Release& release) -> Status {
    // Hashes the recorded path again. If CheckCLI never ran, that path is empty and can't be
    // opened, so the call ends here.
    auto identity = updateExecutableIdentity(shared->executable);
    if (!identity) return std::unexpected(identity.error());
    if (!shared->identity || identity->device != shared->identity->device ||
        identity->inode != shared->identity->inode || identity->sha256 != shared->identity->sha256) {
      return core::fail("VQX executable changed after confirmation; check updates again");
    }
    auto done = shared->cli.InstallRelease(ctx, std::string(kUpdateRunningVersion), shared->executable, release);
    if (!done) return std::unexpected(done.error());
    return core::ok();
  };
  return ops;
}

}  // namespace vqx::cli
