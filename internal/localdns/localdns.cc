#include "internal/localdns/localdns.h"

#include <nlohmann/json.hpp>

namespace vqx::localdns {

core::Json toJson(const Inspection& s) {
  core::Json j = core::Json::object();
  j["installed"] = s.installed;
  j["running"] = s.running;
  j["routing"] = s.routing;
  j["address"] = s.address;
  j["domain"] = s.domain;
  if (!s.message.empty()) j["message"] = s.message;
  return j;
}

// Nothing can install local DNS in this build, so there is never an
// ownership record to find.
Result<Inspection> Inspect(const core::Context&) {
  Inspection s;
  s.address = "127.0.0.2:53";
  s.domain = "~test";
  s.message = "Local DNS is not installed.";
  return s;
}

Status Enable(const core::Context&) { return core::fail("dns enable is not available in this build"); }

Status Disable(const core::Context&) { return core::fail("dns disable is not available in this build"); }

Status RootCommand(const core::Context&, const std::string&) {
  return core::fail("local DNS is not available in this build");
}

}  // namespace vqx::localdns
