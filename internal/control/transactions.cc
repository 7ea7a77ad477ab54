// Service transactions: the journal written before an operation's first
// change, the exit handler that undoes an unfinished operation, the return to
// the state before it, and the recovery of journals a crash left behind.
#include "internal/control/transactions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "internal/control/data_in_use.h"
#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/prior_shutdown.h"
#include "internal/control/private_file.h"
#include "internal/core/failf.h"
#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/core/private_files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::control {

std::string transactionFile(const std::string& root, const std::string& serviceID) {
  return core::joinPath(core::joinPath(root, kTransactionsDir), serviceID + ".json");
}

namespace {

// The registration before the operation is required: an absent or null one
// is refused as a service that is not an object.
void writeBefore(const workspace::Service& service, core::Json& slot) { slot = workspace::toJson(service); }

Status readBefore(const core::Json& object, std::string_view member, workspace::Service& out) {
  const core::Json* value = core::presentMember(object, member);
  auto service = workspace::serviceFromJson(value ? *value : core::Json());
  if (!service) return std::unexpected(service.error());
  out = std::move(*service);
  return {};
}

// The replacement registration, omitted until there is one.
void writeAfter(const std::optional<workspace::Service>& service, core::Json& slot) {
  slot = workspace::toJson(*service);
}

Status readAfter(const core::Json& object, std::string_view member, std::optional<workspace::Service>& out) {
  const core::Json* value = core::presentMember(object, member);
  // Absent or null is no error here, unlike for before: out keeps its value, which is empty in a
  // fresh Transaction.
  if (!value) return {};
  auto service = workspace::serviceFromJson(*value);
  if (!service) return std::unexpected(service.error());
  out = std::move(*service);
  return {};
}

const core::Fields<Transaction>& transactionFields() {
  using core::Presence;
  // Built on the first call and shared afterwards; C++ makes the initialization of a local static
  // thread-safe. The order of entries is the order of members in the file.
  static const core::Fields<Transaction> table{
      core::field("schemaVersion", &Transaction::schemaVersion),
      core::field("id", &Transaction::id),
      core::field("action", &Transaction::action),
      core::field("phase", &Transaction::phase),
      core::field("before", &Transaction::before, core::Codec<workspace::Service>{writeBefore, readBefore}),
      core::field("after", &Transaction::after,
                  core::Codec<std::optional<workspace::Service>>{writeAfter, readAfter}, Presence::omitEmpty),
      core::field("wasRunning", &Transaction::wasRunning),
      core::field("backupID", &Transaction::backupID, Presence::omitEmpty),
  };
  return table;
}

}  // namespace

core::Json toJson(const Transaction& t) { return transactionFields().encode(t); }

Result<Transaction> transactionFromJson(const core::Json& value) {
  return transactionFields().decode(value, "operation journal");
}

namespace {

constexpr std::string_view kInvalidJournal = "invalid operation recovery journal";

bool knownAction(std::string_view a) { return a == "backup" || a == "restore" || a == "update"; }
bool knownPhase(std::string_view p) { return p == kPreparing || p == kSwitching || p == kCommitted; }

// The checks every journal passes before recovery acts on it, in order.
Result<Transaction> checkedJournal(const core::Json& value, const std::string& serviceID) {
  auto t = transactionFromJson(value);
  // A failed decode is tested first, so the later terms may dereference t. Comparing before.id
  // with the id taken from the file name keeps a journal copied under another name from acting on
  // the wrong service.
  if (!t || t->schemaVersion != 1 || t->before.id != serviceID || !core::isLowerHex(t->id, 32) ||
      !knownAction(t->action) || !knownPhase(t->phase)) {
    return core::fail(std::string(kInvalidJournal));
  }
  // Validated before data paths are derived from either registration: a dataGeneration of
  // "../../x" is refused here.
  if (!workspace::validateService(t->before) || (t->after && !workspace::validateService(*t->after))) {
    return core::fail("invalid service paths in recovery journal");
  }
  if (t->after) {
    const auto& a = *t->after;
    const auto& b = t->before;
    // A replacement is the same service on new data: id, kind, name and both ports must match, and
    // the generation must be set and different. With before on port 6400, an after on 6500 is
    // refused. Other members, such as the version, are not compared.
    if (a.id != serviceID || a.kind != b.kind || a.port != b.port || a.secondaryPort != b.secondaryPort ||
        a.name != b.name || a.dataGeneration.empty() || a.dataGeneration == b.dataGeneration) {
      return core::fail("invalid replacement in operation journal");
    }
  }
  return t;
}

}  // namespace

Journal::Journal(std::string root, const StepHook& step) : root_(std::move(root)), step_(step) {}

Status Journal::save(const Transaction& transaction) const {
  if (auto st = privateDir(core::joinPath(root_, kTransactionsDir), true); !st) return st;
  // The path comes from before.id, so a change passed to update must leave that id alone, or the
  // journal would be written to a second file.
  return workspace::atomic(transactionFile(root_, transaction.before.id), toJson(transaction));
}

Result<Transaction> Journal::begin(std::string_view action, const workspace::Service& service, bool wasRunning) {
  Transaction t{.id = workspace::id(),
                .action = std::string(action),
                .phase = std::string(kPreparing),
                .before = service,
                .wasRunning = wasRunning};
  const auto path = transactionFile(root_, service.id);
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link at this path also counts as a
  // journal.
  if (::lstat(path.c_str(), &st) == 0) return core::fail("an interrupted operation needs recovery before starting another");
  // Only ENOENT proves there is no journal; after any other error, saving might overwrite one.
  if (errno != ENOENT) return std::unexpected(core::pathError("stat", path, errno));
  if (auto saved = save(t); !saved) return std::unexpected(saved.error());
  step_("begun");
  return t;
}

Status Journal::update(Transaction& transaction, const std::function<void(Transaction&)>& change, std::string_view step) {
  Transaction next = transaction;
  change(next);
  if (auto st = save(next); !st) return st;
  transaction = std::move(next);
  step_(step);
  return {};
}

Status Journal::finish(const Transaction& transaction) {
  const auto path = transactionFile(root_, transaction.before.id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(core::pathError("remove", path, errno));
  // Makes the removal durable. Without it a power loss could bring the entry back, and the next
  // recovery would act on an operation that had already ended.
  if (auto st = core::syncDirectory(core::joinPath(root_, kTransactionsDir)); !st) return st;
  step_("finished");
  return {};
}

bool Journal::present() const { return core::pathExists(core::joinPath(root_, kTransactionsDir)); }

Status Journal::checkDirectory() const { return privateDir(core::joinPath(root_, kTransactionsDir), false); }

Result<std::vector<std::string>> Journal::serviceIDs() const {
  auto names = core::listDirectory(core::joinPath(root_, kTransactionsDir));
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> ids;
  for (const auto& name : *names) {
    // Drops the five characters of the suffix: "abc.json" gives "abc". The result is not checked
    // here; read refuses a name that is not valid.
    if (name.ends_with(".json")) ids.push_back(name.substr(0, name.size() - 5));
  }
  return ids;
}

Result<std::optional<Transaction>> Journal::read(const std::string& serviceID) const {
  // Checked before the path is built, since an id such as "../x" would lead out of the journal
  // directory.
  if (!core::isValidName(serviceID)) return core::fail("invalid recovery identity");
  const auto path = transactionFile(root_, serviceID);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(core::pathError("stat", path, errno));
    return std::optional<Transaction>();
  }
  auto document = workspace::read(path);
  if (!document) return std::unexpected(document.error());
  auto journal = checkedJournal(*document, serviceID);
  if (!journal) return std::unexpected(journal.error());
  return std::optional<Transaction>(std::move(*journal));
}

Result<Transaction> beginTransaction(Manager& m, std::string_view action, const workspace::Service& service) {
  // An engine that has just died is a crash supervision has not seen yet.
  // Its restart must count as running now: the operation's stop would
  // otherwise take the exit for one it asked for, forget it, and leave the
  // service stopped when the operation ends.
  countUnaskedExits(m, m.options().now());
  const bool wasRunning = m.processes().running(service.id) || m.supervision().restartPending(service.id);
  return m.journal().begin(action, service, wasRunning);
}

Status runTransaction(Manager& m, Transaction& transaction, std::string_view failed,
                      const std::function<Status()>& steps) {
  // The steps advance the transaction through the caller's reference, so the phase read below
  // shows how far they got. On success this function does not remove the journal itself.
  auto result = steps();
  if (result) return result;
  const auto& id = transaction.before.id;
  if (transaction.phase == kCommitted) {
    // From the commit on the new data counts, so nothing is undone: the service is blocked until
    // recovery completes the operation.
    m.supervision().setRecovery(id, result.error());
    return std::unexpected(core::wrap("replacement data is committed and retained; use service recover", result.error()));
  }
  // A successful undo has already cleared the recovery entry and removed the journal, so the
  // steps' own error is what the caller gets. A failed undo blocks the service instead.
  if (auto undone = resumeBefore(m, transaction); !undone) {
    m.supervision().setRecovery(id, undone.error());
    return std::unexpected(core::wrap(failed, undone.error()));
  }
  return result;
}

Status replaceService(const Manager& m, const workspace::Service& expected, const workspace::Service& next) {
  return workspace::withLock(core::Context::background(), m.root, [&]() -> Status {
    // Loading, comparing and saving happen under one workspace lock, so no other holder of that
    // lock can change the state in between.
    auto state = workspace::load(m.root);
    if (!state) return std::unexpected(state.error());
    for (auto& s : state->services) {
      if (s.id != expected.id) continue;
      // The whole record is compared: an autoStart switched since expected was read is enough to
      // refuse, so that change is not lost.
      if (!(s == expected)) return core::fail("service registration changed during the operation");
      s = next;
      return workspace::save(m.root, *state);
    }
    return core::fail("service registration disappeared");
  }, workspace::kRequestLockWait);
}

Status resumeBefore(Manager& m, Transaction& transaction, const std::optional<Status>& startedBeside) {
  if (transaction.phase == kCommitted) return core::fail("committed data cannot be reverted automatically");
  // Its own limit: the client that asked for the operation may have gone.
  auto [ctx, cancel] = core::Context::withTimeout(core::Context::background(), m.options().undoLimit);
  struct Cancel {
    core::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};
  const auto& before = transaction.before;
  auto current = registered(m, before.id);
  if (!current) return std::unexpected(current.error());
  // Just two registrations are acceptable: before, when the switch had not happened or was already
  // reverted, and after, when it had. Anything else was changed outside this transaction and is
  // not overwritten.
  const bool isAfter = transaction.after && *current == *transaction.after;
  if (!(*current == before) && !isAfter) {
    return core::fail("recovery found a changed registration; both data generations remain untouched");
  }
  // Without a replacement there is no engine on new data to stop, so a running engine is not
  // stopped.
  if (transaction.after) {
    std::shared_ptr<ManagedProcess> process = m.processes().find(before.id);
    if (process && !process->exited() && !(process->service == before) && !(process->service == *transaction.after)) {
      return core::fail("recovery found a different owned service; it was left running");
    }
    if (auto st = m.stopEngine(before.id); !st) return std::unexpected(st.error());
  }
  if (!(*current == before)) {
    // Passing *current as the expected record makes the swap fail if the registration changed
    // after the look above.
    if (auto st = replaceService(m, *current, before); !st) return st;
    m.options().stepHook("reverted");
  }
  // Cleared before the start; if that fails, runTransaction or recoverTransactions records the new
  // error.
  m.supervision().setRecovery(before.id, std::nullopt);
  if (transaction.wasRunning) {
    // A result in startedBeside stands in for starting the engine here, and its failure is
    // returned in the same way.
    if (auto st = startedBeside ? *startedBeside : m.startAs(ctx, before.id, before); !st) return st;
    m.options().stepHook("restarted");
  }
  // Has to come last: a failure above keeps the journal, and a repeated undo finds the
  // registration already equal to before and skips the swap.
  return m.journal().finish(transaction);
}

Status Manager::waitForIdle(const core::Context& ctx, const workspace::Service& service) {
  if (ctx.done()) return std::unexpected(ctx.err());
  // Checks without sleeping; an engine in this manager's own process table counts as no obstacle.
  if (processes_.running(service.id)) return {};
  // An engine of a killed daemon may end between the look that finds it and
  // the reading of its identity, which then no longer matches its receipt:
  // only an owner that a second look still finds is judged foreign.
  pid_t foreign = 0;
  for (int look = 0; look < 2; ++look) {
    auto pid = serviceDataInUse(root, service);
    if (!pid) return std::unexpected(pid.error());
    if (*pid == 0) return {};
    if (wasOwnedProcess(*this, *pid, service)) return std::unexpected(priorShutdownError(service, *pid));
    foreign = *pid;
  }
  return core::failf("another process (PID {}) still owns this database directory; it was left untouched", foreign);
}

Status Manager::recoverOne(const core::Context& ctx, const std::string& serviceID) {
  auto journal = journal_.read(serviceID);
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) {
    supervision_.setRecovery(serviceID, std::nullopt);
    return {};
  }
  auto& t = **journal;

  if (t.phase == kCommitted) {
    auto current = registered(*this, serviceID);
    if (!current) return std::unexpected(current.error());
    // Going forward needs the state file to hold the replacement already; a committed journal
    // without after fails the same check.
    if (!t.after || !(*t.after == *current)) return core::fail("committed recovery registration differs");
    if (!processes_.running(serviceID)) {
      if (auto idle = waitForIdle(ctx, *current); !idle) return idle;
    }
    // The pointer follows the commit: a crash between the two must not
    // leave it naming the snapshot of an earlier operation.
    if (!t.backupID.empty()) {
      if (auto st = writeRollbackPointer(*this, serviceID, t.backupID); !st) return st;
    }
    supervision_.setRecovery(serviceID, std::nullopt);
    if (t.wasRunning) {
      if (auto started = startAs(ctx, serviceID, *current); !started) return started;
    }
    // Removed last, so a failure in the pointer or the start leaves a committed journal and the
    // next recovery goes through the same steps again.
    return journal_.finish(t);
  }

  // Engines kept under these two prefixed ids are stopped before the data directories are checked
  // for owners.
  for (const auto& prefix : {"audit-", "validation-"}) {
    if (auto stopped = stopEngine(prefix + serviceID); !stopped) return std::unexpected(stopped.error());
  }
  if (!processes_.running(serviceID)) {
    // Both generations must be free, since the operation may have stopped before or after the
    // switch.
    if (t.after) {
      if (auto idle = waitForIdle(ctx, *t.after); !idle) return idle;
    }
    if (auto idle = waitForIdle(ctx, t.before); !idle) return idle;
  }
  return resumeBefore(*this, t);
}

void recoverTransactions(Manager& m, const core::Context& ctx) {
  if (!m.journal().present()) return;
  // Journals in a directory that fails this check are not even read. Which services they concern
  // is then unknown, so every registered one is blocked.
  if (auto safe = m.journal().checkDirectory(); !safe) {
    std::fputs("Operation recovery directory is unsafe.\n", stderr);
    auto state = workspace::load(m.root);
    if (!state) return;
    for (const auto& service : state->services) m.supervision().setRecovery(service.id, safe.error());
    return;
  }
  auto ids = m.journal().serviceIDs();
  if (!ids) {
    std::fprintf(stderr, "Operation recovery could not read its journals: %s\n", ids.error().message.c_str());
    return;
  }
  for (const auto& id : *ids) {
    auto recovered = m.recoverOne(ctx, id);
    // One failure does not end the loop: each service gets its own outcome, and a success clears
    // its block.
    m.supervision().setRecovery(id, recovered ? std::nullopt : std::optional<core::Error>(recovered.error()));
    if (!recovered) std::fprintf(stderr, "Service recovery: %s %s\n", id.c_str(), recovered.error().message.c_str());
  }
}

}  // namespace vqx::control
