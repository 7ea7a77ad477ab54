// The status list: one record per registered service, made from its
// registration and from what the daemon's tables say about it. Asked for
// far more often than anything in it changes, so the last list is kept
// together with its compact JSON text and with every input it was made
// from, and handed out again while each input is still equal.
#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/control/manager_state.h"

namespace vqx::control {

namespace {

// What the tables say about one service: every input of its record besides
// the registration. Equal views and the same registrations make equal
// records, so a kept list is reused exactly when all of them compare equal.
struct StatusView {
  // From the process table, before supervision's rules apply.
  std::string_view status = "stopped";
  bool logWriteFailed = false;
  bool recoveryRequired = false;
  std::optional<WallClock::time_point> priorShutdown;
  bool hasRestart = false;
  int restartAttempts = 0;
  std::string lastFailure;
  bool restartBlocked = false;
  std::optional<WallClock::time_point> nextRestart;  // set while a restart is pending

  bool operator==(const StatusView&) const = default;
};


core::Json record(const workspace::Service& service, const StatusView& view) {
  std::string_view status = view.status;
  // A scheduled prior-shutdown retry is applied before a restart state.
  if (view.priorShutdown && status == "stopped") status = "recovering";
  if (view.nextRestart && status == "stopped") status = "restarting";
  // Members go straight into room for every one the record may get, so the
  // record never grows by copying nor searches itself for a new key.
  core::Json record = core::Json::object();
  auto& members = record.get_ref<core::Json::object_t&>();
  members.reserve(17);
  members.emplace_back("id", service.id);
  members.emplace_back("name", service.name);
  members.emplace_back("kind", service.kind);
  members.emplace_back("version", service.version);
  members.emplace_back("port", service.port);
  members.emplace_back("secondaryPort", service.secondaryPort);
  members.emplace_back("persistent", service.kind != "memcached");
  members.emplace_back("autoStart", service.autoStart);
  members.emplace_back("status", status);
  members.emplace_back("logWriteFailed", view.logWriteFailed);
  members.emplace_back("recoveryRequired", view.recoveryRequired);
  if (view.priorShutdown) {
    members.emplace_back("priorShutdownPending", true);
    members.emplace_back("nextRecoveryCheckAt", formatTime(*view.priorShutdown));
  }
  if (view.hasRestart) {
    members.emplace_back("restartAttempts", view.restartAttempts);
    members.emplace_back("lastFailure", view.lastFailure);
    members.emplace_back("restartBlocked", view.restartBlocked);
    if (view.nextRestart) members.emplace_back("nextRestartAt", formatTime(*view.nextRestart));
  }
  return record;
}

}  // namespace

struct Manager::State::StatusSnapshot {
  // Shared with the state reader, which hands out the same state for as
  // long as the file is unchanged; holding it keeps the address from being
  // reused by another state.
  std::shared_ptr<const workspace::State> state;
  std::vector<StatusView> views;
  StatusList list;
};

Result<StatusList> Manager::statusList() const {
  auto state = state_->reader.load();
  if (!state) return std::unexpected(state.error());
  const auto& services = (*state)->services;

  std::vector<StatusView> views(services.size());
  // A log's failure flag is asked outside the process table's mutex.
  std::vector<std::function<bool()>> logFailed(services.size());
  for (std::size_t i = 0; i < services.size(); ++i) {
    const auto& id = services[i].id;
    auto& view = views[i];
    if (auto phase = processes_.livePhase(id)) {
      view.status = phase->stopping ? "stopping" : phase->ready ? "running" : "starting";
      logFailed[i] = std::move(phase->logWriteFailed);
    }
    auto supervised = supervision_.view(id);
    view.recoveryRequired = supervised.recoveryRequired;
    view.priorShutdown = supervised.priorShutdown;
    if (const auto& restart = supervised.restart) {
      view.hasRestart = true;
      view.restartAttempts = restart->attempts;
      view.lastFailure = restart->failure;
      view.restartBlocked = restart->blocked;
      if (restart->pending) view.nextRestart = restart->next;
    }
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (logFailed[i]) views[i].logWriteFailed = logFailed[i]();
  }

  {
    std::lock_guard lock(state_->statusMu);
    const auto& last = state_->lastStatus;
    if (last && last->state == *state && last->views == views) return last->list;
  }
  auto records = core::Json::array();
  records.get_ref<core::Json::array_t&>().reserve(services.size());
  for (std::size_t i = 0; i < services.size(); ++i) records.push_back(record(services[i], views[i]));
  auto snapshot = std::make_shared<State::StatusSnapshot>();
  snapshot->state = std::move(*state);
  snapshot->views = std::move(views);
  snapshot->list.text = std::make_shared<const std::string>(core::dumpCompact(records));
  snapshot->list.records = std::make_shared<const core::Json>(std::move(records));
  StatusList list = snapshot->list;
  std::lock_guard lock(state_->statusMu);
  state_->lastStatus = std::move(snapshot);
  return list;
}

Result<core::Json> Manager::status() const {
  auto list = statusList();
  if (!list) return std::unexpected(list.error());
  return *list->records;
}

}  // namespace vqx::control
