#include "internal/control/receipts.h"

#include <nlohmann/json.hpp>

#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/owned_processes.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {

core::Json toJson(const OwnedProcessReceipt& r) {
  core::Json j = core::Json::object();
  j["schemaVersion"] = r.schemaVersion;
  j["service"] = workspace::toJson(r.service);
  j["processID"] = r.processID;
  j["pid"] = r.pid;
  j["startTicks"] = r.startTicks;
  j["bootID"] = r.bootID;
  return j;
}

Result<OwnedProcessReceipt> receiptFromJson(const core::Json& j) {
  auto invalid = [] { return core::fail("invalid owned-process receipt"); };
  if (!j.is_object()) return invalid();
  auto has = [&](const char* key, auto test) { return j.contains(key) && test(j.at(key)); };
  auto integer = [](const core::Json& v) { return v.is_number_integer(); };
  auto text = [](const core::Json& v) { return v.is_string(); };
  if (!has("schemaVersion", integer) || !has("pid", integer) || !has("processID", text) ||
      !has("startTicks", text) || !has("bootID", text) || !j.contains("service")) {
    return invalid();
  }
  auto service = workspace::serviceFromJson(j.at("service"));
  if (!service) return invalid();
  auto version = j.at("schemaVersion").get<std::int64_t>();
  auto pid = j.at("pid").get<std::int64_t>();
  if (version < INT32_MIN || version > INT32_MAX || pid < 0 || pid > INT32_MAX) return invalid();
  OwnedProcessReceipt r;
  r.schemaVersion = static_cast<int>(version);
  r.service = std::move(*service);
  r.processID = j.at("processID").get<std::string>();
  r.pid = static_cast<pid_t>(pid);
  r.startTicks = j.at("startTicks").get<std::string>();
  r.bootID = j.at("bootID").get<std::string>();
  return r;
}

bool isProcessOf(const std::string& processID, const std::string& serviceID) {
  if (processID == serviceID) return true;
  for (std::string_view prefix : {"validation-", "audit-", "import-"}) {
    if (processID.size() == prefix.size() + serviceID.size() && core::hasPrefix(processID, prefix) &&
        processID.ends_with(serviceID)) {
      return true;
    }
  }
  return false;
}

Status Manager::recordOwnedProcess(const std::string& processID, pid_t pid, const workspace::Service& service) {
  auto id = processIdentity(pid);
  if (!id) return std::unexpected(id.error());
  OwnedProcessReceipt r{1, service, processID, pid, id->startTicks, id->bootID};
  return workspace::Atomic(core::joinPath(generationDir(Root, service), kReceiptFile), toJson(r));
}

bool Manager::wasOwnedProcess(pid_t pid, const workspace::Service& service) const {
  auto doc = workspace::Read(core::joinPath(generationDir(Root, service), kReceiptFile));
  if (!doc) return false;
  auto r = receiptFromJson(*doc);
  if (!r || r->schemaVersion != 1 || r->pid != pid) return false;
  if (!isProcessOf(r->processID, service.id)) return false;
  // Temporary instances run on ports of their own.
  bool same = r->processID == service.id ? workspace::sameIgnoringAutoStart(r->service, service)
                                         : workspace::sameIgnoringPorts(r->service, service);
  if (!same) return false;
  auto now = processIdentity(pid);
  return now && now->startTicks == r->startTicks && now->bootID == r->bootID;
}

}  // namespace vqx::control
