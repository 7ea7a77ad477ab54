#include "internal/control/receipts.h"

#include <nlohmann/json.hpp>

#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/owned_processes.h"
#include "internal/core/fields.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {

namespace {

void writeReceiptService(const workspace::Service& service, core::Json& slot) { slot = workspace::toJson(service); }

Status readReceiptService(const core::Json& object, std::string_view member, workspace::Service& out) {
  const core::Json* value = core::presentMember(object, member);
  if (!value) return {};
  auto service = workspace::serviceFromJson(*value);
  if (!service) return std::unexpected(service.error());
  out = std::move(*service);
  return {};
}

// Every member is required; the reader gives one message for every fault.
const core::Fields<OwnedProcessReceipt>& receiptFields() {
  constexpr auto required = core::Presence::required;
  static const core::Fields<OwnedProcessReceipt> table{
      core::field("schemaVersion", &OwnedProcessReceipt::schemaVersion, required),
      core::field("service", &OwnedProcessReceipt::service,
                  core::Codec<workspace::Service>{writeReceiptService, readReceiptService}, required),
      core::field("processID", &OwnedProcessReceipt::processID, required),
      core::field("pid", &OwnedProcessReceipt::pid, required),
      core::field("startTicks", &OwnedProcessReceipt::startTicks, required),
      core::field("bootID", &OwnedProcessReceipt::bootID, required),
  };
  return table;
}

}  // namespace

core::Json toJson(const OwnedProcessReceipt& r) { return receiptFields().encode(r); }

Result<OwnedProcessReceipt> receiptFromJson(const core::Json& j) {
  auto r = receiptFields().decode(j, "owned-process receipt");
  if (!r || r->pid < 0) return core::fail("invalid owned-process receipt");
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
  return workspace::atomic(core::joinPath(generationDir(root, service), kReceiptFile), toJson(r));
}

bool Manager::wasOwnedProcess(pid_t pid, const workspace::Service& service) const {
  auto doc = workspace::read(core::joinPath(generationDir(root, service), kReceiptFile));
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
