/*
 * Maps the node management words to catalog and runtime operations, and starts Node.js tools in
 * place of this process. nodeCommand obtains one catalog client up front and passes it to the
 * actions that need it directly, so a failure there ends every action, even an unknown one.
 * execNode builds its run from the working directory that replaceProcess supplies.
 */
#include "cmd/vqx/node.h"

#include "cmd/vqx/catalog.h"
#include "cmd/vqx/commands.h"
#include "cmd/vqx/php.h"
#include "internal/catalog/client.h"
#include "internal/core/process.h"
#include "internal/runtimes/runtimes.h"
#include "internal/runtimes/selection.h"

namespace vqx::cli {

Status nodeCommand(const core::Context&, const CommandInput& input) {
  const auto& action = input.word(1);
  const auto& root = input.dataRoot;
  auto found = catalogClient(input);
  if (!found) return std::unexpected(found.error());
  const auto& client = **found;
  if (action == "install") {
    std::string selector = input.word(2);
    // One leading v is dropped, so v22 and 22 select the same version.
    if (selector.starts_with('v')) selector.erase(0, 1);
    // The input is const, so preview is cleared on a copy; node installs ignore that setting.
    CommandInput stable = input;
    stable.preview = false;
    return installRuntimeCommand(stable, "node", selector);
  }
  if (action == "available") return listCatalog(core::Context::background(), client, "node", false, input.json);
  if (action == "list") return listKind(input, "node");
  if (action == "use") return printDefault(runtimes::setNodeDefault(root, input.word(2), client));
  if (action == "isolate" || action == "unisolate") return pinCommand(input, "node");
  if (action == "which") return printPath(runtimes::nodeExecutableWithClient(root, "node", "", client));
  return core::fail("unknown node management command");
}

Status execNode(const std::string& dataRoot, const std::string& word, const Words& arguments) {
  return replaceProcess([&](const std::string& directory) {
    return runtimes::nodeRunIn(directory, dataRoot, word, arguments, core::processEnvironment(),
                               catalog::defaultClient());
  });
}

}  // namespace vqx::cli
