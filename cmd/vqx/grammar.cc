#include "cmd/vqx/grammar.h"

namespace vqx::cli {

Status validateInvocation(const Words& words, const OptionMap&) {
  if (words.empty()) return core::fail("missing command");
  return {};
}

}  // namespace vqx::cli
