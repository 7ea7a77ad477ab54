#include "internal/web/site.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/core/fields.h"
#include "internal/core/text.h"

namespace vqx::web {

namespace {

using core::Presence;

const core::Fields<Site>& siteFields() {
  static const core::Fields<Site> table{
      core::field("id", &Site::ID),
      core::field("domain", &Site::Domain),
      core::field("aliases", &Site::Aliases, Presence::omitEmpty),
      core::field("kind", &Site::Kind),
      core::field("root", &Site::Root, Presence::omitEmpty),
      core::field("tls", &Site::TLS),
      core::field("enabled", &Site::Enabled),
      core::field("localOnly", &Site::LocalOnly, Presence::omitEmpty),
      core::field("capture", &Site::Capture, Presence::omitEmpty),
      core::field("packageID", &Site::PackageID, Presence::omitEmpty),
      core::field("runtimeVersion", &Site::RuntimeVersion, Presence::omitEmpty),
      core::field("runtimeLine", &Site::RuntimeLine, Presence::omitEmpty),
      core::field("worker", &Site::Worker, Presence::omitEmpty),
      core::field("socket", &Site::Socket, Presence::omitEmpty),
      core::field("port", &Site::Port, Presence::omitEmpty),
      core::field("entry", &Site::Entry, Presence::omitEmpty),
      core::field("environmentFile", &Site::EnvironmentFile, Presence::omitEmpty),
      core::field("upstream", &Site::Upstream, Presence::omitEmpty),
      core::field("memoryLimit", &Site::MemoryLimit, Presence::omitEmpty),
      core::field("uploadLimit", &Site::UploadLimit, Presence::omitEmpty),
      core::field("timeoutSeconds", &Site::TimeoutSeconds, Presence::omitEmpty),
      core::field("workers", &Site::Workers, Presence::omitEmpty),
      core::field("healthPath", &Site::HealthPath, Presence::omitEmpty),
      core::field("healthStatus", &Site::HealthStatus, Presence::omitEmpty),
      core::field("healthTimeoutSeconds", &Site::HealthTimeout, Presence::omitEmpty),
  };
  return table;
}

const core::Fields<State>& stateFields() {
  static const core::Fields<State> table{
      core::field("schemaVersion", &State::SchemaVersion),
      core::field("revision", &State::Revision),
      core::field("caddyPackageID", &State::CaddyPackageID),
      core::field("email", &State::Email, Presence::omitEmpty),
      core::field("acmeCA", &State::AcmeCA, Presence::omitEmpty),
      core::field("acmeRoot", &State::AcmeRoot, Presence::omitEmpty),
      core::field("renewInterval", &State::RenewInterval, Presence::omitEmpty),
      core::listField("sites", &State::Sites, siteFields(), "site"),
  };
  return table;
}

}  // namespace

core::Json toJson(const Site& s) { return siteFields().encode(s); }
core::Json toJson(const State& state) { return stateFields().encode(state); }
Result<Site> siteFromJson(const core::Json& value) { return siteFields().decode(value, "site"); }
Result<State> stateFromJson(const core::Json& value) { return stateFields().decode(value, "web state"); }

Result<Site> find(const State& state, std::string_view name) {
  for (const auto& s : state.Sites) {
    if (s.Domain == name || s.ID == name) return s;
  }
  return core::fail("site " + core::quote(name) + " does not exist");
}

std::string routerUnit() { return "vqx-web-" + std::to_string(::geteuid()) + ".service"; }

std::string workerSocket(const std::string& dataRoot, std::string_view worker) {
  return core::joinPath(core::joinPath(dataRoot, "web/run"), std::string(worker) + ".sock");
}

}  // namespace vqx::web
