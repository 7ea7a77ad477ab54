// Parked folders: directories of projects whose immediate subfolders become
// local ".test" sites, kept in folders.json of the parking directory and
// applied through the web manager's guarded apply in one generation per
// change; and the monitor that re-runs "park sync" while the daemon lives.
// Project files are never created, changed or deleted, only site records.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/web/manager.h"

namespace vqx::parking {

inline constexpr std::size_t kMaxConfigBytes = 1048576;
inline constexpr std::size_t kMaxFolders = 100;
inline constexpr std::size_t kMaxEntries = 1000;
inline constexpr std::size_t kMaxScanEntries = 5000;

// One project turned into a site. JSON keys: name, siteID, root, kind,
// pendingRoot and pendingKind (both left out when empty). A pending pair is
// a change written before the apply that makes it real.
struct Entry {
  std::string name;
  std::string siteID;
  std::string root;
  std::string kind;  // "php" or "static"
  std::string pendingRoot;
  std::string pendingKind;

  bool operator==(const Entry&) const = default;
};

// One parked folder. JSON keys: id, path, autoStart, entries.
struct Folder {
  std::string id;
  std::string path;
  bool autoStart = true;
  std::vector<Entry> entries;

  bool operator==(const Folder&) const = default;
};

// folders.json: schema (always 1) and the folders sorted by path.
struct Config {
  int schema = 1;
  std::vector<Folder> folders;
};

// A project a scan found (never stored): the subfolder's name and path, the
// directory holding its entry point and the kind that entry point gives.
struct Candidate {
  std::string name;
  std::string root;
  std::string project;
  std::string kind;

  bool operator==(const Candidate&) const = default;
};

// The printed outcome of add, sync and remove. JSON keys: folders, applied,
// changed, message, warnings (left out when empty).
struct ParkResult {
  std::vector<Folder> folders;
  bool applied = true;
  bool changed = false;
  std::string message;
  std::vector<std::string> warnings;
};

core::Json toJson(const Folder& folder);
core::Json toJson(const std::vector<Folder>& folders);
core::Json toJson(const ParkResult& result);

// The runtime a site of the kind gets for the project directory.
struct Runtime {
  std::string packageID;
  std::string kind;
  std::string version;
  std::string line;
};
using RuntimeResolver =
    std::function<core::Result<Runtime>(const core::Context& ctx, const std::string& kind, const std::string& project)>;

// The points of a change a hook may act at.
enum class Step {
  pendingWritten,  // folders.json holds the pending markers; nothing applied yet
  applied,         // the web apply returned successfully; markers not yet cleared
};

// Made per command; not shared between threads.
struct Manager {
  std::string root;  // the data root
  web::Manager web;
  RuntimeResolver resolveRuntime;
  // Called at the steps above; does nothing by default.
  std::function<void(Step)> stepHook = [](Step) {};

  // folders.json of the data root, or an empty configuration when it does
  // not exist. Takes no lock.
  core::Result<Config> load() const;

  // Parks a folder (checked first, outside the lock) and syncs it.
  core::Result<ParkResult> add(const core::Context& ctx, const std::string& folder, bool autoStart) const;
  // Syncs one parked folder (its exact path), or every one for "".
  core::Result<ParkResult> sync(const core::Context& ctx, const std::string& folder) const;
  // Drops every site of a parked folder (its exact path), then the folder.
  core::Result<ParkResult> remove(const core::Context& ctx, const std::string& folder) const;

  // One change under the parking lock: check the loaded configuration (the
  // check may change it), scan, write pending markers, apply the new site
  // list in one web generation, then write the outcome.
  core::Result<ParkResult> change(const core::Context& ctx, const std::function<Status(Config&)>& check,
                                  const std::string& selected, bool removing) const;

  std::string directory() const;   // <Root>/parking
  std::string configPath() const;  // <Root>/parking/folders.json
};

// The projects of a parked folder in name order; any unsafe project fails
// the whole scan.
core::Result<std::vector<Candidate>> scan(const std::string& folder);

// 32 lowercase hexadecimal characters.
bool validID(std::string_view id);
// Non-empty, absolute, equal to its cleaned form, without CR, LF or NUL.
bool cleanPath(std::string_view path);
// A single lowercase DNS label that is a valid host name with ".test".
bool validName(std::string_view name);
// The checks of a folder to park that need no lock: outside the data root
// and its ancestors, on persistent storage, an owned directory.
Status validateFolder(const std::string& dataRoot, const std::string& folder);

// The monitor's limits; the defaults are the product's.
struct MonitorOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(30)};
  std::chrono::milliseconds limit{std::chrono::seconds(240)};
  // SIGTERM to the child's group, then SIGKILL after this.
  std::chrono::milliseconds grace{std::chrono::seconds(10)};
  // Output a descendant still holds open is abandoned this long after the
  // child itself ended.
  std::chrono::milliseconds outputAfterExit{std::chrono::seconds(10)};
};

// One run of the monitor: when folders.json is a private file of the
// account, runs "EXECUTABLE park sync --json" with exactly the environment in
// a process group of its own within the limit, then records in
// last-sync.json whether it succeeded unless ctx ended meanwhile. False when
// nothing ran.
bool syncOnce(const core::Context& ctx, const std::string& dataRoot, const std::string& executable,
              const std::vector<std::string>& environment, const MonitorOptions& options = {});

// Runs syncOnce at once and then every interval, never two at a time;
// returns when ctx ends.
void monitor(const core::Context& ctx, const std::string& dataRoot, const std::string& executable,
             const std::vector<std::string>& environment, const MonitorOptions& options = {});

}  // namespace vqx::parking
