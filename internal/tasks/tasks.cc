// The lifecycle of project tasks: the checks of a stored record and its
// unit, the listing, and start, restart, stop and logs under the task lock
// with the undo of a failed start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/devtools/composer.h"
#include "internal/tasks/tasks.h"
#include "internal/web/generations.h"
#include "internal/workspace/state.h"
#include "internal/workspace/workspace.h"

namespace vqx::tasks {

using web::find;
using web::ownedPath;
using web::persistent;
using web::Site;
using web::State;

namespace {

// In bytes: logs keep the end of the journal text, and the cut may fall inside a line.
constexpr std::size_t kTaskLogTail = 65536;
constexpr std::size_t kMaxTaskUnit = 1 << 20;
// Shared by the whole undo of a failed start, not granted to single commands.
constexpr auto kRecoveryLimit = std::chrono::seconds(45);
constexpr std::string_view kJsonSuffix = ".json";

const char* kStopRecovery = "the task did not stop cleanly during recovery; inspect its systemd unit";
const char* kRecoveryAttention = "project task recovery needs attention; inspect its registration and systemd status";

// One to 64 characters, the first a letter or digit. No slash can pass, so the id cannot name a
// path outside its folder.
bool validPackageID(const std::string& id) {
  static const std::regex pattern("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$");
  return std::regex_match(id, pattern);
}

// A file that is already gone counts as removed, so the undo of a first start works no matter
// which of its files had been written.
Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return core::ok();
  return std::unexpected(core::pathError("remove", path, errno));
}

// A listener on 127.0.0.1 with the port, opened and closed at once.
bool portFree(int port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT; a live
  // listener still makes it fail.
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd.get(), 1) == 0;
}

// The committed web state, or why there is none to use.
Result<State> committedTaskState(const std::string& dataRoot) {
  auto pointed = web::stateFor(dataRoot);
  if (!pointed) return std::unexpected(pointed.error());
  return std::move(*pointed);
}

// What a start or restart must put back when it fails after a change.
struct TaskUndo {
  // Decides the kind of undo: put the old files back, or delete the new ones.
  bool existed = false;
  // The raw bytes, not a new rendering, so that the restored unit still has the digest in the
  // restored record.
  std::string unitBytes;
  std::string recordBytes;
  ProjectTask previous;
  bool wasActive = false;
  // Set just before the first step with an effect; while it is false, a failure returns without
  // any undo.
  bool changed = false;
};

}  // namespace

std::string Tasks::taskDirectory() const { return web.webDirectory() + "/tasks"; }

// Callers tell three failures apart. An error with code ENOENT means there is no record, another
// error with identified unset means the record cannot be trusted to be this task's, and an error
// with identified set concerns just the project folder.
LoadedTask Tasks::loadTask(const std::string& id) const {
  LoadedTask out;
  // Checked before the id becomes part of a path: 32 hexadecimal characters cannot hold a slash or
  // dots.
  if (!core::isLowerHex(id, 32)) {
    out.status = core::fail("invalid project task identity");
    return out;
  }
  auto value = workspace::read(taskDirectory() + "/" + id + std::string(kJsonSuffix));
  if (!value) {
    out.status = std::unexpected(value.error());
    return out;
  }
  auto task = taskFromJson(*value);
  if (!task) {
    out.status = core::fail("invalid project task record");
    return out;
  }
  out.task = std::move(*task);
  const ProjectTask& t = out.task;
  // The id is computed again from the site id and kind, so a record copied to another file name,
  // or edited to another site or kind, is refused. Of the digest just the length is checked here;
  // checkTaskUnit compares its value.
  if (t.id != id || !core::isLowerHex(t.siteID, 32) || !knownTaskKind(t.kind) || t.id != taskID(t.siteID, t.kind) ||
      !validPackageID(t.packageID) || t.unitSHA256.size() != 64) {
    out.status = core::fail("invalid project task record");
    return out;
  }
  // Set before the folder checks, so a task whose project has moved can still be listed and
  // stopped.
  out.identified = true;
  out.status = persistent(t.root);
  if (out.status) out.status = ownedPath(t.root, true, false);
  return out;
}

// Run before a task's unit is stopped, replaced or has its logs read. A unit edited by hand fails
// the digest comparison, and the caller returns before it touches the process.
Status Tasks::checkTaskUnit(const ProjectTask& task) const {
  const std::string path = web.userUnitDirectory() + "/" + taskUnit(task.id);
  if (auto s = web.checkUnit(path, false); !s) return s;
  auto bytes = core::readFileNoFollow(path, kMaxTaskUnit);
  if (!bytes) return std::unexpected(bytes.error());
  if (catalog::sha256Hex(*bytes) != task.unitSHA256) {
    return core::fail("project task unit was changed externally; no process was stopped or replaced");
  }
  return core::ok();
}

namespace {

// The stored records that name the domain but not the site that has it now
// (siteID empty: no site has it), of one kind or all, in the order of the
// kinds; records that fail the identity checks are not this domain's.
std::vector<ProjectTask> orphanedTasks(const Tasks& tasks, const std::string& domain, const std::string& siteID,
                                       const std::string& kind) {
  std::vector<ProjectTask> found;
  auto names = core::listDirectory(tasks.taskDirectory());
  // A folder that cannot be listed, for example because no task was ever stored, counts as holding
  // no orphans.
  if (!names) return found;
  for (const auto& name : *names) {
    // A record's name has 37 characters, 32 of id and 5 of ".json"; other files in the folder are
    // passed over.
    if (name.size() != 32 + kJsonSuffix.size() || !name.ends_with(kJsonSuffix)) continue;
    auto loaded = tasks.loadTask(name.substr(0, 32));
    // An identified record has a 32-character site id, so an empty siteID equals none of them and
    // every record of the domain is kept.
    if (!loaded.identified || loaded.task.domain != domain || loaded.task.siteID == siteID) continue;
    if (!kind.empty() && loaded.task.kind != kind) continue;
    found.push_back(std::move(loaded.task));
  }
  auto rank = [](const ProjectTask& t) {
    return std::find(std::begin(kTaskKinds), std::end(kTaskKinds), t.kind) - std::begin(kTaskKinds);
  };
  std::sort(found.begin(), found.end(), [&](const ProjectTask& a, const ProjectTask& b) {
    // Two removed sites can leave the same kind for one domain; the id then settles their order.
    return rank(a) != rank(b) ? rank(a) < rank(b) : a.id < b.id;
  });
  return found;
}

TaskRow taskRow(const Tasks& tasks, const core::Context& ctx, ProjectTask task, std::string problem) {
  TaskRow row;
  auto shown = tasks.web.run(ctx, false, "systemctl",
                           {"--user", "show", taskUnit(task.id), "--property=ActiveState,SubState,ExecMainStatus,MainPID"});
  // When systemctl fails, the status map stays empty and the row is still listed.
  if (shown.status) {
    for (const auto& line : core::split(shown.output, '\n')) {
      // Split at the first "=": "ActiveState=active" gives the key ActiveState and the value
      // active, and a later "=" stays in the value.
      auto equals = line.find('=');
      if (equals != std::string::npos) row.status[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  // Must come before the move below, which empties the task.
  row.unitValid = static_cast<bool>(tasks.checkTaskUnit(task));
  row.task = std::move(task);
  row.problem = std::move(problem);
  return row;
}

}  // namespace

// First the site's own tasks, looked up by computed id for each kind, then the orphans that carry
// its domain. The look-up error is held back until both are done, because a removed site may still
// have tasks to show.
Result<std::vector<TaskRow>> Tasks::projectTasks(const core::Context& ctx, const std::string& name) const {
  auto state = committedTaskState(web.root());
  if (!state) return std::unexpected(state.error());
  auto site = find(*state, name);
  std::vector<TaskRow> rows;
  if (site) {
    for (auto kind : kTaskKinds) {
      auto loaded = loadTask(taskID(site->id, kind));
      if (!loaded.identified) {
        // A kind without a record was never started and gets no row. Any other failure of identity
        // ends the whole listing with its error.
        if (loaded.status.error().code == ENOENT) continue;
        return std::unexpected(loaded.status.error());
      }
      std::string problem = loaded.status ? "" : loaded.status.error().message;
      rows.push_back(taskRow(*this, ctx, std::move(loaded.task), std::move(problem)));
    }
  }
  // Without a site the given name itself is taken as the domain, so a removed site's tasks are
  // found by domain and not by its old id.
  for (auto& task : orphanedTasks(*this, site ? site->domain : name, site ? site->id : "", "")) {
    rows.push_back(taskRow(*this, ctx, std::move(task), std::string(kTaskSiteRemoved)));
  }
  if (!site && rows.empty()) return std::unexpected(site.error());
  return rows;
}

// Everything after the folder is created runs under the task lock, in this order: load the record,
// serve stop and logs, check all that a start needs, then change the unit. Errors up to that last
// step return directly; from there on they pass through the undo.
Result<Tasks::TaskOutcome> Tasks::taskAction(const core::Context& ctx, const std::string& name,
                                                 const std::string& kind, const std::string& action, int port,
                                                 const std::string& autostart) const {
  if (!knownTaskKind(kind)) return core::fail("unknown project task");
  const std::string directory = taskDirectory();
  // The lock is taken on this folder, so it has to exist first.
  if (auto s = workspace::ensure(directory); !s) return std::unexpected(s.error());
  TaskOutcome outcome;
  Status done = workspace::withLock(ctx, directory, [&]() -> Status {
    auto state = committedTaskState(web.root());
    if (!state) return std::unexpected(state.error());
    auto site = find(*state, name);
    LoadedTask loaded;
    if (site) loaded = loadTask(taskID(site->id, kind));
    // With no site, loaded is still empty and its status must not be read; the order of the tests
    // prevents that. A record that exists but is invalid is not missing, so it is refused below
    // and not overwritten.
    const bool missing = !site || (!loaded.identified && loaded.status.error().code == ENOENT);

    // A task whose site was removed (or added again under a new id) is still
    // reachable by its domain for stop and logs.
    if (missing && (action == "stop" || action == "logs")) {
      auto orphans = orphanedTasks(*this, site ? site->domain : name, site ? site->id : "", kind);
      // Stop handles all the orphans found, but logs can return one text, so it needs exactly one.
      // Otherwise control falls through to the look-up error, or to the missing record's error
      // when a new site has the domain.
      if (!orphans.empty() && (action == "stop" || orphans.size() == 1)) {
        for (auto& task : orphans) {
          if (auto s = checkTaskUnit(task); !s) return s;
          if (action == "logs") {
            auto text = web.journal(ctx, taskUnit(task.id));
            if (!text) return std::unexpected(text.error());
            // A journal of 70000 bytes is returned from offset 4464 on.
            outcome.logs = text->size() > kTaskLogTail ? text->substr(text->size() - kTaskLogTail) : std::move(*text);
            return core::ok();
          }
          auto stopped = web.run(ctx, false, "systemctl", {"--user", "disable", "--now", taskUnit(task.id)});
          if (!stopped.status) return stopped.status;
          // Saved after systemctl has succeeded, so a failed stop leaves the record unchanged.
          // autoStart is kept as the user's choice for the next start.
          task.enabled = false;
          if (auto s = workspace::atomic(directory + "/" + task.id + std::string(kJsonSuffix), toJson(task)); !s) {
            return s;
          }
          outcome.task = task;
        }
        return core::ok();
      }
    }
    if (!site) return std::unexpected(site.error());

    const std::string id = taskID(site->id, kind);
    const std::string unit = taskUnit(id);
    const std::string unitPath = web.userUnitDirectory() + "/" + unit;
    const std::string recordPath = directory + "/" + id + std::string(kJsonSuffix);
    TaskUndo undo;
    // For a first start ENOENT is the wanted answer. lstat does not follow links, so even a
    // dangling link at the unit's path counts as an existing unit.
    if (missing) {
      auto st = core::lstatPath(unitPath);
      if (st) return core::fail("a project task unit exists without its registration; it was left untouched for recovery");
      if (st.error().code != ENOENT) return std::unexpected(st.error());
    } else if (loaded.identified) {
      // Read before anything changes, as the undo writes these bytes back.
      auto bytes = core::readFileNoFollow(unitPath, kMaxTaskUnit);
      if (!bytes) return std::unexpected(bytes.error());
      undo.unitBytes = std::move(*bytes);
    }

    if (action == "logs" || action == "stop") {
      // Covers both a missing and an invalid record. A failed folder check does not stop these two
      // actions, while a start below also requires a good status.
      if (!loaded.identified) return loaded.status;
      if (auto s = checkTaskUnit(loaded.task); !s) return s;
      if (action == "logs") {
        auto text = web.journal(ctx, unit);
        if (!text) return std::unexpected(text.error());
        outcome.logs = text->size() > kTaskLogTail ? text->substr(text->size() - kTaskLogTail) : std::move(*text);
        return core::ok();
      }
      auto stopped = web.run(ctx, false, "systemctl", {"--user", "disable", "--now", unit});
      if (!stopped.status) return stopped.status;
      loaded.task.enabled = false;
      if (auto s = workspace::atomic(recordPath, toJson(loaded.task)); !s) return s;
      outcome.task = std::move(loaded.task);
      return core::ok();
    }
    if (action != "start" && action != "restart") return core::fail("unsupported task action");

    if (!missing && !loaded.status) return loaded.status;
    undo.existed = !missing;
    if (undo.existed) {
      if (auto s = checkTaskUnit(loaded.task); !s) return s;
      undo.wasActive = web.active(ctx, true, unit);
      // Starting a running task changes nothing, and a port or autostart given with it is not
      // applied; restart applies them. An install stays active after it has finished, so it is let
      // through to run again.
      if (undo.wasActive && action == "start" && !installTaskKind(kind)) {
        outcome.task = loaded.task;
        return core::ok();
      }
      auto record = core::readFileNoFollow(recordPath, workspace::kMaxStateFile);
      if (!record) return std::unexpected(record.error());
      undo.recordBytes = std::move(*record);
      undo.previous = loaded.task;
    }

    auto projectRoot = taskProjectRoot(kind, *site);
    if (!projectRoot) return std::unexpected(projectRoot.error());
    const std::string runtimeKind = taskRuntimeKind(kind);
    std::string packageID = site->packageID;
    // A PHP site's own package is a PHP runtime, so its node tasks take the workspace's default
    // node package. The reverse has no fallback: a PHP task on a node site fails the runtime check
    // below.
    if (runtimeKind == "node" && site->kind != "node") {
      auto shared = workspace::load(web.root());
      if (!shared) return std::unexpected(shared.error());
      auto chosen = shared->defaults.find("node");
      packageID = chosen == shared->defaults.end() ? "" : chosen->second;
    }
    if (packageID.empty()) return core::fail("install and select " + runtimeKind + " before starting this task");
    auto package = web.load(web.root(), packageID);
    if (!package) return std::unexpected(package.error());
    if (package->package.kind != runtimeKind) return core::fail("task requires a " + runtimeKind + " runtime");
    if (kind == "composer-install" && !devtools::newComposer(web.root()).installed()) {
      return core::fail("run vqx composer setup before starting Composer tasks");
    }

    // port starts at 0 and unitSHA256 empty; the port is settled below and the digest once the
    // unit text exists.
    ProjectTask next{.id = id,
                     .siteID = site->id,
                     .domain = site->domain,
                     .kind = kind,
                     .root = *projectRoot,
                     .packageID = packageID,
                     .environmentFile = site->environmentFile,
                     .enabled = true,
                     .autoStart = !installTaskKind(kind)};
    if (undo.existed) {
      next.autoStart = undo.previous.autoStart;
      next.port = undo.previous.port;
    }
    // An explicit choice overrides the earlier record; a value other than "on" means off.
    if (!autostart.empty()) next.autoStart = autostart == "on";
    if (installTaskKind(kind) && next.autoStart) return core::fail("dependency installation tasks cannot autostart at boot");
    if (kind == "reverb" || kind == "frontend") {
      if (port != 0) next.port = port;
      // The port asked for comes first, then the one from the earlier record, then the default. A
      // reverb task last run on 9000 stays there until another port is given.
      if (next.port == 0) next.port = kind == "reverb" ? 8080 : 5173;
      if (next.port < 1024 || next.port > 65535) return core::fail("task port must be from 1024 to 65535");
      // A running task holds its own port, and the probe would report it as occupied. When the
      // task was stopped or the port changes, the port has to be free.
      const bool keepsPort = undo.wasActive && undo.previous.port == next.port;
      if (!keepsPort && !portFree(next.port)) {
        return core::fail("task port is occupied; its existing process was left untouched");
      }
    } else if (port != 0) {
      return core::fail("only Reverb and frontend tasks accept a port");
    }

    auto executable = core::executablePath();
    if (!executable) return std::unexpected(executable.error());
    // The path goes into ExecStart and must still exist when the unit starts at a later boot.
    if (auto s = persistent(*executable); !s) return s;
    if (auto s = web.ensureUser(ctx); !s) return s;

    // Gathers the changing steps into one status, so that a failure at whichever step reaches the
    // same undo.
    Status changed = [&]() -> Status {
      if (undo.existed) {
        // Set before the call, since a stop that reports failure may still have ended some
        // processes.
        undo.changed = true;
        if (auto r = web.run(ctx, false, "systemctl", {"--user", "stop", unit}); !r.status) return r.status;
      }
      const std::string text = taskUnitBytes(web.root(), *executable, web.home(), web.config(), next);
      next.unitSHA256 = catalog::sha256Hex(text);
      // On a first start the unit does not exist yet, so ENOENT is accepted here.
      if (auto s = web.checkUnit(unitPath, false); !s && s.error().code != ENOENT) return s;
      undo.changed = true;
      if (auto s = workspace::atomicBytes(unitPath, text, 0600); !s) return s;
      if (auto s = workspace::atomic(recordPath, toJson(next)); !s) return s;
      // Without the reload the user manager would go on using the unit text it had loaded before.
      if (auto r = web.run(ctx, false, "systemctl", {"--user", "daemon-reload"}); !r.status) return r.status;
      if (auto r = web.run(ctx, false, "systemctl", {"--user", next.autoStart ? "enable" : "disable", unit}); !r.status) {
        return r.status;
      }
      // Returns once the start is queued. Waiting would hold the task lock for as long as an
      // install runs, so success here does not mean that the program has come up.
      return web.run(ctx, false, "systemctl", {"--user", "start", "--no-block", unit}).status;
    }();
    if (changed) {
      outcome.task = std::move(next);
      return core::ok();
    }
    if (!undo.changed) return changed;

    // Undone with a time of its own: a cancelled command must still leave
    // the task as it found it.
    auto recovery = core::Context::withTimeout(core::Context::background(), kRecoveryLimit);
    const core::Context& rctx = recovery.context;
    // Stopped before the files are put back, so that no process of the new unit runs on under the
    // old record. If this fails, the files stay as they are.
    if (auto r = web.run(rctx, false, "systemctl", {"--user", "stop", unit}); !r.status) {
      return std::unexpected(core::join(changed.error(), Error{kStopRecovery}));
    }
    Status restored = core::ok();
    if (!undo.existed) {
      (void)web.run(rctx, false, "systemctl", {"--user", "disable", unit});
      // The unit goes first and the record follows if that worked: a unit left without its record
      // would make later starts refuse.
      restored = removeFile(unitPath);
      if (restored) restored = removeFile(recordPath);
    } else {
      restored = workspace::atomicBytes(unitPath, undo.unitBytes, 0600);
      if (restored) restored = workspace::atomicBytes(recordPath, undo.recordBytes, 0600);
    }
    if (restored) restored = web.run(rctx, false, "systemctl", {"--user", "daemon-reload"}).status;
    if (restored && undo.existed) {
      // Both are needed because stop clears enabled and leaves autoStart set; a task stopped by
      // the user must not come back at boot.
      const bool enable = undo.previous.autoStart && undo.previous.enabled;
      restored = web.run(rctx, false, "systemctl", {"--user", enable ? "enable" : "disable", unit}).status;
    }
    if (restored && undo.wasActive) {
      restored = web.run(rctx, false, "systemctl", {"--user", "start", "--no-block", unit}).status;
    }
    // The first error is kept next to the recovery message, so the cause of the failed start is
    // not lost.
    if (!restored) return std::unexpected(core::join(changed.error(), Error{kRecoveryAttention}));
    // A complete undo still reports the failure that led to it.
    return changed;
  });
  if (!done) return std::unexpected(done.error());
  return outcome;
}

}  // namespace vqx::tasks
