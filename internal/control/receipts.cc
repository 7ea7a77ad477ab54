#include "internal/control/receipts.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/manager_state.h"
#include "internal/control/owned_processes.h"
#include "internal/core/fields.h"
#include "internal/core/process.h"
#include "internal/core/process_stat.h"
#include "internal/core/process_stop.h"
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
  return isProcessOf(processID, serviceID) && (core::hasPrefix(processID, "import-") ||
                                                core::hasPrefix(processID, "validation-") ||
                                                core::hasPrefix(processID, kInitializePrefix));
}

bool isProcessOf(const std::string& processID, const std::string& serviceID) {
  if (processID == serviceID) return true;
  for (std::string_view prefix : {std::string_view("validation-"), std::string_view("audit-"),
                                  std::string_view("import-"), kInitializePrefix}) {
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

bool isRealDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every service directory below the data root and every generation of
// one: where receipts and an initialiser's files live. Imports and portable
// imports work in a service directory of their own, and backups and
// restores in a generation, so this covers their work areas too. A link in
// their place is passed over: what it leads to belongs to whoever made it,
// another data root's daemon perhaps.
std::vector<std::string> workAreas(const std::string& root) {
  std::vector<std::string> areas;
  const auto services = core::joinPath(root, "services");
  if (!isRealDirectory(services)) return areas;
  auto ids = core::listDirectory(services);
  if (!ids) return areas;
  for (const auto& id : *ids) {
    const auto dir = core::joinPath(services, id);
    if (!isRealDirectory(dir)) continue;
    areas.push_back(dir);
    const auto generations = core::joinPath(dir, "generations");
    if (!isRealDirectory(generations)) continue;
    auto names = core::listDirectory(generations);
    if (!names) continue;
    for (const auto& g : *names) {
      if (isRealDirectory(core::joinPath(generations, g))) areas.push_back(core::joinPath(generations, g));
    }
  }
  return areas;
}

std::optional<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Whether the process works in the data directory of the registration
// below this data root, reached without a link: every engine and bootstrap
// server runs there. A receipt copied from another data root names a
// process that works in that root's directory.
bool worksInDataDir(pid_t pid, const std::string& root, const std::string& realRoot,
                    const workspace::Service& service, const ProcessView& view) {
  auto real = realPath(dataDir(root, service));
  if (!real || *real != dataDir(realRoot, service)) return false;
  char buf[PATH_MAX];
  const auto cwd = view.root + "/" + std::to_string(pid) + "/cwd";
  auto n = ::readlink(cwd.c_str(), buf, sizeof buf);
  return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == *real;
}

// Whether the process's parent is a live daemon (of any data root): its
// engines are its own to stop.
bool childOfLiveDaemon(pid_t pid, const ProcessView& view) {
  auto stat = core::readProcessStat(pid, view.root);
  if (!stat) return false;
  auto parent = stat->parent();
  if (!parent || *parent < 2) return false;
  auto cmdline = core::readFileNoFollow(view.root + "/" + std::to_string(*parent) + "/cmdline", 64 << 10);
  if (!cmdline) return false;
  std::vector<std::string> words = core::split(*cmdline, '\0');
  while (!words.empty() && words.back().empty()) words.pop_back();
  return words.size() >= 3 && words[words.size() - 2] == "daemon" && words.back() == "run";
}

// What an initialiser or a client of a MySQL-family server leaves behind
// when its daemon dies: the initialisation script and the clients' option
// files, which hold the service's password, and PostgreSQL's password file.
bool isCredentialLeftover(std::string_view name) {
  if (name == ".mysql-initialize.sql" || name == ".mariadb-initialize.sql" || name == ".init-password") return true;
  return name.ends_with(".cnf") && (name.starts_with(".mysql-client-") || name.starts_with(".mysql-backup-"));
}

// Removes them from every work area, except files made since the sweep
// began (a client of a read-only request may be running already).
void removeCredentialLeftovers(const std::vector<std::string>& areas, const timespec& since) {
  for (const auto& area : areas) {
    auto names = core::listDirectory(area);
    if (!names) continue;
    for (const auto& name : *names) {
      if (!isCredentialLeftover(name)) continue;
      const auto path = core::joinPath(area, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (st.st_mtim.tv_sec > since.tv_sec ||
          (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec >= since.tv_nsec))
        continue;
      if (::unlink(path.c_str()) == 0) std::fprintf(stderr, "Removed %s, left by an earlier VQX daemon.\n", path.c_str());
    }
  }
}

struct EarlierProcess {
  pid_t pid;
  std::string processID;
  std::string service;
  int signal;
  core::UniqueFd pidfd;
};

}  // namespace

void endEarlierOwnedProcesses(Manager& m, const core::Context& daemon, const ProcessView& view) {
  timespec began{};
  ::clock_gettime(CLOCK_REALTIME, &began);
  const auto areas = workAreas(m.root);
  const auto realRoot = realPath(m.root);
  std::vector<EarlierProcess> stopping;
  for (const auto& area : areas) {
    if (!realRoot) break;
    auto doc = workspace::read(core::joinPath(area, kReceiptFile));
    if (!doc) continue;
    auto r = receiptFromJson(*doc);
    if (!r || r->schemaVersion != 1 || r->pid < 2 || !isProcessOf(r->processID, r->service.id)) continue;
    if (auto own = m.processes().live(r->processID); own && own->pid == r->pid) continue;
    // The handle is opened before the process is looked at, so the process
    // judged is the one the handle names, whatever happens to the pid.
    auto pidfd = core::openPidfd(r->pid);
    if (!pidfd) continue;
    auto now = processIdentity(r->pid, view);
    if (!now || now->startTicks != r->startTicks || now->bootID != r->bootID) continue;
    if (childOfLiveDaemon(r->pid, view) || !worksInDataDir(r->pid, m.root, *realRoot, r->service, view)) continue;
    const bool disposable = isDisposableInstance(r->processID, r->service.id);
    EarlierProcess p{r->pid, r->processID, r->service.name, stopSignal(r->service.kind), std::move(*pidfd)};
    if (disposable) {
      // Its data is thrown away or checked again: killed at once, with all
      // it started (no stop signal, no time).
      auto ended = core::stopProcess(m.processLayer(), p.pid, p.pidfd.get(), p.pidfd.get(),
                                     {0, core::StopPlan::Target::process, std::chrono::milliseconds(0)});
      if (!ended) {
        std::fprintf(stderr, "%s (PID %d), left running by an earlier VQX daemon: %s\n", r->processID.c_str(),
                     static_cast<int>(r->pid), ended.error().message.c_str());
        continue;
      }
    }
    std::fprintf(stderr, "%s %s (PID %d), left running by an earlier VQX daemon.\n", disposable ? "Ended" : "Stopping",
                 r->processID.c_str(), static_cast<int>(r->pid));
    if (!disposable) stopping.push_back(std::move(p));
  }
  removeCredentialLeftovers(areas, began);
  // Engines finishing their clean shutdown are waited for, each in a task of
  // its own, as before; only one that is still there after the grace period
  // is killed, with all it started. Not ours to reap: its handle turns
  // readable at its exit. A daemon that stops meanwhile leaves each to its
  // stop signal.
  const auto until = core::Clock::now() + m.options().earlierProcessGrace;
  for (auto& p : stopping) {
    auto stop = [&m, p = std::make_shared<EarlierProcess>(std::move(p)), until, daemon] {
      const auto left = std::max(std::chrono::milliseconds(0),
                                 std::chrono::ceil<std::chrono::milliseconds>(until - core::Clock::now()));
      core::StopPlan plan{p->signal, core::StopPlan::Target::process, left};
      plan.atLimit = [&] {
        const auto line = killNotice(p->service, p->processID, p->pid, m.options().earlierProcessGrace);
        std::fprintf(stderr, "%s\n", line.c_str());
      };
      plan.giveUpFd = daemon.fd();
      auto ended = core::stopProcess(m.processLayer(), p->pid, p->pidfd.get(), p->pidfd.get(), plan);
      if (!ended) std::fprintf(stderr, "%s: %s\n", p->processID.c_str(), ended.error().message.c_str());
    };
    // With no thread for the wait, it is done here: an engine that ignores
    // its stop signal must not outlive the grace period.
    if (auto st = m.state_->tasks.start(stop); !st) {
      std::fprintf(stderr, "An earlier daemon's engine is waited for here: %s\n", st.error().message.c_str());
      stop();
    }
  }
}

}  // namespace vqx::control
