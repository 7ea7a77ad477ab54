// The project task mode a task unit starts: every start re-verifies the
// record, the unit, the site, the project folder and the package, then
// becomes the task's program in an environment of its own making.
#include <unistd.h>

#include <cerrno>

#include "internal/core/process.h"
#include "internal/devtools/composer.h"
#include "internal/phpconfig/arguments.h"
#include "internal/tasks/tasks.h"
#include "internal/web/fpm_pool.h"
#include "internal/web/generations.h"

namespace vqx::tasks {

namespace {

// Names an environment file may not set, because they steer the dynamic loader, the program
// search, the home and data directories or Node's options. The LD_ test is by prefix, so
// LD_PRELOAD is caught as well as LD_LIBRARY_PATH.
bool reservedTaskVariable(const std::string& name) {
  return name.starts_with("LD_") || name == "PATH" || name == "HOME" || name == "VQX_HOME" || name == "NODE_OPTIONS";
}

}  // namespace

// Returns only with an error: on success the process has become the task's program, under the same
// process id that systemd started.
Status executeProjectTask(const std::string& dataRoot, const std::string& id) {
  auto account = web::newAccount(dataRoot);
  if (!account) return std::unexpected(account.error());
  const Tasks tasks{*account};
  auto loaded = tasks.loadTask(id);
  // loadTask can hand back a filled record together with an error, so the status must be judged
  // before the task is used.
  if (!loaded.status) return loaded.status;
  const ProjectTask& task = loaded.task;
  if (!task.enabled) return core::fail("project task is disabled");
  // The record has to be loaded first, since it holds the digest the unit is compared with.
  if (auto s = tasks.checkTaskUnit(task); !s) return s;

  auto pointed = web::stateFor(dataRoot);
  if (!pointed) return std::unexpected(pointed.error());
  auto site = web::find(*pointed, task.domain);
  // The domain finds the site and the id confirms it. A domain registered again under a new id
  // therefore does not inherit the old site's task.
  if (!site || site->id != task.siteID) return core::fail("project task no longer belongs to its registered site");
  // The folder is worked out again from the site as it is now. If its root went from /a/public to
  // /b/public, the result is /b and no longer equals the recorded /a.
  auto root = taskProjectRoot(task.kind, *site);
  if (!root || *root != task.root) return core::fail("project location changed; restart this task explicitly");
  auto package = tasks.web.load(dataRoot, task.packageID);
  if (!package) return std::unexpected(package.error());
  if (package->package.kind != taskRuntimeKind(task.kind)) {
    return core::fail("task runtime kind differs from its verified package");
  }

  const std::string& dir = package->dir;
  // The package's bin directory comes first in PATH, so a php or node started by the task is the
  // package's before the system's.
  std::vector<std::string> env{"HOME=" + tasks.web.home(), "PATH=" + dir + "/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                               "LD_LIBRARY_PATH=" + dir + "/lib", "VQX_HOME=" + dataRoot};
  if (!task.environmentFile.empty()) {
    auto values = web::readEnvironment(task.environmentFile);
    if (!values) return std::unexpected(values.error());
    for (const auto& [name, value] : *values) {
      // One reserved name stops the start; it is not skipped, so the file cannot be half applied.
      if (reservedTaskVariable(name)) return core::fail("reserved project task environment variable");
      env.push_back(name + "=" + value);
    }
  }
  if (task.kind == "frontend") {
    env.push_back("HOST=127.0.0.1");
    env.push_back("PORT=" + std::to_string(task.port));
  }

  const bool php = taskRuntimeKind(task.kind) == "php";
  std::vector<std::string> arguments;
  if (task.kind == "queue") {
    arguments = {"artisan", "queue:work", "--sleep=3", "--tries=3", "--timeout=90", "--no-interaction"};
  } else if (task.kind == "scheduler") {
    arguments = {"artisan", "schedule:work", "--no-interaction"};
  } else if (task.kind == "reverb") {
    arguments = {"artisan", "reverb:start", "--host=127.0.0.1", "--port=" + std::to_string(task.port),
                 "--no-interaction"};
  } else if (task.kind == "composer-install") {
    // Composer is a script run by php, so its path takes the place that artisan has for the other
    // kinds.
    auto composer = devtools::newComposer(dataRoot).installed();
    if (!composer) return std::unexpected(composer.error());
    arguments = {composer->path, "install", "--no-interaction"};
  } else if (task.kind == "frontend") {
    // The bare "--" ends npm's own options; what follows is passed on to the project's dev script.
    arguments = {"run", "dev", "--", "--host", "127.0.0.1", "--port", std::to_string(task.port)};
  } else if (task.kind == "npm-install") {
    arguments = {"ci"};
  } else {
    return core::fail("unknown task");
  }
  const std::string program = php ? "php" : "npm";
  auto listed = package->package.executables.find(program);
  if (listed == package->package.executables.end()) {
    return core::fail(php ? "PHP package lacks php" : "Node package lacks npm");
  }
  const std::string path = dir + "/" + listed->second;

  // The working directory must change before the exec, because "artisan" is a relative name and
  // npm looks for package.json from there.
  if (::chdir(task.root.c_str()) != 0) return std::unexpected(core::pathError("chdir", task.root, errno));
  std::vector<std::string> argv{path};
  if (php) {
    auto options = phpconfig::arguments(dataRoot, dir, task.siteID, package->package);
    if (!options) return std::unexpected(options.error());
    // PHP's own options go between the program and the script. After the script name they would be
    // handed to the script instead.
    argv.insert(argv.end(), options->begin(), options->end());
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::unexpected(core::execReplace(argv, env));
}

}  // namespace vqx::tasks
