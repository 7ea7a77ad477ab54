#include "internal/web/site.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"

namespace vqx::web {

namespace {

using core::readMember;

void putText(core::Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}
void putInt(core::Json& j, const char* key, int value) {
  if (value != 0) j[key] = value;
}
void putFlag(core::Json& j, const char* key, bool value) {
  if (value) j[key] = true;
}

}  // namespace

core::Json toJson(const Site& s) {
  core::Json j = core::Json::object();
  j["id"] = s.ID;
  j["domain"] = s.Domain;
  if (!s.Aliases.empty()) j["aliases"] = s.Aliases;
  j["kind"] = s.Kind;
  putText(j, "root", s.Root);
  j["tls"] = s.TLS;
  j["enabled"] = s.Enabled;
  putFlag(j, "localOnly", s.LocalOnly);
  putFlag(j, "capture", s.Capture);
  putText(j, "packageID", s.PackageID);
  putText(j, "runtimeVersion", s.RuntimeVersion);
  putText(j, "runtimeLine", s.RuntimeLine);
  putText(j, "worker", s.Worker);
  putText(j, "socket", s.Socket);
  putInt(j, "port", s.Port);
  putText(j, "entry", s.Entry);
  putText(j, "environmentFile", s.EnvironmentFile);
  putText(j, "upstream", s.Upstream);
  putText(j, "memoryLimit", s.MemoryLimit);
  putText(j, "uploadLimit", s.UploadLimit);
  putInt(j, "timeoutSeconds", s.TimeoutSeconds);
  putInt(j, "workers", s.Workers);
  putText(j, "healthPath", s.HealthPath);
  putInt(j, "healthStatus", s.HealthStatus);
  putInt(j, "healthTimeoutSeconds", s.HealthTimeout);
  return j;
}

core::Json toJson(const State& state) {
  core::Json j = core::Json::object();
  j["schemaVersion"] = state.SchemaVersion;
  j["revision"] = state.Revision;
  j["caddyPackageID"] = state.CaddyPackageID;
  putText(j, "email", state.Email);
  putText(j, "acmeCA", state.AcmeCA);
  putText(j, "acmeRoot", state.AcmeRoot);
  putText(j, "renewInterval", state.RenewInterval);
  j["sites"] = core::Json::array();
  for (const auto& s : state.Sites) j["sites"].push_back(toJson(s));
  return j;
}

Result<Site> siteFromJson(const core::Json& value) {
  Site s;
  Status ok = core::requireObject(value, "site");
  if (ok) ok = readMember(value, "id", s.ID);
  if (ok) ok = readMember(value, "domain", s.Domain);
  if (ok) ok = readMember(value, "aliases", s.Aliases);
  if (ok) ok = readMember(value, "kind", s.Kind);
  if (ok) ok = readMember(value, "root", s.Root);
  if (ok) ok = readMember(value, "tls", s.TLS);
  if (ok) ok = readMember(value, "enabled", s.Enabled);
  if (ok) ok = readMember(value, "localOnly", s.LocalOnly);
  if (ok) ok = readMember(value, "capture", s.Capture);
  if (ok) ok = readMember(value, "packageID", s.PackageID);
  if (ok) ok = readMember(value, "runtimeVersion", s.RuntimeVersion);
  if (ok) ok = readMember(value, "runtimeLine", s.RuntimeLine);
  if (ok) ok = readMember(value, "worker", s.Worker);
  if (ok) ok = readMember(value, "socket", s.Socket);
  if (ok) ok = readMember(value, "port", s.Port);
  if (ok) ok = readMember(value, "entry", s.Entry);
  if (ok) ok = readMember(value, "environmentFile", s.EnvironmentFile);
  if (ok) ok = readMember(value, "upstream", s.Upstream);
  if (ok) ok = readMember(value, "memoryLimit", s.MemoryLimit);
  if (ok) ok = readMember(value, "uploadLimit", s.UploadLimit);
  if (ok) ok = readMember(value, "timeoutSeconds", s.TimeoutSeconds);
  if (ok) ok = readMember(value, "workers", s.Workers);
  if (ok) ok = readMember(value, "healthPath", s.HealthPath);
  if (ok) ok = readMember(value, "healthStatus", s.HealthStatus);
  if (ok) ok = readMember(value, "healthTimeoutSeconds", s.HealthTimeout);
  if (!ok) return std::unexpected(ok.error());
  return s;
}

Result<State> stateFromJson(const core::Json& value) {
  State state;
  Status ok = core::requireObject(value, "web state");
  if (ok) ok = readMember(value, "schemaVersion", state.SchemaVersion);
  if (ok) ok = readMember(value, "revision", state.Revision);
  if (ok) ok = readMember(value, "caddyPackageID", state.CaddyPackageID);
  if (ok) ok = readMember(value, "email", state.Email);
  if (ok) ok = readMember(value, "acmeCA", state.AcmeCA);
  if (ok) ok = readMember(value, "acmeRoot", state.AcmeRoot);
  if (ok) ok = readMember(value, "renewInterval", state.RenewInterval);
  if (!ok) return std::unexpected(ok.error());
  if (auto it = value.find("sites"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(core::memberTypeError("sites", "a list", *it));
    for (const auto& item : *it) {
      auto site = siteFromJson(item);
      if (!site) return std::unexpected(site.error());
      state.Sites.push_back(std::move(*site));
    }
  }
  return state;
}

Result<Site> Find(const State& state, std::string_view name) {
  for (const auto& s : state.Sites) {
    if (s.Domain == name || s.ID == name) return s;
  }
  return core::fail("site " + core::quote(name) + " does not exist");
}

std::string RouterUnit() { return "vqx-web-" + std::to_string(::geteuid()) + ".service"; }

std::string workerSocket(const std::string& dataRoot, std::string_view worker) {
  return core::joinPath(core::joinPath(dataRoot, "web/run"), std::string(worker) + ".sock");
}

}  // namespace vqx::web
