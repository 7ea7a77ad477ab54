#include "internal/control/receipts.h"

#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/manager_state.h"
#include "internal/control/owned_processes.h"
#include "internal/core/fields.h"
#include "internal/core/process.h"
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

bool isDisposableInstance(const std::string& processID, const std::string& serviceID) {
  return isProcessOf(processID, serviceID) &&
         (core::hasPrefix(processID, "import-") || core::hasPrefix(processID, "validation-"));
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

Status recordOwnedProcess(const Manager& m, const std::string& processID, pid_t pid,
                          const workspace::Service& service) {
  auto id = processIdentity(pid);
  if (!id) return std::unexpected(id.error());
  OwnedProcessReceipt r{1, service, processID, pid, id->startTicks, id->bootID};
  return workspace::atomic(core::joinPath(generationDir(m.root, service), kReceiptFile), toJson(r));
}

bool wasOwnedProcess(const Manager& m, pid_t pid, const workspace::Service& service) {
  auto doc = workspace::read(core::joinPath(generationDir(m.root, service), kReceiptFile));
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

namespace vqx::control {

namespace {

// Every owned-process receipt below the data root: one per service
// directory and one per generation of it. Imports and portable imports run
// their temporary engines in a service directory of their own, and backups
// and restores in a generation, so this covers their work areas too.
std::vector<std::string> receiptPaths(const std::string& root) {
  std::vector<std::string> paths;
  const auto services = core::joinPath(root, "services");
  auto ids = core::listDirectory(services);
  if (!ids) return paths;
  for (const auto& id : *ids) {
    const auto dir = core::joinPath(services, id);
    paths.push_back(core::joinPath(dir, kReceiptFile));
    auto generations = core::listDirectory(core::joinPath(dir, "generations"));
    if (!generations) continue;
    for (const auto& g : *generations) paths.push_back(core::joinPath(core::joinPath(core::joinPath(dir, "generations"), g), kReceiptFile));
  }
  return paths;
}

struct EarlierProcess {
  pid_t pid;
  std::string processID;
  core::UniqueFd pidfd;
};

bool exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace

void endEarlierOwnedProcesses(Manager& m, const core::Context& daemon) {
  std::vector<EarlierProcess> stopping;
  for (const auto& path : receiptPaths(m.root)) {
    auto doc = workspace::read(path);
    if (!doc) continue;
    auto r = receiptFromJson(*doc);
    if (!r || r->schemaVersion != 1 || r->pid < 2 || !isProcessOf(r->processID, r->service.id)) continue;
    if (auto own = m.processes().live(r->processID); own && own->pid == r->pid) continue;
    // The handle is opened before the identity is compared, so the process
    // compared is the one the handle names, whatever happens to the pid.
    auto pidfd = core::openPidfd(r->pid);
    if (!pidfd) continue;
    auto now = processIdentity(r->pid);
    if (!now || now->startTicks != r->startTicks || now->bootID != r->bootID) continue;
    const bool disposable = isDisposableInstance(r->processID, r->service.id);
    const int sig = disposable ? SIGKILL : stopSignal(r->service.kind);
    if (!core::signalPidfd(pidfd->get(), sig)) continue;
    std::fprintf(stderr, "%s %s (PID %d), left running by an earlier VQX daemon.\n", disposable ? "Ended" : "Stopping",
                 r->processID.c_str(), static_cast<int>(r->pid));
    if (!disposable) stopping.push_back({r->pid, r->processID, std::move(*pidfd)});
  }
  if (stopping.empty()) return;
  // Engines finishing their clean shutdown are waited for as before; only
  // one that is still there after the grace period is killed.
  const auto until = core::Clock::now() + m.options().earlierProcessGrace;
  auto killer = [stopping = std::make_shared<std::vector<EarlierProcess>>(std::move(stopping)), until, daemon] {
    for (auto& p : *stopping) {
      std::vector<pollfd> fds{{p.pidfd.get(), POLLIN, 0}, {daemon.fd(), POLLIN, 0}};
      while (!exited(p.pidfd.get()) && !daemon.done()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - core::Clock::now()).count();
        if (left <= 0) break;
        (void)::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1 << 30)));
      }
      if (daemon.done()) return;
      if (!exited(p.pidfd.get()) && core::signalPidfd(p.pidfd.get(), SIGKILL)) {
        std::fprintf(stderr, "Killed %s (PID %d): it did not stop after its stop signal.\n", p.processID.c_str(),
                     static_cast<int>(p.pid));
      }
    }
  };
  if (auto st = m.state_->tasks.start(killer); !st) std::fprintf(stderr, "%s\n", st.error().message.c_str());
}

}  // namespace vqx::control
