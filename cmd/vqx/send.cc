#include "cmd/vqx/send.h"

namespace vqx::cli {

Status send(const std::string&, const std::string& operation,
            const std::optional<std::map<std::string, std::string>>&, bool) {
  return core::fail("the daemon request " + operation + " is not available in this build");
}

}  // namespace vqx::cli
