#include "internal/runtimes/runtimes.h"

namespace vqx::runtimes {
namespace {

std::unexpected<Error> unavailable(const std::string& what) {
  return core::fail(what + " is not available in this build");
}

}  // namespace

Status setDefault(const std::string&, const std::string& kind, const std::string&) {
  return unavailable("selecting a default " + kind + " runtime");
}

Status installRuntime(const core::Context&, const catalog::Client&, const std::string&, const std::string& kind,
                      const std::string&, bool, bool) {
  return unavailable("installing a " + kind + " runtime");
}

Result<workspace::Runtime> installedSelection(const std::string&, const std::string& kind, const std::string&) {
  return unavailable("selecting an installed " + kind + " runtime");
}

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

Status phpIsolate(const std::string&, const std::string&) { return unavailable("pinning a project PHP version"); }

Status phpUnisolate() { return unavailable("removing a project PHP pin"); }

}  // namespace vqx::runtimes
