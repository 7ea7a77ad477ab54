/*
 * Turns a parsed `service` or `services` command line into a single daemon request and hands it to
 * send, which prints the reply. serviceCommand lets request map the action word to an operation,
 * its arguments and an optional notice, prints that notice, then sends. Nothing is contacted for
 * an action that request does not know. The `list` action takes the same path as `services`.
 */
#include "cmd/vqx/service.h"

#include <cstdio>
#include <map>
#include <optional>

#include "cmd/vqx/output.h"
#include "cmd/vqx/send.h"

namespace vqx::cli {

namespace {

using Arguments = std::map<std::string, std::string>;

constexpr const char* kAddNotice = "Downloading and preparing the service. This can take a few minutes.";
// Shared by backup, rollback and update.
constexpr const char* kBriefStopNotice =
    "VQX will briefly stop this service cleanly to protect its data. Other services remain running.";
constexpr const char* kRestoreNotice =
    "Restoring this backup replaces the service's current data. VQX retains the previous data for recovery.";

// One daemon request of an action: its operation, its arguments and the
// notice written before it is sent.
struct Request {
  const char* operation;
  Arguments arguments;
  // Null means nothing is announced before the request goes out.
  const char* notice = nullptr;
};

// Copies the named options that were given with a value.
void copyOptions(const CommandInput& input, Arguments& args, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = optionValue(input.options, name);
    // An empty value leaves the key out of the request altogether, so the daemon sees no such
    // argument rather than an empty one.
    if (!value.empty()) args[name] = value;
  }
}

// The request of an action; nullopt for an action the family does not have.
std::optional<Request> request(const CommandInput& input) {
  const auto& action = input.word(1);
  const auto& service = input.word(2);
  if (action == "add") {
    // Here the second word is a kind, not the name of a registered service: `service add redis
    // --port 7000` sends kind=redis and port=7000.
    Request r{"services.add", {{"kind", service}}, kAddNotice};
    copyOptions(input, r.arguments, {"name", "port", "secondary-port", "version", "autostart"});
    return r;
  }
  // Actions on one named service with no further argument.
  static const std::map<std::string, const char*, std::less<>> oneService = {
      {"start", "services.start"},       {"stop", "services.stop"},
      {"restart", "services.restart"},   {"remove", "services.remove"},
      {"info", "services.info"},         {"logs", "services.logs"},
      {"env", "services.env"},           {"backups", "services.backups"},
      {"recover", "services.recover"},   {"update-check", "services.update-check"},
  };
  // These actions send the service word alone and carry no notice.
  if (auto it = oneService.find(action); it != oneService.end()) return Request{it->second, {{"service", service}}};
  if (action == "backup") return Request{"services.backup", {{"service", service}}, kBriefStopNotice};
  if (action == "rollback") return Request{"services.rollback", {{"service", service}}, kBriefStopNotice};
  if (action == "update") {
    Request r{"services.update", {{"service", service}}, kBriefStopNotice};
    copyOptions(input, r.arguments, {"version"});
    return r;
  }
  if (action == "restore") {
    return Request{"services.restore", {{"service", service}, {"backup", input.word(3)}}, kRestoreNotice};
  }
  // The word after the service is passed on as typed; its value is not checked here.
  if (action == "autostart") return Request{"services.autostart", {{"service", service}, {"enabled", input.word(3)}}};
  if (action == "backup-export") {
    return Request{"services.backup-export",
                   {{"service", service}, {"backup", input.word(3)}, {"destination", input.word(4)}}};
  }
  if (action == "backup-import") {
    // The second word is the source of the import, not a service. The name is sent even when it is
    // empty, while the two ports are left out unless given.
    Request r{"services.backup-import", {{"source", service}, {"name", optionValue(input.options, "name")}}};
    copyOptions(input, r.arguments, {"port", "secondary-port"});
    return r;
  }
  return std::nullopt;
}

}  // namespace

Status serviceCommand(const core::Context& context, const CommandInput& input) {
  if (input.word(1) == "list") return servicesCommand(context, input);
  auto r = request(input);
  if (!r) return core::fail("unknown command; run vqx --help");
  // The notice goes to stderr so that stdout holds just the reply, which matters with JSON output.
  // A failed write is ignored, and the request is still sent.
  if (r->notice) (void)printMessage(r->notice, stderr);
  return send(input.dataRoot, r->operation, r->arguments, input.json);
}

Status servicesCommand(const core::Context&, const CommandInput& input) {
  // Passes nullopt rather than an empty map: this operation has no arguments at all.
  return send(input.dataRoot, "services.list", std::nullopt, input.json);
}

}  // namespace vqx::cli
