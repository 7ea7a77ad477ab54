#include "cmd/vqx/legacy.h"

namespace vqx::cli {

Status legacyInspect(bool) { return core::fail("legacy inspect is not available in this build"); }

}  // namespace vqx::cli
