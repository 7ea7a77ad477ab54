/*
 * Checks the owned-process receipt against a real child process and against edited JSON. The
 * fixture starts a sleeping engine and records it, so a receipt is on disk before a test body
 * runs; the tests then read, rewrite or remove that file and ask wasOwnedProcess whether the pid
 * is still recognised. A separate table feeds damaged values straight to receiptFromJson, with no
 * process or directory involved. The last test asks from a forked child with a Manager built
 * there, so the answer has to come from the disk and the running system.
 */
#include "internal/control/receipts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/control/generations.h"
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/owned_processes.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"
#include "tests/support/service_record.h"
#include "tests/support/wait.h"

namespace vqx::control {
namespace {

using testing::TempDir;

using testing::kServiceID;

// Builds a fresh value on each call, so a test can change one field of its copy and compare it
// with what SetUp recorded.
workspace::Service receiptRegistration() {
  return {kServiceID, "main-db", "mysql", "mysql-8.4.2-amd64", "8.4.2", "8.4", 3306, 33060, true, ""};
}

// An engine stand-in started through the starter, killed on destruction.
struct Engine {
  OwnedChild child;
  Engine() {
    core::SpawnOptions options;
    options.argv = {"/bin/sleep", "30"};
    auto started = startOwnedCommand(core::systemProcesses(), options, "mysql");
    // gtest's ASSERT macros return from the function and do not compile in a constructor; SetUp
    // stops the test instead when the pid is still 0.
    EXPECT_TRUE(started.has_value());
    if (started) child = std::move(*started);
  }
  // A pid of 0 is skipped, since kill(0, ...) would signal the test's own process group. A test
  // that reaps the child itself must set the pid to 0 first, or this would signal a number the
  // system may have given to another process.
  ~Engine() {
    if (child.pid > 0) {
      ::kill(child.pid, SIGKILL);
      (void)core::waitChild(child.pid);
    }
  }
};

class Receipts : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = Manager::create(dir.path());
    // mkdir makes one level only, so "services" has to exist before the service's directory inside
    // it.
    ASSERT_EQ(::mkdir(dir.sub("services").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(generationDir(dir.path(), receiptRegistration()).c_str(), 0700), 0);
    ASSERT_GT(engine.child.pid, 0);
    ASSERT_TRUE(recordOwnedProcess(*manager, kServiceID, engine.child.pid, receiptRegistration()).has_value());
  }
  std::string receiptPath() const { return generationDir(dir.path(), receiptRegistration()) + "/owned-process.json"; }
  core::Json receipt() const { return *workspace::read(receiptPath()); }
  void rewrite(const core::Json& value) { ASSERT_TRUE(workspace::atomic(receiptPath(), value).has_value()); }

  // Members are destroyed in reverse order: the manager, then the engine, which is killed and
  // reaped, and last the directory that both were used with.
  TempDir dir;
  Engine engine;
  std::unique_ptr<Manager> manager;
};

TEST_F(Receipts, TheReceiptNamesTheProcessAndItsIdentity) {
  auto r = receipt();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, where bootID would come first, so it also requires core::Json
  // to keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "service", "processID", "pid", "startTicks", "bootID"}));
  EXPECT_EQ(r["schemaVersion"], 1);
  EXPECT_EQ(r["service"], workspace::toJson(receiptRegistration()));
  EXPECT_EQ(r["processID"], kServiceID);
  EXPECT_EQ(r["pid"], engine.child.pid);
  // The identity is read anew from the live process, so the receipt is compared with the system's
  // answer and not with its own content.
  auto id = processIdentity(engine.child.pid);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(r["startTicks"], id->startTicks);
  EXPECT_EQ(r["bootID"], id->bootID);
  struct stat st;
  ASSERT_EQ(::stat(receiptPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Pid 1 is a live process, so this refusal does not depend on the pid being absent.
  EXPECT_EQ(recordOwnedProcess(*manager, kServiceID, 1, receiptRegistration()).error().message, "invalid database process identity");
  EXPECT_EQ(receipt(), r) << "a failed record leaves the last receipt";
}

TEST_F(Receipts, OnlyTheSameLiveProcessOfTheSameRegistrationIsRecognised) {
  const auto pid = engine.child.pid;
  auto changed = receiptRegistration();
  changed.autoStart = false;
  EXPECT_TRUE(wasOwnedProcess(*manager, pid, changed)) << "autoStart is never compared";
  EXPECT_FALSE(wasOwnedProcess(*manager, pid + 1, receiptRegistration()));

  // Two registrations that each differ from the recorded one in one respect, ports or version, so
  // that a refusal below can be traced to it.
  auto otherPorts = receiptRegistration();
  otherPorts.port = 41000;
  otherPorts.secondaryPort = 41001;
  auto otherVersion = receiptRegistration();
  otherVersion.version = "8.4.3";
  struct Case {
    const char* name;
    // Lambdas convert to plain function pointers only without captures, so the two altered
    // registrations are passed in as arguments.
    void (*edit)(core::Json&, const core::Json& ports, const core::Json& version);
    bool recognised;
  } cases[] = {
      {"as written", [](core::Json&, const core::Json&, const core::Json&) {}, true},
      {"another boot", [](core::Json& r, const core::Json&, const core::Json&) { r["bootID"] = "0f3c9e52-8a1d-4b7e-9c2f-5d6e7a8b9c0d"; }, false},
      {"another start time", [](core::Json& r, const core::Json&, const core::Json&) { r["startTicks"] = "1"; }, false},
      {"another service's id", [](core::Json& r, const core::Json&, const core::Json&) { r["processID"] = "fedcba9876543210fedcba9876543210"; }, false},
      {"other ports", [](core::Json& r, const core::Json& p, const core::Json&) { r["service"] = p; }, false},
      {"validation instance on other ports",
       [](core::Json& r, const core::Json& p, const core::Json&) {
         // The same ports were refused one case earlier under the plain service id; under the
         // "validation-" prefix they are accepted, because a temporary instance may listen
         // elsewhere.
         r["service"] = p;
         r["processID"] = "validation-" + kServiceID;
       },
       true},
      {"audit instance", [](core::Json& r, const core::Json&, const core::Json&) { r["processID"] = "audit-" + kServiceID; }, true},
      {"import instance on other ports",
       [](core::Json& r, const core::Json& p, const core::Json&) {
         r["service"] = p;
         r["processID"] = "import-" + kServiceID;
       },
       true},
      {"unknown instance", [](core::Json& r, const core::Json&, const core::Json&) { r["processID"] = "backup-" + kServiceID; }, false},
      {"another version", [](core::Json& r, const core::Json&, const core::Json& v) { r["service"] = v; }, false},
      {"validation instance of another version",
       [](core::Json& r, const core::Json&, const core::Json& v) {
         // The prefix excuses other ports but not another version: 8.4.3 in the receipt against
         // 8.4.2 in the registration is still refused.
         r["service"] = v;
         r["processID"] = "validation-" + kServiceID;
       },
       false},
      {"schema 2", [](core::Json& r, const core::Json&, const core::Json&) { r["schemaVersion"] = 2; }, false},
      {"pid as text", [](core::Json& r, const core::Json&, const core::Json&) { r["pid"] = std::to_string(r["pid"].get<int>()); }, false},
  };
  const auto original = receipt();
  for (const auto& c : cases) {
    // Each case starts from the untouched receipt, so edits do not add up from one case to the
    // next.
    auto edited = original;
    c.edit(edited, workspace::toJson(otherPorts), workspace::toJson(otherVersion));
    rewrite(edited);
    EXPECT_EQ(wasOwnedProcess(*manager, pid, receiptRegistration()), c.recognised) << c.name;
  }
}

TEST(ReceiptRecord, EveryMemberIsRequiredWithItsType) {
  const auto good = toJson(OwnedProcessReceipt{1, receiptRegistration(), kServiceID, 1234, "55", "boot"});
  using Edit = void (*)(core::Json&);
  // Each edit breaks one thing. 4294967296 is 2^32, which a cast to 32 bits would turn into 0, and
  // 2147483648 is 2^31, one more than a 32-bit pid can hold; both must be refused before any
  // narrowing.
  const std::pair<const char*, Edit> cases[] = {
      {"not an object", [](core::Json& r) { r = core::Json::array(); }},
      {"no schemaVersion", [](core::Json& r) { r.erase("schemaVersion"); }},
      {"no service", [](core::Json& r) { r.erase("service"); }},
      {"no processID", [](core::Json& r) { r.erase("processID"); }},
      {"no pid", [](core::Json& r) { r.erase("pid"); }},
      {"no startTicks", [](core::Json& r) { r.erase("startTicks"); }},
      {"no bootID", [](core::Json& r) { r.erase("bootID"); }},
      {"null service", [](core::Json& r) { r["service"] = nullptr; }},
      {"null pid", [](core::Json& r) { r["pid"] = nullptr; }},
      {"schemaVersion as text", [](core::Json& r) { r["schemaVersion"] = "1"; }},
      {"schemaVersion beyond 32 bits", [](core::Json& r) { r["schemaVersion"] = 4294967296LL; }},
      {"pid as text", [](core::Json& r) { r["pid"] = "1234"; }},
      {"pid fractional", [](core::Json& r) { r["pid"] = 12.5; }},
      {"negative pid", [](core::Json& r) { r["pid"] = -1; }},
      {"pid beyond 32 bits", [](core::Json& r) { r["pid"] = 2147483648LL; }},
      {"processID a number", [](core::Json& r) { r["processID"] = 7; }},
      {"startTicks a number", [](core::Json& r) { r["startTicks"] = 55; }},
      {"bootID a boolean", [](core::Json& r) { r["bootID"] = true; }},
      {"service a list", [](core::Json& r) { r["service"] = core::Json::array(); }},
      {"service port as text", [](core::Json& r) { r["service"]["port"] = "3306"; }},
  };
  for (const auto& [name, edit] : cases) {
    auto changed = good;
    edit(changed);
    auto r = receiptFromJson(changed);
    // Must stop here on success, as calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "invalid owned-process receipt") << name;
  }
  // The accepted side of the rules: an unknown key is ignored and gone after re-encoding, and pid
  // 0 parses although -1 does not.
  auto extra = good;
  extra["note"] = 1;
  extra["pid"] = 0;
  auto r = receiptFromJson(extra);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->pid, 0);
  EXPECT_EQ(toJson(*r), toJson(OwnedProcessReceipt{1, receiptRegistration(), kServiceID, 0, "55", "boot"}));
}

TEST_F(Receipts, ANewDaemonRecognisesTheEngineAndNotItsSuccessor) {
  // A new process, as after a daemon restart: nothing in memory is shared.
  auto recognisedElsewhere = [&](pid_t pid) {
    pid_t child = ::fork();
    // _exit skips destructors and exit handlers, so the child neither kills the parent's engine
    // nor cleans up its directory. Exit code 0 stands for recognised.
    if (child == 0) ::_exit(wasOwnedProcess(*Manager::create(dir.path()), pid, receiptRegistration()) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(recognisedElsewhere(engine.child.pid));
  ::kill(engine.child.pid, SIGKILL);
  (void)core::waitChild(engine.child.pid);
  // The engine was reaped just before, so not even a zombie holds the pid. Zeroing the field keeps
  // ~Engine from signalling that number again, while the copy is still needed for the questions
  // below.
  const pid_t gone = std::exchange(engine.child.pid, 0);
  EXPECT_FALSE(recognisedElsewhere(gone)) << "an engine that has gone is not recognised";
  ::unlink(receiptPath().c_str());
  EXPECT_FALSE(wasOwnedProcess(*manager, gone, receiptRegistration())) << "no receipt";
}

}  // namespace

}  // namespace vqx::control
