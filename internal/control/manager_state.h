// The service manager's run-time state: the daemon's context and stop, the
// reader and cache behind status, the operation slot and the manager's own
// tasks. Only the control package's own files include it; everything else
// sees the manager through manager.h.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/control/manager.h"
#include "internal/core/context.h"
#include "internal/core/task_group.h"
#include "internal/workspace/state.h"

namespace vqx::control {

struct Manager::State {
  explicit State(const std::string& root) : reader(root) {}

  mutable std::mutex mu;
  core::CancelFunc cancelDaemon;  // guarded by mu
  // The running daemon's context; background outside run.
  core::Context daemonContext = core::Context::background();  // guarded by mu
  // status asks for the registrations on every call; unchanged ones are
  // not parsed again.
  workspace::StateReader reader;
  // The last status list with every input it was made from (status.cc).
  struct StatusSnapshot;
  mutable std::mutex statusMu;
  mutable std::shared_ptr<const StatusSnapshot> lastStatus;  // guarded by statusMu

  std::mutex slotMu;
  std::condition_variable slotCv;  // waits on slotMu for slotTaken
  bool slotTaken = false;          // guarded by slotMu

  core::TaskGroup tasks;
};

}  // namespace vqx::control
