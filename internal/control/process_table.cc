/*
 * Keeps started processes in a map by identifier and stops them, one at a time or all together. A
 * process goes in through file(), and its flags are then read and changed under the table's mutex.
 * Its exit is announced separately, by finish(), which the lookups and the exit scan see through
 * exited(). stop() marks under the mutex, waits without it, then takes it again to remove the
 * entry; drain() runs that same stop for each identifier it finds.
 */
#include "internal/control/process_table.h"

#include <cstdio>

#include "internal/control/owned_processes.h"
#include "internal/core/task_group.h"

namespace vqx::control {

ManagedProcess::ManagedProcess() : done_(core::Context::background()) {
  auto wc = core::Context::withCancel(core::Context::background());
  done_ = wc.context;
  raiseDone_ = wc.cancel;
}

// The error is stored before the exit is raised, so whoever sees exited() turn true already reads
// the final text.
void ManagedProcess::finish(std::string exitError) {
  {
    std::lock_guard lock(mu_);
    err_ = std::move(exitError);
  }
  raiseDone_();
}

std::string ManagedProcess::exitError() const {
  std::lock_guard lock(mu_);
  return err_;
}

Status cleanStop(const Result<Stopped>& stopped, std::string_view name) {
  if (!stopped) return std::unexpected(stopped.error());
  if (!stopped->killedAfter) return {};
  return core::fail(std::string(name) + " was " + killedAfter(*stopped->killedAfter) +
                    "; its data was not shut down cleanly");
}

void ProcessTable::file(const std::string& processID, std::shared_ptr<ManagedProcess> process) {
  std::lock_guard lock(mu_);
  entries_[processID] = std::move(process);
}

bool ProcessTable::running(const std::string& processID) const { return live(processID) != nullptr; }

std::shared_ptr<ManagedProcess> ProcessTable::find(const std::string& processID) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(processID);
  return it == entries_.end() ? nullptr : it->second;
}

// The mutex is free again before exited() is asked, so the process may exit just after it was
// returned as live.
std::shared_ptr<ManagedProcess> ProcessTable::live(const std::string& processID) const {
  auto process = find(processID);
  return process && !process->exited() ? process : nullptr;
}

// Looks the entry up itself instead of through live(), because the flags must be read under the
// mutex and std::mutex cannot be locked twice by one thread.
std::optional<ProcessTable::Phase> ProcessTable::livePhase(const std::string& processID) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(processID);
  if (it == entries_.end() || it->second->exited()) return std::nullopt;
  return Phase{it->second->ready, it->second->stopping, it->second->logWriteFailed};
}

std::optional<workspace::Service> ProcessTable::liveService(const std::string& processID) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(processID);
  if (it == entries_.end() || it->second->exited()) return std::nullopt;
  return it->second->service;
}

// Takes the process, not its identifier, so a replacement filed meanwhile is not marked by
// mistake.
void ProcessTable::markReady(const std::shared_ptr<ManagedProcess>& process) {
  std::lock_guard lock(mu_);
  process->ready = true;
}

void ProcessTable::setAutoStart(const std::string& processID, bool autoStart) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(processID);
  if (it != entries_.end() && !it->second->exited()) it->second->service.autoStart = autoStart;
}

Result<Stopped> ProcessTable::stop(const std::string& processID, const std::function<void()>& whileMarking) {
  std::shared_ptr<ManagedProcess> process;
  bool ready = false;
  {
    std::lock_guard lock(mu_);
    // Runs before the lookup so that it also happens when nothing is filed. It must not call back
    // into the table, whose mutex is held.
    if (whileMarking) whileMarking();
    auto it = entries_.find(processID);
    if (it == entries_.end()) return Stopped{};
    process = it->second;
    process->stopping = true;
    ready = process->ready;
  }
  // A process that has already finished only waits for its reaper; the
  // process layer takes that as no error.
  const auto limit = ready ? limits_.ready : limits_.starting;
  core::StopPlan plan{stopSignal(process->kind), core::StopPlan::Target::process, limit};
  plan.atLimit = [&] {
    // The identifier is passed only where it differs from the service id: "validation-e5" for
    // service "e5" is, "a1" for service "a1" becomes "".
    const std::string line = killNotice(process->service.name, processID == process->service.id ? "" : processID,
                                        process->pid, limit);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (process->note) process->note(line + "\n");
  };
  auto ending = core::stopProcess(layer_, process->pid, process->pidfd.get(), process->exitedFd(), plan);
  // On this path the entry stays filed and marked stopping, so a later exit is not reported as
  // unasked.
  if (!ending) return std::unexpected(core::wrap("signal " + process->service.name, ending.error()));
  std::lock_guard lock(mu_);
  auto it = entries_.find(processID);
  // While the mutex was free another process may have been filed under this identifier; only the
  // one stopped here is removed.
  if (it != entries_.end() && it->second == process) entries_.erase(it);
  if (*ending == core::Ending::killed) return Stopped{limit};
  return Stopped{};
}

void ProcessTable::drain() {
  std::vector<std::string> ids;
  {
    // The identifiers are copied first because stop() locks the same mutex. A process filed under
    // a new identifier after this copy is not stopped.
    std::lock_guard lock(mu_);
    for (const auto& [id, process] : entries_) ids.push_back(id);
  }
  core::TaskGroup stops;
  for (const auto& id : ids) {
    auto stopOne = [this, id] {
      if (auto st = stop(id); !st) std::fprintf(stderr, "%s\n", st.error().message.c_str());
    };
    // Without a thread of its own this stop runs here; the drain still ends
    // only when every process has exited.
    if (!stops.start(stopOne)) stopOne();
  }
  stops.wait();
}

void ProcessTable::settleExited(const std::string& processID, const std::function<void()>& whileLocked) {
  std::lock_guard lock(mu_);
  if (whileLocked) whileLocked();
  auto it = entries_.find(processID);
  // A process still running keeps its flag, so its later exit can still count.
  if (it != entries_.end() && it->second->exited()) it->second->stopping = true;
}

void ProcessTable::forEachUnaskedExit(
    const std::function<void(const std::string&, const std::shared_ptr<ManagedProcess>&)>& exited) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, process] : entries_) {
    if (id != process->service.id || !process->ready || process->stopping || !process->exited()) continue;
    exited(id, process);
  }
}

}  // namespace vqx::control
