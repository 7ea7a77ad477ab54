/*
 * Finds the installed PHP, Bun or Node.js package that applies to a directory and builds the
 * ToolRun, an argument vector plus environment, with which the tool is to be started. Each run
 * builder selects a registration, loads its package, then combines the program path, managed
 * arguments and the caller's arguments; the first error ends it. Bun and Node.js runs also create
 * private per-line user directories beforehand. The default setters verify a package first and
 * write the workspace state under its lock. The variants without a directory parameter use the
 * working directory.
 */
#include "internal/runtimes/runtimes.h"

#include <cstdio>
#include <functional>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/core/text.h"
#include "internal/phpconfig/arguments.h"
#include "internal/phpconfig/settings.h"
#include "internal/runtimes/php_tool.h"
#include "internal/runtimes/selection.h"
#include "internal/workspace/workspace.h"

namespace vqx::runtimes {

namespace {

// A compatibility line names a directory of the data root; one that is not a
// plain name would lead out of it.
Status plainLine(const Registration& selection) {
  const auto& line = selection.compatibilityLine;
  // The line becomes one path component below bun-user or node-user. An empty line or "." would
  // name that shared parent itself and ".." the data root, while a NUL would cut the path short
  // once it is passed on as a C string. "1.3" or "22" passes.
  if (line.empty() || line == "." || line == ".." || line.find('/') != std::string::npos ||
      line.find('\0') != std::string::npos) {
    return core::fail("invalid compatibility line " + core::quote(line));
  }
  return {};
}

// Creates each directory in order when missing and requires each to be a
// private directory of the account; nothing existing is changed.
Status ensurePrivate(const std::vector<std::string>& directories) {
  for (const auto& d : directories) {
    // The first failure stops the loop and leaves the directories made before it in place. Callers
    // list parents before children, so a parent has been checked before anything is created inside
    // it.
    if (auto ok = workspace::ensure(d); !ok) return ok;
  }
  return {};
}

}  // namespace

Result<ToolPath> executableWithClient(const std::string& directory, const std::string& dataRoot,
                                      const std::string& name, const catalog::Client& client) {
  auto selected = selectedPHPProgram(directory, dataRoot, name, client);
  if (!selected) return std::unexpected(selected.error());
  // The package directory travels with the program path because the environment builders derive
  // library and bin paths from it.
  return ToolPath{selected->executable, selected->installed.dir};
}

Status showWhichWithClient(const std::string& dataRoot, const std::string& name, const catalog::Client& client) {
  auto directory = workingDirectory();
  if (!directory) return std::unexpected(directory.error());
  auto tool = executableWithClient(*directory, dataRoot, name, client);
  if (!tool) return std::unexpected(tool.error());
  std::printf("%s\n", tool->executable.c_str());
  // printf only fills a buffer, so a full disk or closed output may show up no earlier than this
  // flush.
  if (std::fflush(stdout) != 0) return core::fail("write standard output failed");
  return {};
}

// Joins the registration stored in the workspace with the package loaded for its id, and accepts
// them only if they agree. The registration is returned as well because bunRunIn needs its
// compatibility line.
Result<BunExecutable> bunExecutableIn(const std::string& directory, const std::string& dataRoot,
                                      const std::string& selector, const catalog::Client& client) {
  auto selection = selectIn(directory, dataRoot, "bun", selector, client);
  if (!selection) return std::unexpected(selection.error());
  auto installed = catalog::loadInstalled(client, dataRoot, selection->id);
  if (!installed) return std::unexpected(installed.error());
  const auto& package = installed->package;
  auto program = package.executables.find("bun");
  // The end() test must stay ahead of program->second, which would otherwise dereference a missing
  // entry. The last comparison rebuilds a registration from the package, so a stored version of
  // 1.2.8 for a 1.2.9 package is refused even though the id still loads.
  if (package.kind != "bun" || program == package.executables.end() || program->second != "bin/bun" ||
      registrationOf(package) != *selection) {
    return core::fail("installed Bun registration does not match its authenticated package");
  }
  return BunExecutable{{core::joinPath(installed->dir, "bin/bun"), installed->dir}, *selection};
}

Result<ToolPath> bunExecutableWithClient(const std::string& dataRoot, const std::string& selector,
                                         const catalog::Client& client) {
  auto directory = workingDirectory();
  if (!directory) return std::unexpected(directory.error());
  auto bun = bunExecutableIn(*directory, dataRoot, selector, client);
  if (!bun) return std::unexpected(bun.error());
  return bun->path;
}

namespace {

// The tool's program in the selected Node.js's package, loaded and verified.
Result<ToolPath> nodeProgram(const Registration& selection, const std::string& dataRoot, const std::string& tool,
                             const catalog::Client& client) {
  auto installed = catalog::loadInstalled(client, dataRoot, selection.id);
  if (!installed) return std::unexpected(installed.error());
  auto program = installed->package.executables.find(tool);
  // A tool that the package lacks and one listed with an empty path give the same error, such as
  // "Node.js 22.4.0 does not include yarn".
  if (program == installed->package.executables.end() || program->second.empty()) {
    return core::fail("Node.js " + selection.version + " does not include " + tool);
  }
  // Unlike Bun's fixed bin/bun, the relative path comes from the package's own table, so it is
  // joined and then normalised.
  return ToolPath{core::cleanPath(core::joinPath(installed->dir, program->second)), installed->dir};
}

}  // namespace

// A selector given here outranks the directory's pin: with .node-version at v20, "v22" still
// yields 22. An empty selector leaves the choice to the pin or the stored default.
Result<ToolPath> nodeExecutableIn(const std::string& directory, const std::string& dataRoot, const std::string& tool,
                                  const std::string& selector, const catalog::Client& client) {
  auto selection = selectIn(directory, dataRoot, "node", selector, client);
  if (!selection) return std::unexpected(selection.error());
  return nodeProgram(*selection, dataRoot, tool, client);
}

Result<ToolPath> nodeExecutableWithClient(const std::string& dataRoot, const std::string& tool,
                                          const std::string& selector, const catalog::Client& client) {
  auto directory = workingDirectory();
  if (!directory) return std::unexpected(directory.error());
  return nodeExecutableIn(*directory, dataRoot, tool, selector, client);
}

namespace {

// Sets the kind's default to the registration under the workspace lock when
// the lookup, repeated there, still finds it (the same id names the same
// package, so its fields are equal too).
Status defaultUnderLock(const std::string& dataRoot, const std::string& kind, const Registration& chosen,
                        const std::function<Result<Registration>()>& lookupAgain, const std::string& changed) {
  return workspace::withLock(dataRoot, [&]() -> Status {
    // The caller's first lookup ran without the lock, so another process may have replaced or
    // removed the runtime since. A failed lookup and a different result are both reported with the
    // caller's "changed" message.
    auto again = lookupAgain();
    if (!again || *again != chosen) return core::fail(changed);
    // The state is read inside the lock, so saving it back keeps what other lock holders wrote
    // before; a copy loaded earlier would undo their changes.
    auto state = workspace::load(dataRoot);
    if (!state) return std::unexpected(state.error());
    state->defaults[kind] = chosen.id;
    return workspace::save(dataRoot, *state);
  });
}

}  // namespace

Result<Registration> setBunDefault(const std::string& dataRoot, const std::string& version,
                                   const catalog::Client& client) {
  auto chosen = installedSelection(dataRoot, "bun", version);
  if (!chosen) return chosen;
  auto directory = workingDirectory();
  if (!directory) return std::unexpected(directory.error());
  // Called for its checks alone: a package that fails to load or does not match its registration
  // must not become the default. The path it returns is not used.
  auto bun = bunExecutableIn(*directory, dataRoot, version, client);
  if (!bun) return std::unexpected(bun.error());
  auto done = defaultUnderLock(
      dataRoot, "bun", *chosen, [&] { return installedSelection(dataRoot, "bun", version); },
      "Bun changed while selecting it; try again");
  if (!done) return std::unexpected(done.error());
  return chosen;
}

Result<Registration> setNodeDefault(const std::string& dataRoot, const std::string& selector,
                                    const catalog::Client& client) {
  auto chosen = nodeInstalledSelection(dataRoot, selector);
  if (!chosen) return chosen;
  // Only the outcome matters here, so that a package that cannot be loaded is refused before the
  // state is touched.
  auto loaded = catalog::loadInstalled(client, dataRoot, chosen->id);
  if (!loaded) return std::unexpected(loaded.error());
  auto done = defaultUnderLock(
      dataRoot, "node", *chosen,
      [&] { return nodeInstalledSelection(dataRoot, selector); },
      "Node.js changed while selecting it; try again");
  if (!done) return std::unexpected(done.error());
  return chosen;
}

// Reads one snapshot without taking the lock. defaultID keeps its initial value when the kind has
// no stored default, and the runtimes keep their stored order.
Result<KindListing> kindListing(const std::string& dataRoot, const std::string& kind) {
  auto state = workspace::load(dataRoot);
  if (!state) return std::unexpected(state.error());
  KindListing listing;
  if (auto d = state->defaults.find(kind); d != state->defaults.end()) listing.defaultID = d->second;
  for (const auto& r : state->runtimes) {
    if (r.kind == kind) listing.installed.push_back(r);
  }
  return listing;
}

Result<ToolRun> phpRunIn(const std::string& directory, const std::string& dataRoot,
                         const std::vector<std::string>& args, const Environment& caller,
                         const catalog::Client& client) {
  auto php = configuredPHPExecutableIn(directory, dataRoot, "php", "", client);
  if (!php) return std::unexpected(php.error());
  // The settings are a result of their own inside the lookup's result, so PHP can be found while
  // its settings are unreadable. A run needs both and stops here instead of starting PHP without
  // the stored limits.
  if (!php->settings) return std::unexpected(php->settings.error());
  ToolRun run{{php->executable}, phpEnvironment(php->packageDirectory, caller)};
  run.argv.insert(run.argv.end(), php->arguments.begin(), php->arguments.end());
  // Stored settings go before the caller's arguments, because PHP stops reading its own options at
  // the script name and would hand later ones to the script. An example is php -d
  // memory_limit=256M -r "echo 1;".
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  return run;
}

Result<ToolRun> bunRunIn(const std::string& directory, const std::string& dataRoot, const std::string& tool,
                         const std::vector<std::string>& args, const Environment& caller,
                         const catalog::Client& client) {
  // Checked ahead of the selection, so a refused upgrade gives the same answer with no Bun
  // installed and creates no directories.
  auto accepted = bunPassthroughArguments(tool, args);
  if (!accepted) return std::unexpected(accepted.error());
  auto bun = bunExecutableIn(directory, dataRoot, "", client);
  if (!bun) return std::unexpected(bun.error());
  const auto& line = bun->selection.compatibilityLine;
  // Has to pass before the line is used to build a path, since the directories are created right
  // after.
  if (auto ok = plainLine(bun->selection); !ok) return std::unexpected(ok.error());
  const std::string user = bunUserDirectory(dataRoot, line);
  if (auto ok = ensurePrivate({core::joinPath(dataRoot, "bun-user"), user, core::joinPath(user, "bin"),
                               core::joinPath(user, "global"), core::joinPath(user, "cache"),
                               core::joinPath(user, "transpiler-cache")});
      !ok) {
    return std::unexpected(ok.error());
  }
  ToolRun run{{bun->path.executable}, bunEnvironment(dataRoot, bun->path.packageDirectory, line, caller)};
  // argv[0] is the bun program for bunx too; the accepted arguments then already begin with "x".
  run.argv.insert(run.argv.end(), accepted->begin(), accepted->end());
  return run;
}

Result<ToolRun> nodeRunIn(const std::string& directory, const std::string& dataRoot, const std::string& tool,
                          const std::vector<std::string>& args, const Environment& caller,
                          const catalog::Client& client) {
  // Selects here instead of calling nodeExecutableIn, because the registration's compatibility
  // line is needed again for the user directory and the environment.
  auto selection = selectIn(directory, dataRoot, "node", "", client);
  if (!selection) return std::unexpected(selection.error());
  if (auto ok = plainLine(*selection); !ok) return std::unexpected(ok.error());
  auto program = nodeProgram(*selection, dataRoot, tool, client);
  if (!program) return std::unexpected(program.error());
  const std::string user = nodeUserDirectory(dataRoot, selection->compatibilityLine);
  if (auto ok = ensurePrivate({core::joinPath(dataRoot, "node-user"), user, core::joinPath(user, "bin")}); !ok) {
    return std::unexpected(ok.error());
  }
  // The bin directory passed along is the one just ensured, which is where Corepack's enable and
  // disable are told to put their shims.
  auto arguments = nodeToolArguments(tool, args, core::joinPath(user, "bin"));
  if (!arguments) return std::unexpected(arguments.error());
  ToolRun run{{program->executable},
              nodeEnvironment(dataRoot, program->packageDirectory, selection->compatibilityLine, caller)};
  run.argv.insert(run.argv.end(), arguments->begin(), arguments->end());
  return run;
}

Result<ToolRun> debugRunIn(const std::string& directory, const std::string& dataRoot, const std::string& mode,
                           const std::vector<std::string>& args, const Environment& caller,
                           const catalog::Client& client) {
  // Takes the program without its prepared arguments, since the settings have to be altered before
  // they are turned into arguments.
  auto selected = selectedPHPProgram(directory, dataRoot, "php", client);
  if (!selected) return std::unexpected(selected.error());
  const auto& installed = selected->installed;
  auto settings = phpconfig::read(dataRoot);
  if (!settings) return std::unexpected(settings.error());
  // The line's entry outranks the defaults, so this switches Xdebug on and
  // SPX off whatever is stored; its limits stay. Never saved.
  auto& line = settings->versions[installed.package.compatibilityLine];
  // Replaces the line's whole extension map, so other extension switches stored for this line do
  // not apply to the run. The reference points into the local settings, and operator[] has added
  // an entry if the line had none.
  line.extensions = {{"xdebug", true}, {"spx", false}};
  // Fails when the package lacks Xdebug, so a debug run ends here with an error instead of
  // starting without the debugger.
  auto arguments = phpconfig::argumentsFor(*settings, installed.package, installed.dir, "");
  if (!arguments) return std::unexpected(arguments.error());
  // Composer's environment is used because it puts the package's bin first in PATH, so a "php"
  // started by the debugged program is the same build. debugInvocation then replaces the caller's
  // Xdebug variables.
  auto [phpArguments, env] = debugInvocation(mode, std::move(*arguments), composerEnvironment(installed.dir, caller));
  ToolRun run{{selected->executable}, std::move(env)};
  run.argv.insert(run.argv.end(), phpArguments.begin(), phpArguments.end());
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  return run;
}

Result<ToolRun> composerRunIn(const std::string& directory, const std::string& dataRoot, const std::string& phar,
                              const std::vector<std::string>& args, const Environment& caller,
                              const catalog::Client& client) {
  auto php = configuredPHPExecutableIn(directory, dataRoot, "php", "", client);
  if (!php) return std::unexpected(php.error());
  if (!php->settings) return std::unexpected(php->settings.error());
  ToolRun run{{php->executable}, composerEnvironment(php->packageDirectory, caller)};
  run.argv.insert(run.argv.end(), php->arguments.begin(), php->arguments.end());
  // The phar sits between PHP's options and the caller's arguments, so PHP takes it as the script
  // and passes options such as --no-dev on to Composer.
  run.argv.push_back(phar);
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  return run;
}

}  // namespace vqx::runtimes
