// The diagnostics SDK file that capture sites prepend to every PHP request.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace vqx::capture {

// The path of the data root's SDK file once it is proven to be the embedded
// SDK, private and intact; a configuration without a token gives "enable
// capture before attaching it to a PHP site" (a disabled capture passes).
Result<std::string> sdkPath(const std::string& dataRoot);

}  // namespace vqx::capture
