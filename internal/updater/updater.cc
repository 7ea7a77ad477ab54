#include "internal/updater/updater.h"

#include <nlohmann/json.hpp>

namespace vqx::updater {
namespace {

// Release documents, their verification and the replacement of the
// executable are not part of this build.
constexpr const char* kUnavailable = "self-update is not available in this build";

}  // namespace

core::Json toJson(const Release& release) {
  core::Json j = core::Json::object();
  j["version"] = release.version;
  j["architecture"] = release.architecture;
  j["updateAvailable"] = release.updateAvailable;
  return j;
}

Result<Release> Client::Check(const core::Context&, const std::string&) const { return core::fail(kUnavailable); }

Result<Release> Client::Install(const core::Context&, const std::string&, const std::string&) const {
  return core::fail(kUnavailable);
}

Client New() { return Client(); }

}  // namespace vqx::updater
