// The diagnostics SDK file that capture sites prepend to every PHP request.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace vqx::capture {

// The path of the intact private SDK file of the data root's capture
// configuration, or why it cannot be attached. Capture cannot be enabled in
// this build, so there is never a capture token and the answer is always
// "enable capture before attaching it to a PHP site".
Result<std::string> SDKPath(const std::string& dataRoot);

}  // namespace vqx::capture
