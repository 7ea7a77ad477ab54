// The pure side of project tasks: kinds, ids, the record's JSON form, the
// unit text and the search for the project folder.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/fields.h"
#include "internal/core/text.h"
#include "internal/tasks/tasks.h"
#include "internal/web/quoting.h"

namespace vqx::tasks {

namespace {

// Kinds not named here fall through to artisan, an unknown kind included, so callers check
// knownTaskKind first.
std::string_view taskMarker(std::string_view kind) {
  if (kind == "frontend" || kind == "npm-install") return "package.json";
  if (kind == "composer-install") return "composer.json";
  return "artisan";
}

}  // namespace

bool knownTaskKind(std::string_view kind) {
  return std::find(std::begin(kTaskKinds), std::end(kTaskKinds), kind) != std::end(kTaskKinds);
}

bool installTaskKind(std::string_view kind) { return kind == "composer-install" || kind == "npm-install"; }

std::string taskRuntimeKind(std::string_view kind) {
  return kind == "frontend" || kind == "npm-install" ? "node" : "php";
}

namespace {

const core::Fields<ProjectTask>& taskFields() {
  using core::Presence;
  // The strings are the keys of the records on disk and the member pointers bind them to the
  // struct; a renamed key no longer matches records already stored.
  static const core::Fields<ProjectTask> table{
      core::field("id", &ProjectTask::id),
      core::field("siteID", &ProjectTask::siteID),
      core::field("domain", &ProjectTask::domain),
      core::field("kind", &ProjectTask::kind),
      core::field("root", &ProjectTask::root),
      core::field("packageID", &ProjectTask::packageID),
      core::field("environmentFile", &ProjectTask::environmentFile, Presence::omitEmpty),
      core::field("port", &ProjectTask::port, Presence::omitEmpty),
      core::field("enabled", &ProjectTask::enabled),
      core::field("autoStart", &ProjectTask::autoStart),
      core::field("unitSHA256", &ProjectTask::unitSHA256),
  };
  return table;
}

}  // namespace

core::Json toJson(const ProjectTask& t) { return taskFields().encode(t); }
Result<ProjectTask> taskFromJson(const core::Json& value) { return taskFields().decode(value, "project task"); }

core::Json toJson(const TaskRow& row) {
  core::Json j = core::Json::object();
  if (!row.problem.empty()) j["problem"] = row.problem;
  core::Json status = core::Json::object();
  for (const auto& [name, value] : row.status) status[name] = value;
  j["status"] = std::move(status);
  j["task"] = toJson(row.task);
  j["unitValid"] = row.unitValid;
  return j;
}

std::string taskID(std::string_view siteID, std::string_view kind) {
  std::string input(siteID);
  // The zero byte marks where the site id ends. Without it "ab" with "c" and "a" with "bc" would
  // hash the same input and share one id.
  input.push_back('\0');
  input.append(kind);
  return catalog::sha256Hex(input).substr(0, 32);
}

std::string taskUnit(std::string_view id) { return "vqx-task-" + std::string(id) + ".service"; }

Result<std::string> taskProjectRoot(std::string_view kind, const web::Site& site) {
  std::string marker(taskMarker(kind));
  std::vector<std::string> candidates{site.root};
  auto slash = site.root.rfind('/');
  if (slash != std::string::npos && site.root.substr(slash + 1) == "public") {
    // For /srv/app/public the parent is /srv/app. For /public the slash is at 0 and the cut would
    // be empty, so "/" is named outright. A root ending in a slash has an empty last element and
    // gets no parent.
    candidates.push_back(slash == 0 ? "/" : site.root.substr(0, slash));
  }
  // The site's root comes first, so it wins when both folders hold the marker.
  for (const auto& folder : candidates) {
    if (web::ownedPath(core::joinPath(folder, marker), false, false)) return folder;
  }
  return core::fail("this project does not contain an owned " + marker + " file");
}

// The digest is taken over the bytes written to disk, and checkTaskUnit hashes that file instead
// of rendering again. A change to this text therefore leaves installed units valid; they take the
// new form when a start or restart rewrites them.
std::string taskUnitBytes(const std::string& dataRoot, const std::string& executable, const std::string& home,
                          const std::string& configDirectory, const ProjectTask& task) {
  const bool install = installTaskKind(task.kind);
  std::string out = "# Managed by VQX web.\n# Workspace: " + dataRoot + "\n";
  out += "[Unit]\n";
  out += "Description=VQX " + task.kind + " for " + task.domain + "\n";
  out += "StartLimitIntervalSec=60\nStartLimitBurst=5\n";
  out += "[Service]\n";
  out += std::string("Type=") + (install ? "oneshot" : "exec") + "\n";
  // env -i empties the environment, so the program starts with just HOME and XDG_CONFIG_HOME. The
  // data root and the task id are passed as arguments, from which it finds the record again.
  out += "ExecStart=/usr/bin/env -i " + web::systemQuote("HOME=" + home) + " " +
         web::systemQuote("XDG_CONFIG_HOME=" + configDirectory) + " " + web::systemQuote(executable) +
         " internal-project-task " + web::systemQuote(dataRoot) + " " + web::systemQuote(task.id) + "\n";
  // "always" restarts a long-running task even after a clean exit. Exit status 78 ends that, and
  // so does the start limit above: with three seconds between tries, a program that dies at once
  // uses up its five starts well within the 60 seconds.
  out += std::string("Restart=") + (install ? "no" : "always") + "\n";
  out += "RestartPreventExitStatus=78\nRestartSec=3\nKillSignal=SIGTERM\nKillMode=control-group\n";
  // A oneshot unit counts as starting until its program ends, so a start timeout would cut off a
  // long install. On stop the processes get SIGTERM and up to 300 seconds, with no SIGKILL
  // afterwards.
  out += "TimeoutStartSec=infinity\nTimeoutStopSec=300\nSendSIGKILL=no\nUMask=0077\nNoNewPrivileges=true\n";
  out += "PrivateTmp=true\nLimitNOFILE=65536\n";
  // The unit's name in every line it writes, which the logs find it by when
  // its writer had exited before the journal read them (web::Manager::journal).
  out += "SyslogIdentifier=vqx-task-" + task.id + "\n";
  if (install) out += "RemainAfterExit=yes\n";
  out += "[Install]\nWantedBy=default.target\n";
  return out;
}

}  // namespace vqx::tasks
