/*
 * Turns the project directories inside parked folders into local .test sites and records in
 * folders.json which sites belong to parking. Adding, syncing and removing share one path under
 * the directory lock: load and check the record, scan the selected folders, save the intended
 * roots and kinds as pending markers, apply the new site list to the web state, then save the
 * record without those markers. That order lets a run that was cut off be finished by the next
 * one, which compares the markers with the committed sites to tell its own changes from foreign
 * ones.
 */
#include "internal/parking/parking.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/web/site.h"
#include "internal/workspace/workspace.h"

namespace vqx::parking {
namespace {

constexpr std::string_view kInSync = "Parked folders are in sync. Project files were kept in place.";

std::unexpected<Error> invalidConfig() { return core::fail("invalid parking configuration"); }

bool validKind(std::string_view kind) { return kind == "php" || kind == "static"; }

// Every record of folders.json refuses members it does not name; any fault
// reads as an invalid configuration, so the tables' own texts are not shown.
std::string undefinedMember(const std::string& name) { return "undefined member " + core::quote(name); }

// A string that may be absent but is never null or of another type.
Status readStrictString(const core::Json& object, std::string_view member, std::string& out) {
  auto it = object.find(member);
  // An absent member is a success that leaves out as it was. A null is present but not a string,
  // so it takes the type error below.
  if (it == object.end()) return {};
  if (!it->is_string()) return std::unexpected(core::memberTypeError(member, "a string", *it));
  out = it->get<std::string>();
  return {};
}

void writeString(const std::string& value, core::Json& slot) { slot = value; }

const core::Codec<std::string> kStrictString{writeString, readStrictString};

const core::Fields<Entry>& entryFields() {
  using core::Presence;
  // Built on first use, so a table that nests another, as the folder table nests this one, does
  // not depend on the order of static initialisation. The pending members are omitted when empty,
  // which keeps settled entries free of them in the file.
  static const core::Fields<Entry> table(
      {
          core::field("name", &Entry::name, kStrictString, Presence::required),
          core::field("siteID", &Entry::siteID, kStrictString, Presence::required),
          core::field("root", &Entry::root, kStrictString, Presence::required),
          core::field("kind", &Entry::kind, kStrictString, Presence::required),
          core::field("pendingRoot", &Entry::pendingRoot, kStrictString, Presence::omitEmpty),
          core::field("pendingKind", &Entry::pendingKind, kStrictString, Presence::omitEmpty),
      },
      undefinedMember);
  return table;
}

const core::Fields<Folder>& folderFields() {
  using core::Presence;
  static const core::Fields<Folder> table(
      {
          core::field("id", &Folder::id, kStrictString, Presence::required),
          core::field("path", &Folder::path, kStrictString, Presence::required),
          core::field("autoStart", &Folder::autoStart, Presence::required),
          core::listField("entries", &Folder::entries, entryFields(), "parked site"),
      },
      undefinedMember);
  return table;
}

const core::Fields<Config>& configFields() {
  using core::Presence;
  static const core::Fields<Config> table(
      {
          core::field("schema", &Config::schema, Presence::required),
          core::listField("folders", &Config::folders, folderFields(), "parked folder"),
      },
      undefinedMember);
  return table;
}

const core::Fields<ParkResult>& parkResultFields() {
  using core::Presence;
  static const core::Fields<ParkResult> table{
      core::listField("folders", &ParkResult::folders, folderFields(), "parked folder"),
      core::field("applied", &ParkResult::applied),
      core::field("changed", &ParkResult::changed),
      core::field("message", &ParkResult::message),
      core::field("warnings", &ParkResult::warnings, Presence::omitEmpty),
  };
  return table;
}

core::Result<Config> decode(const core::Json& doc) {
  auto config = configFields().decode(doc, "parking configuration");
  // The folder limit is enforced here as well as when adding, so a record that grew past it would
  // no longer load.
  if (!config || config->schema != 1 || config->folders.size() > kMaxFolders) return invalidConfig();
  return config;
}

Status validate(const Config& config) {
  // The sets live outside the loops, so a site ID has to be unique across all folders, not only
  // within its own. Sites are later matched by ID alone, and a shared one would let two entries
  // claim the same site.
  std::set<std::string> folderIDs, paths, siteIDs;
  for (const auto& folder : config.folders) {
    if (!validID(folder.id) || !folderIDs.insert(folder.id).second || !cleanPath(folder.path) ||
        !paths.insert(folder.path).second || folder.entries.size() > kMaxEntries) {
      return core::fail("invalid parked folder identity");
    }
    for (const auto& entry : folder.entries) {
      if (!validID(entry.siteID) || !siteIDs.insert(entry.siteID).second || !validName(entry.name) ||
          !cleanPath(entry.root) || !validKind(entry.kind)) {
        return core::fail("invalid parked site identity");
      }
      // The two pending members go together: both empty or both valid. An entry with a pending
      // root but no pending kind is refused.
      bool none = entry.pendingRoot.empty() && entry.pendingKind.empty();
      if (!none && !(cleanPath(entry.pendingRoot) && validKind(entry.pendingKind))) {
        return core::fail("invalid pending parked site");
      }
    }
  }
  return core::ok();
}

// Takes the folders by value and sorts that copy by path. The caller's order must stay as it is,
// because change() keeps lists that run parallel to config.folders by index across its first save.
Status save(const std::string& path, std::vector<Folder> folders) {
  std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.path < b.path; });
  return workspace::atomic(path, configFields().encode(Config{.schema = 1, .folders = std::move(folders)}));
}

// True when `inner` is `outer` or lies below it.
bool within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  // The trailing slash keeps siblings apart: /srv/shop2 does not start with /srv/shop/, so it is
  // not within /srv/shop. The root is special because adding a slash to it would give a prefix of
  // two.
  std::string prefix = outer == "/" ? "/" : outer + "/";
  return inner.compare(0, prefix.size(), prefix) == 0;
}

// The site record a new project starts from.
web::Site newSite(const Entry& entry, const Folder& folder) {
  // Root, kind and package are left for change() to fill in. The folder's autoStart is read only
  // here, so it decides whether a new site starts enabled and does not touch a site that already
  // exists.
  web::Site site;
  site.id = entry.siteID;
  site.domain = entry.name + ".test";
  site.tls = "local";
  site.enabled = folder.autoStart;
  site.memoryLimit = "256M";
  site.uploadLimit = "64M";
  site.timeoutSeconds = 60;
  site.workers = 8;
  return site;
}

}  // namespace

core::Json toJson(const Folder& folder) { return folderFields().encode(folder); }

core::Json toJson(const std::vector<Folder>& folders) {
  core::Json list = core::Json::array();
  for (const auto& folder : folders) list.push_back(toJson(folder));
  return list;
}

core::Json toJson(const ParkResult& result) { return parkResultFields().encode(result); }

bool validID(std::string_view id) {
  // Exactly 32 lowercase hexadecimal digits; uppercase letters are refused, so one ID cannot
  // appear in two spellings.
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool cleanPath(std::string_view path) {
  // The path must already equal its cleaned form, since paths are compared as plain text
  // everywhere here. The set of refused characters is given an explicit length of 3, because
  // without it the view would end before the NUL.
  return !path.empty() && path[0] == '/' && core::cleanPath(path) == path &&
         path.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool validName(std::string_view name) {
  // The name becomes the single label in front of .test, so a dot is refused. A name that
  // web::domain would alter is refused too rather than silently renamed, since entries and domains
  // are matched by exact text.
  if (name.empty() || name.find('.') != std::string_view::npos) return false;
  std::string host = std::string(name) + ".test";
  auto normal = web::domain(host);
  return normal && *normal == host;
}

Status validateFolder(const std::string& dataRoot, const std::string& folder) {
  // Nesting is refused both ways. With private data in /data/vqx, both /data/vqx/projects and
  // /data are rejected, while /data/sites passes this test.
  if (!cleanPath(folder) || folder == "/" || within(folder, dataRoot) || within(dataRoot, folder)) {
    return core::fail("choose an absolute project folder outside VQX's private data and its ancestors");
  }
  if (!web::persistent(folder)) return core::fail("parked folders must use persistent storage");
  return web::ownedPath(folder, true, false);
}

std::string Manager::directory() const { return root + "/parking"; }
std::string Manager::configPath() const { return directory() + "/folders.json"; }

core::Result<Config> Manager::load() const {
  auto path = configPath();
  if (auto owned = web::ownedPath(path, false, true); !owned) {
    // No file yet means nothing is parked, so the default Config is returned without going through
    // decode. Other ownership errors are passed on, which keeps an unreadable record from being
    // taken for an empty one and overwritten.
    if (owned.error().code == ENOENT) return Config{};
    return std::unexpected(owned.error());
  }
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  auto fd = core::openFile(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  auto text = core::readAll(fd->get(), kMaxConfigBytes, "parking configuration is too large");
  if (!text) return std::unexpected(text.error());
  // Duplicate keys are refused, as the record would otherwise depend on which of the two values
  // the parser kept.
  auto doc = core::parseJSON(*text, {.maxBytes = kMaxConfigBytes, .rejectDuplicateKeys = true});
  if (!doc) return invalidConfig();
  auto config = decode(*doc);
  if (!config) return config;
  if (auto s = validate(*config); !s) return std::unexpected(s.error());
  return config;
}

core::Result<std::vector<Candidate>> scan(const std::string& folder) {
  // The scan either skips an entry or fails as a whole. Hidden names, non-directories, unusable
  // names and projects without an entry point are skipped; a failed ownership check or an
  // unexpected file error ends it, because a project missing from the result would have its site
  // removed.
  if (auto s = web::ownedPath(folder, true, false); !s) return std::unexpected(s.error());
  auto names = core::listDirectory(folder);
  if (!names) return std::unexpected(names.error());
  // Counts the raw listing, hidden and unusable names included, so the limit also bounds the work
  // of the loop below.
  if (names->size() > kMaxScanEntries) return core::fail("parked folder has too many entries");
  std::sort(names->begin(), names->end());
  std::vector<Candidate> candidates;
  // The first probe that exists wins, so PHP beats static and, within a kind, public beats the
  // project's top level. A project /srv/shop with index.php and public/index.html becomes a php
  // site with root /srv/shop, not /srv/shop/public.
  static constexpr std::pair<std::string_view, std::string_view> kProbes[] = {
      {"public/index.php", "php"}, {"index.php", "php"}, {"public/index.html", "static"}, {"index.html", "static"}};
  for (const auto& name : *names) {
    if (name.empty() || name[0] == '.') continue;
    std::string project = folder == "/" ? "/" + name : folder + "/" + name;
    auto st = core::lstatPath(project);
    if (!st) {
      if (st.error().code == ENOENT) continue;  // gone since the listing
      return std::unexpected(st.error());
    }
    // The status comes from lstat, so a symbolic link to a directory is not a directory here and
    // is skipped.
    if (!S_ISDIR(st->st_mode) || !validName(name)) continue;
    if (auto s = web::ownedPath(project, true, false); !s) {
      return core::fail("parked project " + name + ": " + s.error().message, s.error().code);
    }
    for (const auto& [probe, kind] : kProbes) {
      std::string entry = project + "/" + std::string(probe);
      auto found = core::lstatPath(entry);
      if (!found) {
        // ENOTDIR comes up when public is a plain file; to the probe that is the same as having no
        // such entry point.
        if (found.error().code == ENOENT || found.error().code == ENOTDIR) continue;
        return std::unexpected(found.error());
      }
      if (auto s = web::ownedPath(entry, false, false); !s) {
        return core::fail("parked entry point " + entry + ": " + s.error().message, s.error().code);
      }
      // The root is the directory holding the entry point, /srv/shop/public for public/index.php,
      // while project stays /srv/shop, which is what the PHP runtime is later resolved from.
      candidates.push_back({name, core::dirName(entry), project, std::string(kind)});
      break;
    }
  }
  return candidates;
}

core::Result<ParkResult> Manager::add(const core::Context& ctx, const std::string& folder, bool autoStart) const {
  if (auto s = validateFolder(root, folder); !s) return std::unexpected(s.error());
  return change(
      ctx,
      [&](Config& config) -> Status {
        for (const auto& f : config.folders) {
          // Tested before the overlap because within() is also true for equal paths, and the same
          // folder deserves the more exact message.
          if (f.path == folder) return core::fail("this folder is already parked");
          if (within(f.path, folder) || within(folder, f.path)) return core::fail("parked folders must not overlap");
        }
        // The file format holds at most this many; refusing here keeps the
        // pending write from leaving a file that no longer loads.
        if (config.folders.size() >= kMaxFolders) return core::fail("at most 100 folders can be parked");
        // Starts without entries; change() scans the folder in the same run and fills them in.
        config.folders.push_back({workspace::id(), folder, autoStart, {}});
        return core::ok();
      },
      folder, false);
}

core::Result<ParkResult> Manager::sync(const core::Context& ctx, const std::string& folder) const {
  return change(
      ctx,
      [&](Config& config) -> Status {
        // An empty folder means all parked folders, which is also how change() reads an empty
        // selection.
        if (folder.empty()) return core::ok();
        for (const auto& f : config.folders) {
          if (f.path == folder) return core::ok();
        }
        return core::fail("this folder is not parked");
      },
      folder, false);
}

core::Result<ParkResult> Manager::remove(const core::Context& ctx, const std::string& folder) const {
  return change(
      ctx,
      [&](Config& config) -> Status {
        // An empty argument matches no parked path and fails here. That matters because change()
        // would take an empty selection as every folder and remove them all.
        for (const auto& f : config.folders) {
          if (f.path == folder) return core::ok();
        }
        return core::fail("this folder is not parked");
      },
      folder, true);
}

// The check runs under the lock on the freshly loaded record and may edit it, as add() does. When
// removing, the selected folder is not scanned and so has no candidates; the step that drops sites
// of vanished projects then drops all of that folder's sites.
core::Result<ParkResult> Manager::change(const core::Context& ctx, const std::function<Status(Config&)>& check,
                                         const std::string& selected, bool removing) const {
  ParkResult result;
  // The lock is taken in this directory, so it has to exist first.
  if (auto s = workspace::ensure(directory()); !s) return std::unexpected(s.error());
  auto locked = workspace::withLock(ctx, directory(), [&]() -> Status {
    auto loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    Config config = std::move(*loaded);
    if (auto s = check(config); !s) return s;
    // Only a sync of everything gets this far with no folders, and it ends before the web state is
    // read or created.
    if (config.folders.empty()) {
      result.message = "No parked folders.";
      return core::ok();
    }

    // The committed web state, or a first one with the router package.
    web::State current;
    std::optional<web::State> initial;
    if (auto committed = web::stateFor(root); committed) {
      current = std::move(*committed);
    } else if (committed.error().code == ENOENT) {
      auto caddy = resolveRuntime(ctx, "caddy", "");
      if (!caddy) return std::unexpected(caddy.error());
      web::State first;
      first.schemaVersion = 1;
      first.caddyPackageID = caddy->packageID;
      initial = first;
      current = first;
    } else {
      return std::unexpected(committed.error());
    }

    auto isSelected = [&](const Folder& f) { return selected.empty() || f.path == selected; };
    // This list, previous and next run parallel to config.folders, so the folders must not be
    // reordered until the last loop is done. All scans finish before the first write, so a failed
    // scan leaves both the record and the sites as they were.
    std::vector<std::vector<Candidate>> candidates(config.folders.size());
    for (std::size_t i = 0; i < config.folders.size(); i++) {
      if (!isSelected(config.folders[i]) || removing) continue;
      auto scanned = scan(config.folders[i].path);
      if (!scanned) return std::unexpected(scanned.error());
      candidates[i] = std::move(*scanned);
    }

    // Pending markers first, so that a site an interrupted run already
    // changed is still recognised as ours by the next one.
    std::set<std::string> usedIDs;
    // Collected from all folders, not just the selected ones, because validate() refuses a record
    // in which two entries share a site ID.
    for (const auto& f : config.folders) {
      for (const auto& e : f.entries) usedIDs.insert(e.siteID);
    }
    std::vector<std::vector<Entry>> previous(config.folders.size());
    std::vector<std::vector<Entry>> next(config.folders.size());
    for (std::size_t i = 0; i < config.folders.size(); i++) {
      auto& folder = config.folders[i];
      if (!isSelected(folder)) continue;
      if (candidates[i].size() > kMaxEntries) return core::fail("a parked folder can hold at most 1000 projects");
      for (const auto& candidate : candidates[i]) {
        auto it = std::find_if(folder.entries.begin(), folder.entries.end(),
                               [&](const Entry& e) { return e.name == candidate.name; });
        if (it == folder.entries.end()) {
          std::string id;
          do id = workspace::id();
          while (!usedIDs.insert(id).second);
          folder.entries.push_back({candidate.name, id, candidate.root, candidate.kind, "", ""});
          it = folder.entries.end() - 1;
        } else if (!it->pendingRoot.empty()) {
          // An earlier run wrote this pending change and its apply committed
          // it before the run could clear the marker: the site carries it now.
          auto site = web::find(current, it->siteID);
          // Say the record has root /srv/shop with /srv/shop/public pending. If the site is
          // already at the second, it becomes the recorded root; if not, the entry stays as it is
          // and the ownership check below decides.
          if (site && site->root == it->pendingRoot && site->kind == it->pendingKind) {
            it->root = it->pendingRoot;
            it->kind = it->pendingKind;
          }
        }
      }
      // Taken after the recovery above and before new markers overwrite the old ones. The
      // ownership check needs the old pending values, which are gone from folder.entries after the
      // next loop.
      previous[i] = folder.entries;
      for (auto& entry : folder.entries) {
        auto c = std::find_if(candidates[i].begin(), candidates[i].end(),
                              [&](const Candidate& k) { return k.name == entry.name; });
        if (c == candidates[i].end()) continue;
        entry.pendingRoot = c->root;
        entry.pendingKind = c->kind;
      }
      // Gives next the length and order of the candidates, so index k means the same project in
      // both. The lookup always finds an entry because the first loop added the ones that were
      // missing.
      for (const auto& candidate : candidates[i]) {
        auto e = std::find_if(folder.entries.begin(), folder.entries.end(),
                              [&](const Entry& x) { return x.name == candidate.name; });
        next[i].push_back({candidate.name, e->siteID, candidate.root, candidate.kind, "", ""});
      }
    }
    // From here until the final save the file holds old and new entries together. A vanished
    // project keeps its entry for that time, so a run that stops before the apply does not lose
    // track of a site it still has to remove.
    if (auto s = save(configPath(), config.folders); !s) return s;
    stepHook(Step::pendingWritten);

    // Edits go to a copy; current.sites stays as read, to tell later whether anything changed here
    // or in the committed state.
    std::vector<web::Site> sites = current.sites;
    for (std::size_t i = 0; i < config.folders.size(); i++) {
      const auto& folder = config.folders[i];
      if (!isSelected(folder)) continue;
      for (std::size_t k = 0; k < candidates[i].size(); k++) {
        const auto& candidate = candidates[i][k];
        const auto& entry = next[i][k];
        auto before = std::find_if(previous[i].begin(), previous[i].end(),
                                   [&](const Entry& e) { return e.name == candidate.name; });
        auto existing =
            std::find_if(sites.begin(), sites.end(), [&](const web::Site& s) { return s.id == entry.siteID; });
        web::Site site = existing == sites.end() ? newSite(entry, folder) : *existing;
        // A site that exists must still look as parking left it: the recorded root and kind, or
        // the pending pair of an unfinished run, and the same domain. A site whose root was edited
        // to /srv/other matches neither and stops the run before the apply.
        if (existing != sites.end() && before != previous[i].end() && !before->root.empty()) {
          bool asApplied = site.root == before->root && site.kind == before->kind;
          bool asPending = !before->pendingRoot.empty() && site.root == before->pendingRoot &&
                           site.kind == before->pendingKind;
          if ((!asApplied && !asPending) || site.domain != before->name + ".test") {
            return core::fail("a parked site was customized outside parking; remove its parked ownership before syncing");
          }
        }
        std::string domain = candidate.name + ".test";
        // The list already holds sites added earlier in this run, so the projects /srv/a/shop and
        // /srv/b/shop in two parked folders collide on shop.test just as a site outside parking
        // would. Aliases count as well.
        for (const auto& other : sites) {
          if (other.id == entry.siteID) continue;
          if (other.domain == domain ||
              std::find(other.aliases.begin(), other.aliases.end(), domain) != other.aliases.end()) {
            return core::fail(candidate.name + ".test already belongs to another site; nothing was adopted");
          }
        }
        // A runtime is resolved only for a new site or one whose root or kind changed, so an
        // ordinary sync leaves the PHP package of a settled site alone.
        bool changed = existing == sites.end() || site.root != candidate.root || site.kind != candidate.kind;
        site.root = candidate.root;
        site.kind = candidate.kind;
        site.localOnly = true;
        if (changed) {
          if (site.kind == "php") {
            auto runtime = resolveRuntime(ctx, "php", candidate.project);
            if (!runtime) return std::unexpected(runtime.error());
            site.packageID = runtime->packageID;
            if (auto s = web.prepareRuntime(site); !s) return s;
          } else {
            // A site that turned from php to static must not keep the runtime fields of its former
            // kind.
            site.packageID.clear();
            site.runtimeVersion.clear();
            site.runtimeLine.clear();
            site.worker.clear();
            site.socket.clear();
            site.port = 0;
          }
        }
        if (existing == sites.end()) {
          sites.push_back(std::move(site));
        } else {
          *existing = std::move(site);
        }
      }
      std::set<std::string> kept;
      for (const auto& e : next[i]) kept.insert(e.siteID);
      std::set<std::string> owned;
      for (const auto& e : folder.entries) owned.insert(e.siteID);
      // Removes only sites whose ID is in this folder's entries but not among the projects just
      // found. Sites that parking does not own are in neither set and stay.
      std::erase_if(sites, [&](const web::Site& s) { return owned.count(s.id) && !kept.count(s.id); });
    }

    // A first web state has to be applied even when the scan found no projects and the two site
    // lists are equal.
    result.changed = initial.has_value() || sites != current.sites;
    if (result.changed) {
      auto applied = web.applyWithPreparation(
          ctx,
          [&](web::State& state) -> Status {
            // The parking lock does not rule out that the web state changed since it was read.
            // Writing the computed list over a different one would undo that change, so the run
            // fails and leaves its pending markers for the retry.
            if (state.sites != current.sites) {
              return core::fail("web configuration changed while scanning; retry park sync");
            }
            state.sites = sites;
            return core::ok();
          },
          initial, nullptr);
      result.applied = applied.result.applied;
      result.warnings = applied.result.warnings;
      if (!applied.status) return applied.status;
      stepHook(Step::applied);
    }

    // The settled record: selected folders take the entries without markers, a removed folder is
    // left out and the others are copied unchanged. It is saved only once the apply has succeeded
    // or was not needed, since clearing the markers earlier would lose what the next run needs to
    // recover.
    std::vector<Folder> folders;
    for (std::size_t i = 0; i < config.folders.size(); i++) {
      auto folder = config.folders[i];
      if (isSelected(folder)) {
        if (removing) continue;
        folder.entries = next[i];
      }
      folders.push_back(std::move(folder));
    }
    if (auto s = save(configPath(), folders); !s) return s;
    // save() sorted only its own copy, so the result is sorted again to list the folders in the
    // order of the file.
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.path < b.path; });
    result.folders = std::move(folders);
    result.message = std::string(kInSync);
    return core::ok();
  });
  if (!locked) return std::unexpected(locked.error());
  return result;
}

}  // namespace vqx::parking
