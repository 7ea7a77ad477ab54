/*
 * Shares one never-cancelled context, built on the first call to background().
 */
#include "tests/support/context.h"

namespace vqx::testing {

const core::Context& background() {
  static const core::Context c = core::Context::background();
  return c;
}

}  // namespace vqx::testing
