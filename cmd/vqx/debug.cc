/*
 * Hands replaceProcess a callback that prepares the PHP run, passing the command word on so that
 * debugRunIn can tell debug from coverage.
 */
#include "cmd/vqx/debug.h"

#include "cmd/vqx/php.h"
#include "internal/catalog/client.h"
#include "internal/core/process.h"

namespace vqx::cli {

Status execDebugPHP(const std::string& dataRoot, const std::string& word, const Words& arguments) {
  return replaceProcess([&](const std::string& directory) {
    return runtimes::debugRunIn(directory, dataRoot, word, arguments, core::processEnvironment(),
                                catalog::defaultClient());
  });
}

}  // namespace vqx::cli
