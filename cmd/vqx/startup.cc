#include "cmd/vqx/startup.h"

namespace vqx::cli {

Status startupCommand(const std::string&, const std::string& action, bool, bool) {
  return core::fail("startup " + action + " is not available in this build");
}

Status restartDaemon(const std::string&) { return core::fail("daemon restart is not available in this build"); }

}  // namespace vqx::cli
