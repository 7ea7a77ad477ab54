// Project tasks: the long-running or one-shot programs of a site's project
// (queue worker, scheduler, Reverb, frontend server, dependency installs),
// each a user unit vqx-task-<id>.service that re-enters this program in its
// project task mode. This header holds the kinds, the task identity, the
// record stored under web/tasks and the unit text, the checks that read the
// disk, the lifecycle and the mode the units start. Of the web part it takes
// the committed sites and the account (its units, journal and packages).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/context.h"
#include "internal/web/account.h"
#include "internal/web/site.h"

namespace vqx::tasks {

// The kinds in the order listings show them.
inline constexpr std::string_view kTaskKinds[] = {"queue",    "scheduler",        "reverb",
                                                  "frontend", "composer-install", "npm-install"};

bool knownTaskKind(std::string_view kind);
// composer-install and npm-install: one-shot units that stay active after
// success, never restarted and never enabled for boot.
bool installTaskKind(std::string_view kind);
// "node" for frontend and npm-install, "php" for the others.
std::string taskRuntimeKind(std::string_view kind);

// The task record, web/tasks/<id>.json. JSON keys in this order: id, siteID,
// domain, kind, root, packageID, environmentFile (left out when empty), port
// (left out when 0), enabled, autoStart, unitSHA256.
struct ProjectTask {
  std::string id;
  std::string siteID;
  std::string domain;
  std::string kind;
  std::string root;
  std::string packageID;
  std::string environmentFile;
  int port = 0;
  bool enabled = false;
  bool autoStart = false;
  std::string unitSHA256;

  bool operator==(const ProjectTask&) const = default;
};

core::Json toJson(const ProjectTask& task);
// Members of the wrong type are refused; the rules are loadTask's.
Result<ProjectTask> taskFromJson(const core::Json& value);

// The first 16 bytes of SHA-256 over the site id's text, one zero byte and
// the kind, as 32 lowercase hexadecimal characters.
std::string taskID(std::string_view siteID, std::string_view kind);

// vqx-task-<id>.service.
std::string taskUnit(std::string_view id);

// The folder holding the kind's marker file (artisan, package.json or
// composer.json) as an owned regular file: the site's root, or its parent
// when the root's last element is "public".
Result<std::string> taskProjectRoot(std::string_view kind, const web::Site& site);

// The unit text of the task; its SHA-256 is the record's unitSHA256.
std::string taskUnitBytes(const std::string& dataRoot, const std::string& executable, const std::string& home,
                          const std::string& configDirectory, const ProjectTask& task);

// What loadTask found: the record as far as it decoded, and the first check
// it failed. identified is set when only the check of the project folder
// failed (the record is this data root's own, its folder moved or went):
// such a record may still be listed, stopped and read from, never started.
struct LoadedTask {
  ProjectTask task;
  Status status;
  bool identified = false;
};

// A row of a site's task listing. JSON keys: problem (left out when empty),
// status, task, unitValid.
struct TaskRow {
  ProjectTask task;
  std::map<std::string, std::string> status;
  bool unitValid = false;
  std::string problem;
};
core::Json toJson(const TaskRow& row);

// Why a row's task cannot be started as it stands while it can still be
// stopped: its site is gone or was added again under a new id.
inline constexpr std::string_view kTaskSiteRemoved = "the site of this task was removed";

// The project tasks of one account and data root. Every change of a task
// runs under the task lock (web/tasks); a record or unit that fails its
// checks is reported and never stopped, started or rewritten.
struct Tasks {
  web::Account web;

  // <Root>/web/tasks.
  std::string taskDirectory() const;
  // Reads and checks web/tasks/<id>.json: the identity (id, record, its own
  // id and fields), then the project folder it names.
  LoadedTask loadTask(const std::string& id) const;
  // The task's unit passes checkUnit and has the recorded digest.
  Status checkTaskUnit(const ProjectTask& task) const;
  // The tasks of a site (domain or id) in the order of the kinds, with the
  // user manager's view of each; takes no lock. Records of a removed site
  // that still carry the domain come with a problem, and stand in for the
  // look-up error when no site has the domain.
  Result<std::vector<TaskRow>> projectTasks(const core::Context& ctx, const std::string& name) const;
  // start, restart, stop or logs of one task of a site; port 0 and
  // autostart "" when not chosen. A failed start or restart is undone.
  struct TaskOutcome {
    ProjectTask task;  // start, restart, stop
    std::string logs;  // logs
  };
  Result<TaskOutcome> taskAction(const core::Context& ctx, const std::string& name, const std::string& kind,
                                 const std::string& action, int port, const std::string& autostart) const;
};

// internal-project-task: verifies the task and replaces the process with its
// command; returns only with an error.
Status executeProjectTask(const std::string& dataRoot, const std::string& taskID);

}  // namespace vqx::tasks
