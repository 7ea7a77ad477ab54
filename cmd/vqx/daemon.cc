#include "cmd/vqx/daemon.h"

namespace vqx::cli {

Status runDaemon(const std::string&, const core::Context&) {
  return core::fail("daemon run is not available in this build");
}

Status startDaemonTo(const std::string&, std::FILE*) {
  return core::fail("daemon start is not available in this build");
}

Status printDaemonUnit(const std::string&) { return core::fail("daemon unit is not available in this build"); }

}  // namespace vqx::cli
