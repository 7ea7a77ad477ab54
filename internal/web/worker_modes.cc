/*
 * Decides what a site worker process may run, builds its environment and then turns the process
 * into that program. The generation's state says which site, package and entry the worker has,
 * while the pointers or the generation's candidate record say whether it may run at this moment,
 * so both must agree. Checks come first, then the environment and arguments are gathered, and only
 * the last step changes the process. Apart from the working directory nothing is altered before
 * the exec, so a failure leaves files as they were.
 */
#include "internal/web/worker_modes.h"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/catalog/install.h"
#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/web/fpm_pool.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"

namespace vqx::web {

namespace {

// A committed pointer's generation lists the worker on an enabled site.
bool committed(const std::string& dataRoot, const std::string& pointer, const std::string& worker) {
  auto pointed = readPointer(dataRoot, pointer);
  if (!pointed) return false;
  // A worker listed only on a disabled site does not count, so disabling a site in the committed
  // state is enough to refuse its worker.
  for (const auto& site : pointed->sites) {
    if (site.enabled && site.worker == worker) return true;
  }
  return false;
}

// A private JSON file of the generation holding strings only: an array
// (arguments) or an object (environment).
Result<core::Json> readStrings(const std::string& path, bool object) {
  auto value = workspace::read(path);
  if (!value) return std::unexpected(value.error());
  // The shape is checked before the items, because iterating an object yields its values and would
  // let the wrong kind of file pass the string test.
  if (object ? !value->is_object() : !value->is_array()) return core::fail("invalid worker file " + path);
  for (const auto& item : *value) {
    if (!item.is_string()) return core::fail("invalid worker file " + path);
  }
  return value;
}

}  // namespace

// Committed generations are asked first, so a worker that keeps its id in a newer generation may
// run without any candidate record.
Status workerAllowed(const std::string& dataRoot, const std::string& generation, const std::string& workerID) {
  for (const char* pointer : {"current", "active"}) {
    if (committed(dataRoot, pointer, workerID)) return core::ok();
  }
  auto candidate = workspace::read(generation + "/candidate.json");
  if (!candidate || !candidate->is_object()) return core::fail("site worker is no longer enabled");
  std::string bootID, start;
  std::int64_t pid = 0;
  // Missing or mistyped fields keep their empty or zero defaults instead of failing here; a pid
  // left at 0 is then refused by the pid < 2 test.
  if (auto b = candidate->find("bootID"); b != candidate->end() && b->is_string()) bootID = b->get<std::string>();
  if (auto s = candidate->find("start"); s != candidate->end() && s->is_string()) start = s->get<std::string>();
  if (auto p = candidate->find("pid"); p != candidate->end() && p->is_number_integer()) pid = p->get<std::int64_t>();
  auto boot = bootIdentity();
  if (!boot || *boot != bootID || pid < 2) return core::fail("site candidate belongs to an earlier boot");
  // Pids are reused, so a live pid alone proves nothing: the identity read now must equal the one
  // recorded as start.
  auto identity = processIdentity(static_cast<pid_t>(pid));
  if (!identity || *identity != start) return core::fail("site candidate controller is no longer running");
  return core::ok();
}

Result<std::vector<std::string>> cleanWorkerEnvironment(const std::string& home, const std::string& packageDir,
                                                        const std::map<std::string, std::string>& environment,
                                                        const Site& site) {
  // The map keeps names unique and sorted, which gives the output its order and lets a later
  // assignment replace an earlier default.
  std::map<std::string, std::string> env{
      {"LANG", "C.UTF-8"}, {"HOME", home}, {"PATH", packageDir + "/bin:/usr/bin:/bin"}};
  if (site.kind == "php") {
    env["LD_LIBRARY_PATH"] = packageDir + "/lib";
  } else {
    env["HOST"] = "127.0.0.1";
    env["PORT"] = std::to_string(site.port);
    env["NODE_ENV"] = "production";
  }
  if (site.kind == "node") {
    for (const auto& [name, value] : environment) {
      // The length 3 is explicit because the literal begins with a NUL, which would otherwise end
      // it at once. One bad entry refuses the whole environment instead of being dropped.
      if (!environmentName(name) || value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
          managedEnvironmentName(name)) {
        return core::fail("invalid or reserved worker environment entry");
      }
      env[name] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

Status executeWorker(const std::string& dataRoot, const std::string& revision, const std::string& workerID) {
  if (::geteuid() == 0) return core::fail("site workers require an unprivileged Linux account");
  // Both ids become parts of paths below, so they are checked before any path is built from them.
  if (!core::isLowerHex(revision, 32) || !core::isLowerHex(workerID, 32)) return core::fail("invalid worker identity");
  std::string generation = dataRoot + "/web/generations/" + revision;
  if (auto s = ownedPath(dataRoot, true, true); !s) return s;
  if (auto s = ownedPath(generation, true, true); !s) return s;

  auto json = workspace::read(generation + "/state.json");
  if (!json) return std::unexpected(json.error());
  auto state = stateFromJson(*json);
  if (!state) return std::unexpected(state.error());
  if (auto s = validate(dataRoot, *state); !s) return s;
  // The state carries its own revision, and it must equal the directory's name, so a state file
  // copied into another generation is refused.
  if (state->revision != revision) return core::fail("worker generation does not match");
  // Points into state, which therefore has to outlive every use of site below.
  const Site* found = nullptr;
  for (const auto& site : state->sites) {
    if (site.worker == workerID && site.enabled) {
      found = &site;
      break;
    }
  }
  if (!found) return core::fail("worker is absent from its generation");
  const Site& site = *found;
  // Being listed in its own generation is not enough, since old generations may still list a
  // worker that has been replaced.
  if (auto s = workerAllowed(dataRoot, generation, workerID); !s) return s;

  auto package = catalog::loadInstalled(dataRoot, site.packageID);
  if (!package) return std::unexpected(package.error());
  if (package->package.kind != site.kind) return core::fail("worker package kind mismatch");
  auto account = core::lookupAccountByUid(::geteuid());
  if (!account) return std::unexpected(account.error());

  std::map<std::string, std::string> environment;
  if (site.kind == "node") {
    auto values = readStrings(generation + "/" + workerID + ".env.json", true);
    if (!values) return std::unexpected(values.error());
    for (const auto& [name, value] : values->items()) environment[name] = value.get<std::string>();
  }
  auto env = cleanWorkerEnvironment(account->home, package->dir, environment, site);
  if (!env) return std::unexpected(env.error());

  std::vector<std::string> arguments;
  std::string program;
  if (site.kind == "php") {
    auto values = readStrings(generation + "/" + workerID + ".php.json", false);
    // The argument file is optional for PHP: ENOENT means no extra arguments, while an unreadable
    // or malformed file stops the worker.
    if (values) {
      for (const auto& value : *values) arguments.push_back(value.get<std::string>());
    } else if (values.error().code != ENOENT) {
      return std::unexpected(values.error());
    }
    // The extra arguments come before the fixed ones. FPM has to stay in the foreground, because
    // the unit follows this very process.
    arguments.insert(arguments.end(), {"--nodaemonize", "--fpm-config", generation + "/" + workerID + ".conf"});
    program = "php-fpm";
  } else {
    std::string entry = site.root + "/" + site.entry;
    if (auto s = ownedPath(entry, false, false); !s) return s;
    arguments.push_back(entry);
    program = "node";
  }
  auto executable = package->package.executables.find(program);
  if (executable == package->package.executables.end()) return core::fail("worker executable is missing");
  std::string path = package->dir + "/" + executable->second;
  // The working directory survives the exec, so the site's program starts in its root.
  if (::chdir(site.root.c_str()) != 0) return std::unexpected(core::pathError("chdir", site.root, errno));
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // A successful exec never comes back, so whatever is returned here is an error.
  return std::unexpected(core::execReplace(argv, *env));
}



}  // namespace vqx::web
