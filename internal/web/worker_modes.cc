#include "internal/web/worker_modes.h"

namespace vqx::web {

Status ExecuteWorker(const std::string&, const std::string&, const std::string&) {
  return core::fail("site workers are not available in this build");
}

Status ExecuteProjectTask(const std::string&, const std::string&) {
  return core::fail("project tasks are not available in this build");
}

Status RunShareWorker(const core::Context&, const std::string&, const std::string&) {
  return core::fail("sharing is not available in this build");
}

}  // namespace vqx::web
