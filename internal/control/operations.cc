// The operation table and its dispatch: which control operations exist,
// which of them only read, which take the operation slot, and how each
// answer is built.
#include "internal/control/operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/control/backup_plans.h"
#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/owned_processes.h"
#include "internal/control/portable_backups.h"
#include "internal/control/private_file.h"
#include "internal/control/service_log.h"
#include "internal/core/allocation.h"
#include "internal/core/text.h"
#include "internal/dbimport/discovery.h"
#include "internal/dbimport/import_pipeline.h"
#include "internal/dbimport/import_request.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {
namespace {

// What a successful operation answers besides ok.
struct Outcome {
  std::string message;
  // Left empty by operations that answer with a sentence alone; reply() then leaves the response's
  // data unset.
  std::optional<core::Json> data;
};

// Turns a result into a response. An error passes on only its message, so ok keeps its default and
// data stays unset. The id is not set here: Manager::answer fills it in for successes and refusals
// alike.
Response reply(Result<Outcome> outcome) {
  Response r;
  if (!outcome) {
    r.message = outcome.error().message;
    return r;
  }
  r.ok = true;
  r.message = std::move(outcome->message);
  // The JSON is moved into shared, constant storage, the form in which listServices hands over its
  // records.
  if (outcome->data) r.data = std::make_shared<const core::Json>(std::move(*outcome->data));
  return r;
}

// Checks first for an unfinished transaction, then for a running engine, and only then rewrites
// the workspace state. Nothing below services/<id> is touched, so the answer can tell the user
// where the data remains.
Result<Outcome> removeRegistration(Manager& m, const core::Context& ctx, const workspace::Service& service,
                                   const Arguments&) {
  auto journal = transactionFile(m.root, service.id);
  struct stat st;
  // The journal's mere existence blocks the removal; its content is not read. lstat does not
  // follow a symbolic link, so even a dangling link counts as a journal.
  if (::lstat(journal.c_str(), &st) == 0) return core::fail("complete service recover before removing this registration");
  // ENOENT is the one failure that proves there is no journal. After any other error it is unknown
  // whether a transaction is open, so the removal stops.
  if (errno != ENOENT) return std::unexpected(core::pathError("stat", journal, errno));
  // The row of services.remove takes the operation slot, so another slot operation such as
  // services.start cannot run between this check and the save below.
  if (m.processes().running(service.id)) return core::fail("stop the service before removing its registration");
  // The state is loaded inside the lock. Loading it earlier could overwrite what another holder of
  // the lock saved in the meantime. The wait ends with ctx, so an abandoned request does not
  // commit later.
  auto saved = workspace::withLock(ctx, m.root, [&]() -> Status {
    auto state = workspace::load(m.root);
    if (!state) return std::unexpected(state.error());
    // Matches by id, since the caller may have named the service by its name or its id and both
    // resolve to this record. If the id is already gone, nothing is erased and the save still goes
    // ahead.
    std::erase_if(state->services, [&](const workspace::Service& s) { return s.id == service.id; });
    return workspace::save(m.root, *state);
  }, workspace::kRequestLockWait);
  if (!saved) return std::unexpected(saved.error());
  auto directory = core::joinPath(core::joinPath(m.root, "services"), service.id);
  return Outcome{"Service registration removed. Its data is retained at " + directory, std::nullopt};
}

// Changes the flag in the saved state first and in the process table second. It neither starts nor
// stops an engine.
Result<Outcome> setAutostart(Manager& m, const core::Context& ctx, const workspace::Service& service,
                             const Arguments& arguments) {
  auto enabled = argument(arguments, "enabled");
  // The comparison is exact: "ON", "true" and a missing value are refused here, before the lock is
  // waited for.
  if (enabled != "on" && enabled != "off") return core::fail("use on or off");
  auto saved = workspace::withLock(ctx, m.root, [&]() -> Status {
    auto state = workspace::load(m.root);
    if (!state) return std::unexpected(state.error());
    for (auto& s : state->services) {
      if (s.id == service.id) s.autoStart = enabled == "on";
    }
    return workspace::save(m.root, *state);
  }, workspace::kRequestLockWait);
  if (!saved) return std::unexpected(saved.error());
  // Runs only after the save succeeded, so a failed save leaves the process table with the flag
  // that is still on disk.
  m.processes().setAutoStart(service.id, enabled == "on");
  return Outcome{"Autostart updated.", std::nullopt};
}

// Shared by start and restart. The order is: forget the restart state, check for a recovery block,
// stop the old engine if asked to, then start the new one.
Result<Outcome> startService(Manager& m, const core::Context& ctx, const workspace::Service& service, bool restart) {
  // An explicit start also lifts a blocked automatic restart.
  m.clearRestart(service.id);
  // Checked before anything is stopped, so a refused restart leaves a running engine alone. The
  // restart state has already been cleared by then.
  if (m.supervision().recoveryBlocked(service.id)) return core::fail("complete service recover before restarting this service");
  // A plain start stops nothing, so this default value is what the choice of message below sees.
  Stopped stopped;
  if (restart) {
    // A failure to stop ends the restart before a second engine could be started over the same
    // service.
    auto st = m.stopEngine(service.id);
    if (!st) return std::unexpected(st.error());
    stopped = *st;
  }
  // On a restart the old engine is already stopped here; if the start fails, only the error is
  // returned and the old engine is not brought back.
  if (auto st = m.start(ctx, service); !st) return std::unexpected(st.error());
  if (stopped.killedAfter) {
    return Outcome{service.name + " started; its previous engine was " + killedAfter(*stopped.killedAfter) + ".",
                   std::nullopt};
  }
  return Outcome{service.name + " started.", std::nullopt};
}

// start and restart are separate functions because onService takes a ServiceWork, whose signature
// has no place for the restart flag.
Result<Outcome> start(Manager& m, const core::Context& ctx, const workspace::Service& service, const Arguments&) {
  return startService(m, ctx, service, false);
}

Result<Outcome> restart(Manager& m, const core::Context& ctx, const workspace::Service& service, const Arguments&) {
  return startService(m, ctx, service, true);
}

// Ends a waiting prior-shutdown retry as well as the engine. A service without a process also
// stops successfully.
Result<Outcome> stop(Manager& m, const core::Context&, const workspace::Service& service, const Arguments&) {
  // Asked before stopEngine, and the answer is kept because it decides the message. Cancelling
  // leaves the service blocked for recovery, so a later start is refused until services.recover
  // has run.
  bool cancelled = m.supervision().cancelPriorShutdown(service.id);
  auto stopped = m.stopEngine(service.id);
  if (!stopped) return std::unexpected(stopped.error());
  // Takes precedence over the killed and plain messages, because the previous database may still
  // be shutting down and "stopped" would say too much.
  if (cancelled) return Outcome{"Automatic recovery cancelled. The previous database is finishing its clean shutdown.", std::nullopt};
  if (stopped->killedAfter) {
    return Outcome{service.name + " stopped: " + killedAfter(*stopped->killedAfter) + ".",
                   std::nullopt};
  }
  return Outcome{service.name + " stopped.", std::nullopt};
}

// Takes the service's record from the same status list that the manager builds for all services
// and adds the fields that only this operation shows.
Result<Outcome> info(Manager& m, const core::Context&, const workspace::Service& service, const Arguments&) {
  auto list = m.status();
  if (!list) return std::unexpected(list.error());
  for (auto& record : *list) {
    if (record["id"] != service.id) continue;
    record["dataDirectory"] = dataDir(m.root, service);
    record["packageID"] = service.packageID;
    record["compatibilityLine"] = service.compatibilityLine;
    // The field is present for a service without a recovery error too, as an empty string, so a
    // client need not test for the key.
    record["recoveryMessage"] = m.supervision().recoveryError(service.id).value_or("");
    return Outcome{"Service information", std::move(record)};
  }
  // Reached when the service was resolved by onService but is missing from the status list. This
  // row does not take the slot, so a removal can complete between the two reads.
  return core::fail("service registration changed");
}

// Builds one record with the same basic keys for each kind, then repeats some values under the
// names a given kind's clients use. For mailpit on ports 8025 and 1025, port is 8025 while
// secondaryPort and smtpPort are both 1025.
Result<Outcome> connection(Manager& m, const core::Context&, const workspace::Service& service, const Arguments&) {
  auto creds = m.credentials(service);
  if (!creds) return std::unexpected(creds.error());
  // Both references point into *creds, which has to stay alive until the record has copied them.
  const auto& user = (*creds)["username"];
  const auto& password = (*creds)["password"];
  core::Json record = core::Json::object();
  record["host"] = "127.0.0.1";
  record["port"] = service.port;
  record["username"] = user;
  record["password"] = password;
  record["kind"] = service.kind;
  record["persistent"] = service.kind != "memcached";
  // A zero port means there is none, and the key is then left out instead of being sent as 0.
  if (service.secondaryPort != 0) record["secondaryPort"] = service.secondaryPort;
  if (service.kind == "minio" || service.kind == "rustfs") {
    record["accessKey"] = user;
    record["secretKey"] = password;
    record["consolePort"] = service.secondaryPort;
  } else if (service.kind == "mailpit") {
    record["smtpPort"] = service.secondaryPort;
    record["authentication"] = "basic and SMTP PLAIN on loopback";
  } else if (service.kind == "memcached") {
    record["authentication"] = "text token (-Y); not SASL";
    record["cacheWarning"] = "Cached entries are discarded on stop, restart, update or recovery.";
  } else if (service.kind == "typesense" || service.kind == "meilisearch") {
    // These kinds authenticate with a single key, so the password is repeated as the key; username
    // stays in the record as well.
    record["apiKey"] = password;
  }
  return Outcome{"Connection details", std::move(record)};
}

Result<Outcome> logs(Manager& m, const core::Context&, const workspace::Service& service, const Arguments&) {
  // The service's directories are validated before a path below them is built and opened.
  if (auto st = validateServiceDirs(m, service); !st) return std::unexpected(st.error());
  // The log belongs to the current data generation, so after a restore or rollback switches
  // generations this reads that generation's log.
  auto text = tail(core::joinPath(generationDir(m.root, service), kServiceLogName));
  if (!text) return std::unexpected(text.error());
  return Outcome{"Recent service output", core::Json(std::move(*text))};
}

Result<Outcome> listBackups(Manager& m, const core::Context&, const workspace::Service& service, const Arguments&) {
  auto list = m.snapshots().list(service);
  if (!list) return std::unexpected(list.error());
  // Starts as an array, so a service without backups answers [] and not null.
  auto rows = core::Json::array();
  for (const auto& backup : *list) rows.push_back(toJson(backup));
  return Outcome{"Saved backups", std::move(rows)};
}

Result<Outcome> backupService(Manager& m, const core::Context& ctx, const workspace::Service& service, const Arguments&) {
  auto taken = m.backup(ctx, service);
  if (!taken) return std::unexpected(taken.error());
  return Outcome{service.kind == "memcached" ? "Configuration backup saved. Memcached entries are volatile and were "
                                               "discarded during the restart."
                                             : "Consistent backup saved; the service returned to its previous state.",
                 toJson(*taken)};
}

// A restore's or rollback's answer; Memcached's data is only configuration.
Result<Outcome> restoredOutcome(const workspace::Service& service, Result<Restored> restored,
                                std::string_view memcached, std::string_view others) {
  // The callers pass the result unchecked, which lets restore and rollback share this one error
  // path.
  if (!restored) return std::unexpected(restored.error());
  return Outcome{std::string(service.kind == "memcached" ? memcached : others), toJson(*restored)};
}

Result<Outcome> restoreService(Manager& m, const core::Context& ctx, const workspace::Service& service,
                               const Arguments& arguments) {
  return restoredOutcome(service, m.restore(ctx, argument(arguments, "backup"), service),
                         "Memcached configuration restored. Cached entries were discarded.",
                         "Backup restored. The previous data is retained.");
}

Result<Outcome> rollbackService(Manager& m, const core::Context& ctx, const workspace::Service& service,
                                const Arguments&) {
  return restoredOutcome(service, m.rollback(ctx, service),
                         "Previous Memcached configuration restored. Cached entries were discarded.",
                         "Previous snapshot restored. Both data generations are retained.");
}

Result<Outcome> recoverService(Manager& m, const core::Context& ctx, const workspace::Service& service,
                               const Arguments&) {
  auto recovered = m.recoverOne(ctx, service.id);
  // Stored for both outcomes and before the error return below. Success clears the block; failure
  // keeps the error, which makes startService refuse the service and which info shows as
  // recoveryMessage.
  m.supervision().setRecovery(service.id, recovered ? std::nullopt : std::optional<core::Error>(recovered.error()));
  if (!recovered) return std::unexpected(recovered.error());
  return Outcome{"Service recovery completed.", std::nullopt};
}

Result<Outcome> updateCheck(Manager& m, const core::Context& ctx, const workspace::Service& service,
                            const Arguments&) {
  auto record = m.updateCheck(ctx, service);
  if (!record) return std::unexpected(record.error());
  return Outcome{"Compatible service updates", std::move(*record)};
}

Result<Outcome> update(Manager& m, const core::Context& ctx, const workspace::Service& service,
                       const Arguments& arguments) {
  // The three values are passed by position, so their order has to follow UpdatePlan.
  const UpdatePlan plan{argument(arguments, "expected-package"), argument(arguments, "expected-registration"),
                        argument(arguments, "expected-status")};
  // This local hides the function reply() for the rest of the body. The work returns an Outcome,
  // and onService is what calls reply() on it.
  auto reply = m.updateWithPlan(ctx, argument(arguments, "version"), plan, service);
  if (!reply) return std::unexpected(reply.error());
  // An update that finds nothing newer is a success too. get<bool> throws if the value is not a
  // boolean, so the record needs the flag whether or not an update took place.
  if (!(*reply)["updated"].get<bool>()) return Outcome{"Service is already up to date.", std::move(*reply)};
  return Outcome{service.kind == "memcached"
                     ? "Memcached updated. Its configuration rollback is retained; cached entries were discarded."
                     : "Service update completed. Its rollback snapshot is retained.",
                 std::move(*reply)};
}

Result<Outcome> exportBackup(Manager& m, const core::Context& ctx, const workspace::Service& service,
                             const Arguments& arguments) {
  const auto destination = argument(arguments, "destination");
  // The destination is judged against the data root before the backup is written anywhere.
  if (auto st = exportDestination(destination, m.root); !st) return std::unexpected(st.error());
  auto data = writePortableBackup(m, ctx, argument(arguments, "backup"), destination, service);
  if (!data) return std::unexpected(data.error());
  return Outcome{
      "Portable backup exported with its authenticated engine. Keep this directory private; it contains database "
      "credentials.",
      std::move(*data)};
}

// The work of an operation on one registered service, named by the
// argument "service".
using ServiceWork = Result<Outcome> (*)(Manager&, const core::Context&, const workspace::Service&, const Arguments&);

// Adapts a ServiceWork to the plain function pointer a table row holds. The work is a template
// argument and not a captured value, so onService<stop> and onService<info> are distinct functions
// that a constexpr table can store.
template <ServiceWork work>
Response onService(Manager& m, const Call& call) {
  // Accepts a name or an id. For rows with a slot, the dispatcher has taken it before this lookup,
  // so the registration reflects what the previous slot operation left behind.
  auto service = registered(m, argument(call.arguments, "service"));
  if (!service) return reply(std::unexpected(service.error()));
  return reply(work(m, call.ctx, *service, call.arguments));
}

// Fills the response by hand instead of through reply(), because the status list also supplies
// text for encodedData, which an Outcome has no field for.
Response listServices(Manager& m, const Call&) {
  auto list = m.statusList();
  if (!list) return reply(std::unexpected(list.error()));
  Response r;
  r.ok = true;
  r.message = "VQX services";
  r.data = std::move(list->records);
  r.encodedData = std::move(list->text);
  return r;
}

Response addService(Manager& m, const Call& call) {
  auto added = m.add(call.ctx, call.arguments);
  if (!added) return reply(std::unexpected(added.error()));
  return reply(Outcome{"Service downloaded and ready.", workspace::toJson(*added)});
}

Response importBackup(Manager& m, const Call& call) {
  auto imported = importPortableBackup(m, call.ctx, call.arguments);
  if (!imported) return reply(std::unexpected(imported.error()));
  return reply(Outcome{"Backup imported and validated. The new service is stopped; its source was left untouched.",
                       workspace::toJson(*imported)});
}

// Answers in one of two shapes: a plain array of reachable servers, or, with include-stopped, one
// discovery record that holds the installed units as well.
Response detectDatabases(Manager& m, const Call& call) {
  auto reachable = dbimport::detectLocalDatabases(call.ctx, m.options().discovery);
  if (!reachable) return reply(std::unexpected(reachable.error()));
  std::string message = "Reachable local database servers. Authentication is required to read their databases.";
  // Only the exact text "yes" selects the larger record; any other value, or none, gives the
  // array.
  if (argument(call.arguments, "include-stopped") != "yes") {
    auto list = core::Json::array();
    for (const auto& found : *reachable) list.push_back(toJson(found));
    return reply(Outcome{std::move(message), std::move(list)});
  }
  dbimport::DatabaseDiscovery discovery;
  discovery.reachable = std::move(*reachable);
  // Binds the manager's process layer and configured systemctl, so the unit scan has to supply
  // only a context and arguments. It captures by reference and is used only during this call.
  auto systemctl = [&](const core::Context& c, const std::vector<std::string>& args) {
    return dbimport::readSystemctl(m.processLayer(), c, args, m.options().discovery.systemctl);
  };
  // A failed unit scan does not fail the operation. The servers already found are still answered,
  // with the reason in installationNotice and installationScanComplete left at its default.
  if (auto units = dbimport::installedDatabaseUnits(call.ctx, systemctl, m.options().discovery.unitBudget)) {
    discovery.installations = std::move(*units);
    discovery.installationScanComplete = true;
  } else {
    discovery.installationNotice = units.error().message;
  }
  message += " Installed systemd units are listed separately and do not prove databases are present.";
  return reply(Outcome{std::move(message), toJson(discovery)});
}


Response importDatabases(Manager& m, const Call& call) {
  auto imported = m.importer().run(call.ctx, call.arguments);
  if (!imported) return reply(std::unexpected(imported.error()));
  return reply(Outcome{"Source data was left untouched. Imported services remain stopped until you start them.",
                       toJson(*imported)});
}

// Backup plans decide for themselves which of their operations take the
// slot; database import takes it for services.import only.
constexpr Operation kOperations[] = {
    // name                      read-only slot   immediate work
    {"status",                   true,     false, true,     listServices},
    {"services.list",            true,     false, true,     listServices},
    {"services.add",             false,    true,  false,    addService},
    {"services.info",            true,     false, false,    onService<info>},
    {"services.env",             true,     false, false,    onService<connection>},
    {"services.logs",            true,     false, false,    onService<logs>},
    {"services.backups",         true,     false, false,    onService<listBackups>},
    {"services.update-check",    true,     false, false,    onService<updateCheck>},
    {"services.start",           false,    true,  false,    onService<start>},
    {"services.restart",         false,    true,  false,    onService<restart>},
    {"services.stop",            false,    true,  false,    onService<stop>},
    {"services.remove",          false,    true,  false,    onService<removeRegistration>},
    {"services.backup",          false,    true,  false,    onService<backupService>},
    {"services.restore",         false,    true,  false,    onService<restoreService>},
    {"services.rollback",        false,    true,  false,    onService<rollbackService>},
    {"services.recover",         false,    true,  false,    onService<recoverService>},
    {"services.update",          false,    true,  false,    onService<update>},
    {"services.autostart",       false,    true,  false,    onService<setAutostart>},
    {"services.backup-export",   false,    true,  false,    onService<exportBackup>,
     "choose a new absolute export directory outside VQX's data root"},
    {"services.backup-import",   false,    true,  false,    importBackup,
     "choose a separate absolute portable-backup directory"},
    {"services.detect",          true,     false, false,    detectDatabases},
    {"services.import",          false,    true,  false,    importDatabases,
     "a selected dump requires one --databases name and an absolute regular-file path"},
    {"backup-plans.set",         false,    false, false,    backupPlanSet,
     "use separate absolute credential and recovery-key files outside VQX_HOME"},
    {"backup-plans.list",        true,     false, false,    backupPlanList},
    {"backup-plans.status",      true,     false, false,    backupPlanStatus},
    {"backup-plans.run",         false,    false, false,    backupPlanRun},
    {"backup-plans.disable",     false,    false, false,    backupPlanDisable},
    {"backup-plans.remote-list", true,     false, false,    backupPlanRemoteList},
    {"backup-plans.download",    false,    false, false,    backupPlanDownload,
     "choose a new portable recovery directory outside VQX_HOME"},
    {"backup-plans.recover",     false,    false, false,    backupPlanRecover,
     "recovery files must use separate absolute paths outside VQX_HOME"},
    {"backup-plans.",            false,    false, false,    backupPlanUnknown},
};

}  // namespace

Result<std::string> tail(const std::string& path) {
  auto fd = privateFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  constexpr off_t kTail = 32768;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(core::pathError("stat", path, errno));
  // Works out where the tail begins: a file of 102,400 bytes is read from offset 69,632, one of 6
  // bytes from 0.
  off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
  // Sized for the whole tail even when the file is smaller. It also caps the read if the log grows
  // after fstat.
  std::string text(kTail, '\0');
  ssize_t n;
  do {
    // pread takes its offset as an argument, so repeating it after a signal reads the same range
    // again.
    n = ::pread(fd->get(), text.data(), text.size(), from);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(core::pathError("read", path, errno));
  // Cuts the buffer to what was read; without it a short log would be padded with NUL characters.
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The table is static, so the span and pointers to its rows stay valid for the life of the
// program.
std::span<const Operation> operations() { return kOperations; }

// Looks for an exact name through the whole table and keeps a family only as a fallback.
// "backup-plans.set" returns its own row; "backup-plans.frobnicate" falls back to "backup-plans.";
// "backup-plans" lacks the dot and gets nullptr.
const Operation* findOperation(std::string_view name) {
  const Operation* family = nullptr;
  for (const auto& op : kOperations) {
    if (op.name == name) return &op;
    // The test for the final dot keeps ordinary rows from acting as prefixes. Without it
    // "services.backup-foo" would be answered by "services.backup" and would take a backup.
    if (!family && op.name.ends_with('.') && name.starts_with(op.name)) family = &op;
  }
  return family;
}

// An unknown command counts as not read-only, the cautious answer for a caller that decides how to
// report a lost reply.
bool isReadOnly(std::string_view command) {
  const auto* op = findOperation(command);
  return op != nullptr && op->readOnly;
}

namespace {

// Finds the row, refuses bad arguments, takes the slot if the row asks for it, then runs the work.
// The refusals come first, so an unknown command or a NUL byte is answered at once even while
// another operation holds the slot.
Response dispatchOperation(Manager& m, const core::Context& ctx, std::string_view command, const Arguments& arguments) {
  const auto* op = findOperation(command);
  // The name comes from the request, so it is quoted: a newline in it appears as \n in the
  // message.
  if (op == nullptr) return reply(core::fail("unknown command " + core::quote(command)));
  // Judged here, once for every operation, before anything is looked at:
  // every check after this one sees the same text the system calls do.
  for (const auto& [name, value] : arguments) {
    // std::string keeps a NUL and what follows it, but c_str() users stop there: "a", NUL, "b"
    // would be checked as three characters and opened as "a". Names are tested as well as values.
    if (name.find('\0') == std::string::npos && value.find('\0') == std::string::npos) continue;
    if (!op->invalidPath.empty()) return reply(core::fail(std::string(op->invalidPath)));
    return reply(core::fail("argument " + core::quote(name) + " holds a NUL byte"));
  }
  // Declared outside the if so that it lives until the function returns; inside, it would be
  // released before the work ran.
  Manager::OperationSlot slot;
  if (op->slot) {
    // Waits for the current holder, but no longer than ctx lasts; the context's error is then the
    // reply.
    auto taken = m.operation(ctx);
    if (!taken) return reply(std::unexpected(taken.error()));
    slot = std::move(*taken);
  }
  // The slot is released after the reply has been built. A thread or
  // memory the system would not give, where no step turned that into an
  // error of its own, fails the operation instead of ending the daemon.
  auto answered =
      core::allocationGuarded([&]() -> Result<Response> { return op->work(m, Call{ctx, command, arguments}); });
  if (!answered) return reply(std::unexpected(answered.error()));
  return std::move(*answered);
}

}  // namespace

Response Manager::answer(const core::Context& ctx, const Request& request) {
  // Stands in for a missing argument map. Being static, it can be passed on by reference, as Call
  // requires, without building a map for each request.
  static const Arguments none;
  auto response = dispatchOperation(*this, ctx, request.command, request.arguments ? *request.arguments : none);
  // Set once here, after dispatch, so refusals and errors carry the request's id too.
  response.id = request.id;
  return response;
}

// An unknown name is not immediate, so false does not mean that a row exists.
bool Manager::immediate(const Request& request) const {
  const auto* op = findOperation(request.command);
  return op != nullptr && op->immediate;
}

// Reads the same column that dispatchOperation obeys, so the answer matches what dispatch will do;
// an unknown name takes no slot.
bool Manager::takesSlot(const Request& request) const {
  const auto* op = findOperation(request.command);
  return op != nullptr && op->slot;
}

}  // namespace vqx::control
