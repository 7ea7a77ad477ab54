#include "internal/capture/sdk.h"

namespace vqx::capture {

Result<std::string> SDKPath(const std::string& dataRoot) {
  (void)dataRoot;
  return core::fail("enable capture before attaching it to a PHP site");
}

}  // namespace vqx::capture
