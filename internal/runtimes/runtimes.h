// The runtime tools the command line hands over to: the selected PHP, Bun
// and Node.js programs, each loaded and verified from its installed package,
// and the complete program, arguments and environment a tool run replaces
// the process with. The Bun and Node.js default changes live here because
// they check the executables. Registration, selection, pins and site
// runtimes are in registration.h, selection.h and site_runtime.h; the
// environments in tool_environment.h.
//
// The *In forms take the directory whose pins apply; the others use the
// working directory. Nothing here runs a program: a ToolRun is handed to
// core::execReplace by the command line.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/runtimes/registration.h"
#include "internal/runtimes/tool_environment.h"

namespace vqx::catalog {
struct Client;
}

namespace vqx::runtimes {

// An executable of an installed package.
struct ToolPath {
  std::string executable;
  std::string packageDirectory;
};

// What replaces the process: argv[0] is the program's full path.
struct ToolRun {
  std::vector<std::string> argv;
  Environment env;
};

// php or php-fpm of the PHP selected in the directory, its package loaded and
// verified: "package lacks NAME" when the package has no such program.
Result<ToolPath> executableWithClient(const std::string& directory, const std::string& dataRoot,
                                      const std::string& name, const catalog::Client& client);
// The path of php or php-fpm for the working directory, printed with a line
// break on standard output.
Status showWhichWithClient(const std::string& dataRoot, const std::string& name, const catalog::Client& client);

// Bun for a selector (empty: the one selected in the directory), its package
// verified and equal to the selection in id, kind, version and line, and its
// program exactly bin/bun. Returns the selection too.
struct BunExecutable {
  ToolPath path;
  Registration selection;
};
Result<BunExecutable> bunExecutableIn(const std::string& directory, const std::string& dataRoot,
                                      const std::string& selector, const catalog::Client& client);
Result<ToolPath> bunExecutableWithClient(const std::string& dataRoot, const std::string& selector,
                                         const catalog::Client& client);

// A Node.js tool (node, npm, npx, corepack, ...) of the Node.js a selector
// names (empty: the one selected in the directory): "Node.js VERSION does
// not include TOOL" when the package has no such program. The commands
// always pass an empty selector.
Result<ToolPath> nodeExecutableIn(const std::string& directory, const std::string& dataRoot, const std::string& tool,
                                  const std::string& selector, const catalog::Client& client);
Result<ToolPath> nodeExecutableWithClient(const std::string& dataRoot, const std::string& tool,
                                          const std::string& selector, const catalog::Client& client);

// Makes the Bun registration the version (without a leading "v") names the
// default once its executable checks out; the lookup is repeated under the
// workspace lock and must find the identical registration ("Bun changed
// while selecting it; try again"). Returns the registration.
Result<Registration> setBunDefault(const std::string& dataRoot, const std::string& version,
                                   const catalog::Client& client);
// The Node.js default for a selector (one leading "v" dropped): the package
// verified, the lookup repeated under the lock and required to give the
// same id ("Node.js changed while selecting it; try again").
Result<Registration> setNodeDefault(const std::string& dataRoot, const std::string& selector,
                                    const catalog::Client& client);

// The registrations of one kind and its default id, as bun list and node
// list print them: {"default": id or "", "installed": [...]}.
struct KindListing {
  std::string defaultID;
  std::vector<Registration> installed;
};
Result<KindListing> kindListing(const std::string& dataRoot, const std::string& kind);

// The php passthrough: the selected PHP with the settings' arguments before
// the user's, and phpEnvironment.
Result<ToolRun> phpRunIn(const std::string& directory, const std::string& dataRoot,
                         const std::vector<std::string>& args, const Environment& caller,
                         const catalog::Client& client);

// bun or bunx: the arguments checked first, then the selected Bun, its
// private user directories created (each must be private; a wrong existing
// one is refused, never repaired), and bunEnvironment.
Result<ToolRun> bunRunIn(const std::string& directory, const std::string& dataRoot, const std::string& tool,
                         const std::vector<std::string>& args, const Environment& caller,
                         const catalog::Client& client);

// A Node.js tool: the selected line's private user directory created, the
// tool's program, Corepack's shim directory, and nodeEnvironment.
Result<ToolRun> nodeRunIn(const std::string& directory, const std::string& dataRoot, const std::string& tool,
                          const std::vector<std::string>& args, const Environment& caller,
                          const catalog::Client& client);

// debug or coverage: the selected PHP with Xdebug switched on and SPX off in
// memory for its line (nothing is saved; no site's settings apply), then
// debugInvocation over composerEnvironment.
Result<ToolRun> debugRunIn(const std::string& directory, const std::string& dataRoot, const std::string& mode,
                           const std::vector<std::string>& args, const Environment& caller,
                           const catalog::Client& client);

// Composer: the selected PHP with the settings' arguments, then the PHAR,
// then the user's arguments, in composerEnvironment.
Result<ToolRun> composerRunIn(const std::string& directory, const std::string& dataRoot, const std::string& phar,
                              const std::vector<std::string>& args, const Environment& caller,
                              const catalog::Client& client);

}  // namespace vqx::runtimes
