// Service transactions without an engine: the journal on disk, the refusals
// of recovery for journals it must not act on, the recovery directory's own
// checks, roll-back and roll-forward of stopped services, and a foreign
// process holding a data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/protocol.h"
#include "internal/control/transactions.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"
#include "tests/support/service_record.h"
#include "tests/support/tempdir.h"

namespace vqx::control {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kOtherID = "fedcba9876543210fedcba9876543210";
const std::string kJournalID = "aaaabbbbccccddddeeeeffff00001111";

// The defaults describe the first registration of the fixture; the second differs in id, name and
// port. Every record made here has autoStart false, so setting it to true is the small edit the
// tests use.
workspace::Service redis(const std::string& id = kID, const std::string& name = "cache", int port = 6400) {
  return testing::serviceRecord(id, name, "redis", port, 0, false);
}

// Takes the record by value and changes just the generation, which is the one difference
// checkedJournal demands of a replacement.
workspace::Service generation(workspace::Service s, const std::string& name) {
  s.dataGeneration = name;
  return s;
}

// A data root with two stopped registrations and their data directories,
// and a manager for it that does not run.
class Transactions : public ::testing::Test {
 protected:
  // The state file is written before the manager is created, and the data directories exist
  // because one test makes a process work inside one.
  void SetUp() override {
    root = dir.sub("root");
    ASSERT_TRUE(workspace::ensure(root));
    registrations = {redis(), redis(kOtherID, "other", 6401)};
    save(registrations);
    for (const auto& s : registrations) fs::create_directories(dataDir(root, s));
    manager = Manager::create(root);
  }

  void save(const std::vector<workspace::Service>& services) {
    workspace::State state;
    state.services = services;
    ASSERT_TRUE(workspace::save(root, state));
  }
  // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one; a failed load gives an empty list.
  std::vector<workspace::Service> services() {
    auto state = workspace::load(root);
    EXPECT_TRUE(state) << state.error().message;
    return state ? state->services : std::vector<workspace::Service>{};
  }
  // A journal that passes checkedJournal as long as the phase is a known one and after, if given,
  // is a valid replacement. The backupID is the value the rollback pointer must hold after a
  // roll-forward.
  Transaction journal(std::string phase, std::optional<workspace::Service> after = std::nullopt) {
    return Transaction{.id = kJournalID,
                       .action = "restore",
                       .phase = std::move(phase),
                       .before = registrations[0],
                       .after = std::move(after),
                       .wasRunning = false,
                       .backupID = "99999999999999999999999999999999"};
  }
  // Writes past Journal, so a test can leave contents begin would not produce. The chmod removes
  // what the umask may have granted to group and others, which checkDirectory would refuse.
  void writeJournal(const std::string& name, const core::Json& value) {
    fs::create_directories(root + "/transactions");
    ::chmod((root + "/transactions").c_str(), 0700);
    ASSERT_TRUE(workspace::atomic(root + "/transactions/" + name, value));
  }
  bool journalExists(const std::string& id = kID) { return core::pathExists(transactionFile(root, id)); }
  // Returns what recovery printed to stderr; an empty string means that no service failed and no
  // directory problem was reported.
  std::string recoverAll() {
    ::testing::internal::CaptureStderr();
    recoverTransactions(*manager, core::Context::background());
    return ::testing::internal::GetCapturedStderr();
  }

  // Declared first and so destroyed last: the directory outlives the manager that works in it.
  TempDir dir;
  std::string root;
  std::vector<workspace::Service> registrations;
  std::unique_ptr<Manager> manager;
};

TEST_F(Transactions, JournalIsWrittenInOrderAdvancedOnlyWhenSavedAndFinished) {
  std::vector<std::string> steps;
  const Journal::StepHook hook = [&](std::string_view step) { steps.emplace_back(step); };
  Journal journals(root, hook);
  // Sends the steps of the manager's own journal to the same list, which is where the second
  // "begun" below comes from.
  manager->options().stepHook = hook;
  auto t = journals.begin("backup", registrations[0], false);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_TRUE(core::isLowerHex(t->id, 32));
  EXPECT_FALSE(t->wasRunning);
  struct stat st;
  ASSERT_EQ(::stat((root + "/transactions").c_str(), &st), 0);
  // The mask 07777 covers the setuid, setgid and sticky bits besides the permissions, so none of
  // them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(transactionFile(root, kID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Compares the exact bytes: member order, two-space indent and final newline. after and backupID
  // are missing because they are still empty.
  EXPECT_EQ(readFile(transactionFile(root, kID)),
            "{\n  \"schemaVersion\": 1,\n  \"id\": \"" + t->id +
                "\",\n  \"action\": \"backup\",\n  \"phase\": \"preparing\",\n  \"before\": {\n    \"id\": \"" + kID +
                "\",\n    \"name\": \"cache\",\n    \"kind\": \"redis\",\n    \"packageID\": \"redis-1\",\n    "
                "\"version\": \"1.0.0\",\n    \"compatibilityLine\": \"1\",\n    \"port\": 6400,\n    \"autoStart\": "
                "false\n  },\n  \"wasRunning\": false\n}\n");

  // A different action makes no difference: the journal is per service, so one left by a backup
  // also refuses a restore.
  auto second = journals.begin("restore", registrations[0], false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "an interrupted operation needs recovery before starting another");

  // A pending automatic restart counts as running.
  RestartState pending;
  pending.pending = true;
  // The service has no engine, so the true below can come just from the pending flag.
  manager->supervision().setRestart(kOtherID, pending);
  auto other = beginTransaction(*manager, "backup", registrations[1]);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->wasRunning);

  auto after = generation(registrations[0], "generation-" + std::string(32, 'c'));
  ASSERT_TRUE(journals.update(*t, [&](Transaction& x) { x.after = after; x.backupID = "b"; }, "after"));
  auto back = transactionFromJson(*workspace::read(transactionFile(root, kID)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *t);
  EXPECT_EQ(back->after, after);

  // A save that fails leaves the journal in memory as it was on disk.
  const auto saved = *t;
  ASSERT_TRUE(journals.finish(*t));
  // A directory in the journal's place cannot be replaced by a file, so the save fails. The
  // journal had to be finished first to free the name.
  fs::create_directory(transactionFile(root, kID));
  auto refused = journals.update(*t, [](Transaction& x) { x.phase = kCommitted; }, "committed");
  EXPECT_FALSE(refused);
  EXPECT_EQ(*t, saved);
  fs::remove(transactionFile(root, kID));

  ASSERT_TRUE(journals.finish(*t)) << "a missing journal is fine";
  EXPECT_FALSE(journalExists());
  // Five steps: two begun, one for each service, one update and two finishes. The refused begin
  // and the failed update left none, because the hook follows a completed write.
  EXPECT_EQ(steps, (std::vector<std::string>{"begun", "begun", "after", "finished", "finished"}));
}

// Every journal recovery must not act on leaves the service blocked with
// its message, the journal and the registrations as they were.
TEST_F(Transactions, RecoveryRefusesJournalsItMustNotActOn) {
  auto afterOK = generation(registrations[0], "generation-" + std::string(32, 'd'));
  auto json = [&](auto edit) {
    // Every edited case starts from a sound journal with a replacement, so the one edit is what
    // causes the refusal.
    core::Json j = toJson(journal(std::string(kPreparing), afterOK));
    edit(j);
    return j;
  };
  struct Case {
    std::string what;
    core::Json journal;
    std::string want;
  };
  // A valid registration with a new generation, so it passes the first two checks and fails on the
  // port, 6500 against 6400.
  auto otherPort = afterOK;
  otherPort.port = 6500;
  // Keeps kID, so the journal passes the identity check and is refused by validateService for its
  // name.
  auto badName = registrations[0];
  badName.name = "-bad";
  std::vector<Case> cases = {
      {"schema", json([](core::Json& j) { j["schemaVersion"] = 2; }), "invalid operation recovery journal"},
      {"journal id", json([](core::Json& j) { j["id"] = "ABCDEF"; }), "invalid operation recovery journal"},
      {"action", json([](core::Json& j) { j["action"] = "delete"; }), "invalid operation recovery journal"},
      {"phase", json([](core::Json& j) { j["phase"] = "done"; }), "invalid operation recovery journal"},
      {"other service", json([&](core::Json& j) { j["before"]["id"] = kOtherID; }),
       "invalid operation recovery journal"},
      {"member type", json([](core::Json& j) { j["wasRunning"] = "yes"; }), "invalid operation recovery journal"},
      {"no before", json([](core::Json& j) { j.erase("before"); }), "invalid operation recovery journal"},
      {"not an object", core::Json::array(), "invalid operation recovery journal"},
      {"before", json([&](core::Json& j) { j["before"] = workspace::toJson(badName); }),
       "invalid service paths in recovery journal"},
      {"after", json([](core::Json& j) { j["after"]["dataGeneration"] = "../../x"; }),
       "invalid service paths in recovery journal"},
      {"other port", json([&](core::Json& j) { j["after"] = workspace::toJson(otherPort); }),
       "invalid replacement in operation journal"},
      {"same generation", json([&](core::Json& j) { j["after"] = workspace::toJson(registrations[0]); }),
       "invalid replacement in operation journal"},
      {"committed elsewhere", json([](core::Json& j) { j["phase"] = kCommitted; }),
       "committed recovery registration differs"},
      {"committed without after", json([](core::Json& j) {
         // Passes checkedJournal, since after is optional there; recoverOne is what requires it
         // once the phase is committed.
         j["phase"] = kCommitted;
         j.erase("after");
       }),
       "committed recovery registration differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeJournal(kID + ".json", c.journal);
    const auto text = readFile(transactionFile(root, kID));
    // recoverOne returns its error without recording it; the entry checked further down comes from
    // recoverTransactions.
    auto direct = manager->recoverOne(core::Context::background(), kID);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, c.want);
    EXPECT_EQ(recoverAll(), "Service recovery: " + kID + " " + c.want + "\n");
    EXPECT_EQ(manager->supervision().recoveryError(kID), c.want);
    EXPECT_FALSE(manager->supervision().recoveryBlocked(kOtherID));
    EXPECT_EQ(readFile(transactionFile(root, kID)), text);
    EXPECT_EQ(services(), registrations);
    // No data directory of the replacement was made either: a refusal leaves the disk as it was.
    EXPECT_FALSE(fs::exists(generationDir(root, afterOK)));
  }

  // A name outside the name pattern is refused as such, whatever it holds.
  fs::remove(transactionFile(root, kID));
  // The contents are sound for kID, so the refusal must come from the name: ".x.json" gives the id
  // ".x".
  writeJournal(".x.json", toJson(journal(std::string(kPreparing))));
  EXPECT_EQ(recoverAll(), "Service recovery: .x invalid recovery identity\n");
  EXPECT_EQ(manager->supervision().recoveryError(".x"), "invalid recovery identity");
  EXPECT_TRUE(fs::exists(root + "/transactions/.x.json"));
  auto refused = manager->recoverOne(core::Context::background(), "../" + kID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid recovery identity");

  // Without a journal, recovery unblocks the service.
  EXPECT_TRUE(manager->recoverOne(core::Context::background(), kID));
  // The block dates from the last case above; with the journal removed, recoverOne clears it.
  EXPECT_FALSE(manager->supervision().recoveryBlocked(kID));
}

TEST_F(Transactions, AnUnsafeDirectoryBlocksEveryServiceAndAnUnreadableOneNone) {
  EXPECT_EQ(recoverAll(), "") << "no directory, nothing to do";
  writeJournal(kID + ".json", toJson(journal(std::string(kPreparing))));
  ASSERT_EQ(::chmod((root + "/transactions").c_str(), 0770), 0);
  EXPECT_EQ(recoverAll(), "Operation recovery directory is unsafe.\n");
  // Both services are blocked though just one has a journal, since the journals are not read.
  for (const auto& s : registrations) {
    EXPECT_EQ(manager->supervision().recoveryError(s.id),
              "service directory must be private, owned by this user, and not a symbolic link")
        << s.name;
  }
  EXPECT_TRUE(journalExists()) << "nothing is acted on";

  // Recovery errors live in memory, so a new manager starts without the blocks recorded above.
  auto fresh = Manager::create(root);
  manager = std::move(fresh);
  // Mode 0300 lets the owner write and search but not list: the privacy check passes and reading
  // the names fails. Root ignores these bits, so the expectation needs an ordinary account.
  ASSERT_EQ(::chmod((root + "/transactions").c_str(), 0300), 0);
  EXPECT_EQ(recoverAll(), "Operation recovery could not read its journals: open " + root +
                              "/transactions: permission denied\n");
  for (const auto& s : registrations) EXPECT_FALSE(manager->supervision().recoveryBlocked(s.id)) << s.name;
  ::chmod((root + "/transactions").c_str(), 0700);
  EXPECT_TRUE(journalExists());
}

// Stopped services need no engine: an interrupted switch is undone and a
// committed one completed, with the rollback pointer following the commit.
TEST_F(Transactions, RecoveryRollsBackBeforeTheCommitAndForwardFromIt) {
  auto after = generation(registrations[0], "generation-" + std::string(32, 'e'));
  fs::create_directories(dataDir(root, after));
  const auto rollback = rollbackFile(root, kID);
  testing::writeFile(rollback, "{\n  \"backupID\": \"earlier\"\n}\n");

  // Switched in the state file, not yet committed: back to before.
  save({after, registrations[1]});
  writeJournal(kID + ".json", toJson(journal(std::string(kSwitching), after)));
  manager->supervision().setRecovery(kID, core::Error{"blocked"});
  EXPECT_EQ(recoverAll(), "");
  EXPECT_EQ(services(), registrations);
  EXPECT_FALSE(journalExists());
  EXPECT_FALSE(manager->supervision().recoveryBlocked(kID));
  EXPECT_EQ(readFile(rollback), "{\n  \"backupID\": \"earlier\"\n}\n") << "an undo never touches the pointer";

  // Committed: the new generation stays and the pointer names its snapshot.
  save({after, registrations[1]});
  writeJournal(kID + ".json", toJson(journal(std::string(kCommitted), after)));
  EXPECT_EQ(recoverAll(), "");
  EXPECT_EQ(services(), (std::vector<workspace::Service>{after, registrations[1]}));
  EXPECT_FALSE(journalExists());
  EXPECT_EQ(readFile(rollback), "{\n  \"backupID\": \"99999999999999999999999999999999\"\n}\n");

  // A registration changed behind the journal's back is left alone.
  auto edited = after;
  edited.autoStart = true;
  save({edited, registrations[1]});
  // before is generation e and after generation f, while the state file holds generation e with
  // autoStart on. That equals neither, so resumeBefore refuses it.
  auto t = journal(std::string(kPreparing), generation(registrations[0], "generation-" + std::string(32, 'f')));
  t.before = after;
  writeJournal(kID + ".json", toJson(t));
  auto changed = manager->recoverOne(core::Context::background(), kID);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message,
            "recovery found a changed registration; both data generations remain untouched");
  EXPECT_TRUE(journalExists());

  auto committed = journal(std::string(kCommitted), after);
  // Refused on the phase alone, before the registration is looked at: the state file still holds
  // the edited record, which would have given the other message.
  auto undo = resumeBefore(*manager, committed);
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message, "committed data cannot be reverted automatically");
}

// A journal left behind blocks the service's operations until
// services.recover succeeds; its failure is what the service shows.
TEST_F(Transactions, RecoverOperationRecordsItsOutcome) {
  // Requests go through answer as a client's would, naming the service by its name and not its id.
  auto call = [&](const std::string& command) {
    return manager->answer(core::Context::background(), Request{"r", command, Arguments{{"service", "cache"}}});
  };
  auto broken = toJson(journal(std::string(kPreparing)));
  broken["phase"] = "done";
  writeJournal(kID + ".json", broken);
  auto r = call("services.recover");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "invalid operation recovery journal");
  EXPECT_EQ(manager->supervision().recoveryError(kID), "invalid operation recovery journal");
  auto info = call("services.info");
  ASSERT_TRUE(info.ok && info.data);
  EXPECT_EQ((*info.data)["recoveryMessage"], "invalid operation recovery journal");
  EXPECT_EQ(call("services.start").message, "complete service recover before restarting this service");
  EXPECT_EQ(call("services.backup").message, "an interrupted operation needs recovery before starting another");
  EXPECT_EQ(call("services.restore").message, "invalid backup identity") << "refused before any transaction";
  EXPECT_EQ(call("services.rollback").message, "there is no retained rollback snapshot for this service");
  EXPECT_EQ(call("services.remove").message, "complete service recover before removing this registration");

  // No replacement and an unchanged registration leave nothing to revert, so recovery needs just
  // to remove the journal.
  writeJournal(kID + ".json", toJson(journal(std::string(kPreparing))));
  r = call("services.recover");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Service recovery completed.");
  EXPECT_FALSE(r.data);
  EXPECT_FALSE(manager->supervision().recoveryBlocked(kID));
  EXPECT_FALSE(journalExists());
  EXPECT_EQ(services(), registrations);
}

TEST_F(Transactions, ReplaceServiceComparesTheWholeRegistration) {
  auto next = generation(registrations[0], "generation-" + std::string(32, '1'));
  // One flag apart from the stored record, which is enough for the comparison to fail.
  auto stale = registrations[0];
  stale.autoStart = true;
  auto changed = replaceService(*manager, stale, next);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "service registration changed during the operation");
  auto gone = replaceService(*manager, redis(std::string(32, '7')), next);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "service registration disappeared");
  EXPECT_EQ(services(), registrations);
  ASSERT_TRUE(replaceService(*manager, registrations[0], next));
  EXPECT_EQ(services(), (std::vector<workspace::Service>{next, registrations[1]}));
}

// A process of the account working in the data directory is never
// signalled: recovery stays blocked until it has gone by itself.
TEST_F(Transactions, AForeignProcessHoldingTheDataBlocksRecoveryAndIsLeftAlone) {
  int ready[2];
  // With close-on-exec the child's write end closes at the moment exec succeeds, which gives the
  // parent an end of file to wait for.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The working directory is what makes the child a holder of the data; it opens no file there.
    if (::chdir(dataDir(root, registrations[0]).c_str()) != 0) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ::close(ready[1]);
  char c;
  // Returns 0 at end of file, which needs the parent's own write end closed first; otherwise this
  // read would block while the parent itself kept the pipe open.
  ASSERT_EQ(::read(ready[0], &c, 1), 0) << "the holder has replaced itself with sleep";
  ::close(ready[0]);

  const auto want =
      "another process (PID " + std::to_string(holder) + ") still owns this database directory; it was left untouched";
  auto idle = manager->waitForIdle(core::Context::background(), registrations[0]);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message, want);

  writeJournal(kID + ".json", toJson(journal(std::string(kPreparing))));
  EXPECT_EQ(recoverAll(), "Service recovery: " + kID + " " + want + "\n");
  EXPECT_EQ(manager->supervision().recoveryError(kID), want);
  EXPECT_TRUE(journalExists());
  // With WNOHANG, waitpid returns 0 while the child has not changed state, so recovery sent it no
  // fatal signal.
  EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0) << "the holder is still running";

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  // Reaped before the next recovery, so that the process is certainly gone when the directory is
  // checked again.
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_TRUE(manager->recoverOne(core::Context::background(), kID));
  EXPECT_FALSE(journalExists());
}

}  // namespace
}  // namespace vqx::control
