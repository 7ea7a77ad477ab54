/*
 * Checks and runs the task and tinker commands. The validator looks only at words and options; the
 * command relies on that and indexes the words without testing them again. Task requests go
 * through a web account to the tasks library and the answer is printed, while tinker works out the
 * PHP run for a Laravel site and replaces this process with it.
 */
#include "cmd/vqx/project_tasks.h"

#include <set>

#include <nlohmann/json.hpp>

#include "cmd/vqx/output.h"
#include "cmd/vqx/php.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/phpconfig/arguments.h"
#include "internal/runtimes/tool_environment.h"
#include "internal/tasks/tasks.h"
#include "internal/web/account.h"
#include "internal/web/manager.h"

namespace vqx::cli {

namespace {

// This is only the message; knownTaskKind decides, so a new kind needs both changed.
const char* kKindChoice = "choose queue, scheduler, reverb, frontend, composer-install or npm-install";
const char* kPortRule = "only frontend and Reverb tasks accept a port from 1024 to 65535";

Claim validateTinker(const Words& words, const OptionMap& options) {
  if (words.size() != 2) return claim(core::fail("use vqx tinker DOMAIN"));
  if (!options.empty()) return claim(core::fail("tinker takes no management flags"));
  if (auto domain = web::domain(words[1]); !domain) return claim(std::unexpected(domain.error()));
  return claim();
}

// Returns only on failure, since on success PHP has taken the process over. Site kind, package and
// artisan are checked before chdir, so those refusals leave the working directory alone.
Status tinker(const web::Manager& manager, const std::string& dataRoot, const std::string& domain) {
  auto pointed = web::stateFor(dataRoot);
  if (!pointed) return std::unexpected(pointed.error());
  auto site = web::find(*pointed, domain);
  if (!site) return std::unexpected(site.error());
  if (site->kind != "php") return core::fail("Tinker requires a PHP Laravel site");
  auto package = manager.load(dataRoot, site->packageID);
  if (!package) return std::unexpected(package.error());
  std::string project = site->root;
  // The project is the parent of a web root named public: /srv/app/public gives /srv/app, /public
  // gives /, and /srv/app is used as it is.
  if (auto slash = project.rfind('/'); slash != std::string::npos && project.substr(slash + 1) == "public") {
    project = slash == 0 ? "/" : project.substr(0, slash);
  }
  if (!web::ownedPath(core::joinPath(project, "artisan"), false, false)) {
    return core::fail("this site does not contain Laravel's artisan command");
  }
  // artisan is passed below as a relative name, so PHP must start in the project directory.
  if (::chdir(project.c_str()) != 0) return std::unexpected(core::pathError("chdir", project, errno));
  auto options = phpconfig::arguments(dataRoot, package->dir, site->id, package->package);
  if (!options) return std::unexpected(options.error());
  auto php = package->package.executables.find("php");
  if (php == package->package.executables.end()) return core::fail("package lacks php");
  runtimes::ToolRun run;
  run.argv = {package->dir + "/" + php->second};
  // PHP takes its own options only before the script name; after artisan they would go to the
  // script.
  run.argv.insert(run.argv.end(), options->begin(), options->end());
  run.argv.insert(run.argv.end(), {"artisan", "tinker"});
  run.env = runtimes::composerEnvironment(package->dir, core::processEnvironment());
  // The run is already complete, so the callback ignores the directory it is handed.
  return replaceProcess([&](const std::string&) -> Result<runtimes::ToolRun> { return run; });
}

}  // namespace

Claim validateTaskInvocation(const Words& words, const OptionMap& options) {
  if (words.empty() || (words[0] != "task" && words[0] != "tinker")) return notClaimed();
  if (words[0] == "tinker") return validateTinker(words, options);
  if (words.size() < 3) {
    return claim(core::fail("use vqx task list DOMAIN or vqx task start|stop|restart|logs DOMAIN KIND"));
  }
  if (auto domain = web::domain(words[2]); !domain) return claim(std::unexpected(domain.error()));
  const std::string& action = words[1];
  if (action == "list") {
    if (words.size() != 3) return claim(core::fail("use vqx task list DOMAIN"));
  } else if (action == "start" || action == "restart" || action == "stop" || action == "logs") {
    // The length test must come first, as words[3] is read right after it.
    if (words.size() != 4 || !tasks::knownTaskKind(words[3])) return claim(core::fail(kKindChoice));
  } else {
    return claim(core::fail("unknown project task command"));
  }
  const bool starts = action == "start" || action == "restart";
  for (const auto& [name, value] : options) {
    if (name == "json" || (starts && (name == "port" || name == "autostart"))) continue;
    return claim(core::fail("--" + name + " is not valid for this command"));
  }
  if (auto autostart = options.find("autostart");
      autostart != options.end() && autostart->second != "on" && autostart->second != "off") {
    return claim(core::fail("--autostart accepts on or off"));
  }
  // A port gets this far only with start or restart, so words[3] exists. For reverb, 1024 and
  // 65535 pass while 80 and 65536 fail, and the digits test refuses +9000 however it would parse.
  if (auto port = options.find("port"); port != options.end()) {
    const std::string& text = port->second;
    auto value = core::parseInt(text);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || !value || *value < 1024 || *value > 65535 || (words[3] != "reverb" && words[3] != "frontend")) {
      return claim(core::fail(kPortRule));
    }
  }
  return claim();
}

Status taskCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                   const OptionMap& options, bool json) {
  auto manager = web::newManager(dataRoot);
  if (!manager) return std::unexpected(manager.error());
  // tinker must leave first, because its words[1] is a domain and not an action.
  if (words[0] == "tinker") return tinker(*manager, dataRoot, words[1]);
  const tasks::Tasks tasks{web::Account(*manager)};
  if (words[1] == "list") {
    auto rows = tasks.projectTasks(context, words[2]);
    if (!rows) return std::unexpected(rows.error());
    core::Json list = core::Json::array();
    for (const auto& row : *rows) list.push_back(tasks::toJson(row));
    return output(list, true);
  }
  int port = 0;
  // Port 0 stands for no port given; validated text parses, so the fallback does not come into
  // play.
  if (auto value = optionValue(options, "port"); !value.empty()) port = static_cast<int>(core::parseInt(value).value_or(0));
  auto outcome = tasks.taskAction(context, words[2], words[3], words[1], port, optionValue(options, "autostart"));
  if (!outcome) return std::unexpected(outcome.error());
  // The json option matters only for logs; a list or a task is output with the JSON flag set
  // either way.
  if (words[1] != "logs") return output(tasks::toJson(outcome->task), true);
  if (json) return output(core::Json(outcome->logs), true);
  // printMessage ends the text with the line feed it may lack.
  if (outcome->logs.empty()) return core::ok();
  return printMessage(outcome->logs);
}

}  // namespace vqx::cli
