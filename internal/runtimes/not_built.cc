/*
 * Answers each of these runtime lookups and selections with an error and touches nothing.
 */
#include "internal/runtimes/runtimes.h"

namespace vqx::runtimes {
namespace {

// Returning the bare unexpected lets one helper serve both Status and Result callers; "finding
// bun" becomes "finding bun is not available in this build".
std::unexpected<Error> unavailable(const std::string& what) {
  return core::fail(what + " is not available in this build");
}

}  // namespace

Status showWhich(const std::string&, const std::string& executable) {
  return unavailable("finding " + executable);
}

Result<ToolPath> bunExecutableWithClient(const std::string&, const std::string&, const catalog::Client&) {
  return unavailable("finding bun");
}

Result<ToolPath> nodeExecutableForVersion(const std::string&, const std::string& tool, const std::string&) {
  return unavailable("finding " + tool);
}

Status setBunDefault(const std::string&, const std::string&, const catalog::Client&) {
  return unavailable("selecting a default Bun");
}

}  // namespace vqx::runtimes
