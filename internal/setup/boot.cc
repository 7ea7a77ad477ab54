// Boot startup for setup: its facts from the account's startup manager, and
// enabling it through `vqx startup enable`, whose dialogue (sudo may ask on
// the terminal) stays the command's own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/setup/execution.h"
#include "internal/startup/startup.h"
#include "internal/workspace/daemon_environment.h"

namespace vqx::setup {

// Does not fail as a whole: a problem is stored in the error field beside whatever facts could be
// gathered, and the caller decides whether it matters.
SetupStartupFacts bootStartupFacts(const std::string& root) {
  SetupStartupFacts facts;
  auto manager = startup::newStartupManager(root);
  if (!manager) {
    facts.error = manager.error().message;
    return facts;
  }
  if (auto unit = manager->configuredUnit(); unit) {
    facts.configured = true;
  } else if (!unit.error().is(ENOENT)) {
    // ENOENT only means that no unit is configured, which is an ordinary answer and not an error.
    facts.error = unit.error().message;
  }
  core::Json status = manager->status();
  // The type is checked first because get would throw on another type; a missing key leaves the
  // default.
  if (auto it = status.find("bootEnabled"); it != status.end() && it->is_boolean()) {
    facts.bootEnabled = it->get<bool>();
  }
  // An error in the status replaces one kept from the unit lookup.
  if (auto it = status.find("error"); it != status.end() && it->is_string()) facts.error = it->get<std::string>();
  return facts;
}

Status enableBootStartup(const core::Context& ctx, const std::string& root, std::FILE* progress) {
  auto executable = core::executablePath();
  if (!executable) return std::unexpected(executable.error());
  auto env = workspace::daemonEnvironment(core::processEnvironment(), root);
  // Passed on so that the child looks for its configuration where this process does; an empty
  // value counts as unset.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    env.push_back(std::string("XDG_CONFIG_HOME=") + config);
  }
  core::SpawnOptions options;
  options.argv = {*executable, "startup", "enable"};
  options.env = std::move(env);
  options.in = core::Stdio::inherit();
  core::RunOptions limits;
  limits.context = ctx;
  // Both streams arrive in one buffer, so a single write below shows errors as well.
  limits.stderrMode = core::RunOptions::Stderr::merge;
  limits.maxStdout = 1 << 20;
  auto ran = core::run(std::move(options), limits);
  if (!ran) return std::unexpected(ran.error());
  // Written before the result is examined, so the command's own text is shown even when it failed
  // or was cancelled.
  std::fwrite(ran->out.data(), 1, ran->out.size(), progress);
  std::fflush(progress);
  if (ran->cancelled) return std::unexpected(ctx.err());
  if (!ran->status.success()) return core::fail("vqx startup enable failed: " + core::exitText(ran->status));
  return core::ok();
}

}  // namespace vqx::setup
