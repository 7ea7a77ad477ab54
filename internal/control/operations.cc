// The operation table: which control operations exist, which of them take
// the operation slot, and how each answer is built.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/control/manager.h"
#include "internal/core/failf.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {
namespace {

// What a successful operation answers besides ok.
struct Outcome {
  std::string message;
  std::optional<core::Json> data;
};

using Work = Result<Outcome> (*)(Manager&, const core::Context&, const workspace::Service&, const Arguments&);

struct ServiceOperation {
  bool slot;
  Work work;  // nullptr: not part of this build yet
};

std::string argument(const Arguments& arguments, const std::string& name) {
  auto it = arguments.find(name);
  return it == arguments.end() ? std::string() : it->second;
}

Result<Outcome> removeRegistration(Manager& m, const core::Context&, const workspace::Service& service,
                                   const Arguments&) {
  auto journal = core::joinPath(core::joinPath(m.Root, "transactions"), service.id + ".json");
  struct stat st;
  if (::lstat(journal.c_str(), &st) == 0) return core::fail("complete service recover before removing this registration");
  if (errno != ENOENT) return std::unexpected(core::pathError("stat", journal, errno));
  if (m.running(service.id)) return core::fail("stop the service before removing its registration");
  auto saved = workspace::WithLock(m.Root, [&]() -> Status {
    auto state = workspace::Load(m.Root);
    if (!state) return std::unexpected(state.error());
    std::erase_if(state->services, [&](const workspace::Service& s) { return s.id == service.id; });
    return workspace::Save(m.Root, *state);
  });
  if (!saved) return std::unexpected(saved.error());
  auto directory = core::joinPath(core::joinPath(m.Root, "services"), service.id);
  return Outcome{"Service registration removed. Its data is retained at " + directory, std::nullopt};
}

Result<Outcome> setAutostart(Manager& m, const core::Context&, const workspace::Service& service,
                             const Arguments& arguments) {
  auto enabled = argument(arguments, "enabled");
  if (enabled != "on" && enabled != "off") return core::fail("use on or off");
  auto saved = workspace::WithLock(m.Root, [&]() -> Status {
    auto state = workspace::Load(m.Root);
    if (!state) return std::unexpected(state.error());
    for (auto& s : state->services) {
      if (s.id == service.id) s.autoStart = enabled == "on";
    }
    return workspace::Save(m.Root, *state);
  });
  if (!saved) return std::unexpected(saved.error());
  return Outcome{"Autostart updated.", std::nullopt};
}

// Every service operation of the table. Those without work are answered
// with a plain refusal until the parts that do them are built.
const std::map<std::string, ServiceOperation, std::less<>>& serviceOperations() {
  static const std::map<std::string, ServiceOperation, std::less<>> table = {
      {"services.info", {false, nullptr}},
      {"services.env", {false, nullptr}},
      {"services.logs", {false, nullptr}},
      {"services.backups", {false, nullptr}},
      {"services.update-check", {false, nullptr}},
      {"services.start", {true, nullptr}},
      {"services.restart", {true, nullptr}},
      {"services.stop", {true, nullptr}},
      {"services.remove", {true, removeRegistration}},
      {"services.backup", {true, nullptr}},
      {"services.restore", {true, nullptr}},
      {"services.rollback", {true, nullptr}},
      {"services.recover", {true, nullptr}},
      {"services.update", {true, nullptr}},
      {"services.autostart", {true, setAutostart}},
      {"services.backup-export", {true, nullptr}},
  };
  return table;
}

Response answer(const std::string& id, Result<Outcome> outcome) {
  Response r;
  r.id = id;
  if (!outcome) {
    r.message = outcome.error().message;
    return r;
  }
  r.ok = true;
  r.message = std::move(outcome->message);
  if (outcome->data) r.data = std::make_shared<const core::Json>(std::move(*outcome->data));
  return r;
}

Response notBuilt(const std::string& id, const std::string& command) {
  return answer(id, core::failf("{} is not available in this build", command));
}

}  // namespace

void Manager::addRestartStatus(const std::string& serviceID, core::Json& record) const {
  std::lock_guard lock(mu_);
  if (auto it = priorShutdowns_.find(serviceID); it != priorShutdowns_.end()) {
    record["priorShutdownPending"] = true;
    record["nextRecoveryCheckAt"] = formatTime(it->second);
    if (record["status"] == "stopped") record["status"] = "recovering";
  }
  if (auto it = restarts_.find(serviceID); it != restarts_.end()) {
    record["restartAttempts"] = it->second.attempts;
    record["lastFailure"] = it->second.failure;
    record["restartBlocked"] = it->second.blocked;
    if (it->second.pending) {
      record["nextRestartAt"] = formatTime(it->second.next);
      if (record["status"] == "stopped") record["status"] = "restarting";
    }
  }
}

Result<core::Json> Manager::status() const {
  auto state = state_.Load();
  if (!state) return std::unexpected(state.error());
  auto list = core::Json::array();
  for (const auto& service : state->services) {
    std::string status = "stopped";
    std::function<bool()> logFailed;
    bool blocked;
    {
      std::lock_guard lock(mu_);
      auto it = processes_.find(service.id);
      if (it != processes_.end() && !it->second->exited()) {
        const auto& p = *it->second;
        status = p.stopping ? "stopping" : p.ready ? "running" : "starting";
        logFailed = p.logWriteFailed;
      }
      blocked = recoveryErrors_.contains(service.id);
    }
    core::Json record = core::Json::object();
    record["id"] = service.id;
    record["name"] = service.name;
    record["kind"] = service.kind;
    record["version"] = service.version;
    record["port"] = service.port;
    record["secondaryPort"] = service.secondaryPort;
    record["persistent"] = service.kind != "memcached";
    record["autoStart"] = service.autoStart;
    record["status"] = status;
    record["logWriteFailed"] = logFailed ? logFailed() : false;
    record["recoveryRequired"] = blocked;
    addRestartStatus(service.id, record);
    list.push_back(std::move(record));
  }
  return list;
}

Response Manager::Handle(const core::Context& ctx, const std::string& id, const std::string& command,
                         const Arguments& arguments) {
  if (auto r = handleImport(ctx, id, command, arguments)) return *r;
  if (auto r = handleBackupPlan(ctx, id, command, arguments)) return *r;

  if (command == "status" || command == "services.list") {
    auto list = status();
    if (!list) return answer(id, std::unexpected(list.error()));
    return answer(id, Outcome{"VQX services", std::move(*list)});
  }
  if (command == "services.add" || command == "services.backup-import") return notBuilt(id, command);

  const auto& table = serviceOperations();
  auto op = table.find(command);
  if (op == table.end()) return answer(id, core::failf("unknown command {}", core::quote(command)));
  if (op->second.work == nullptr) return notBuilt(id, command);

  OperationSlot slot;
  if (op->second.slot) {
    auto taken = operation(ctx);
    if (!taken) return answer(id, std::unexpected(taken.error()));
    slot = std::move(*taken);
  }
  auto state = workspace::Load(Root);
  if (!state) return answer(id, std::unexpected(state.error()));
  auto service = workspace::ServiceByName(*state, argument(arguments, "service"));
  if (!service) return answer(id, std::unexpected(service.error()));
  auto response = answer(id, op->second.work(*this, ctx, *service, arguments));
  slot.release();
  return response;
}

}  // namespace vqx::control
