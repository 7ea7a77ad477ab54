#include "cmd/vqx/parking.h"

namespace vqx::cli {

Status parkingCommand(const core::Context&, const std::string&, const Words&, const OptionMap&, bool) {
  return core::fail("park is not available in this build");
}

Claim validateParkingInvocation(const Words& words, const OptionMap&) {
  if (words.empty() || words[0] != "park") return notClaimed();
  return claim();
}

}  // namespace vqx::cli
