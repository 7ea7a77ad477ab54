/*
 * Tests the setup command from the keyboard down to its effects: reading answers from a pipe,
 * checking options, guiding a dialogue, carrying out the selections, and taking a snapshot with
 * the real steps. Prompts read from a Typist through one SetupReader and write into a Screen, so
 * both the accepted answers and the exact text shown can be compared. Execution tests replace the
 * system with FakeSteps, whose ordered call list shows what setup did and, as it is compared
 * whole, what it did not do. Messages are matched word for word, so a change of wording in setup
 * has to be repeated here.
 */
#include "cmd/vqx/setup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/ports.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"
#include "tests/support/thread_limit.h"

namespace vqx::cli {
namespace {

using testing::outcome;
using setup::performSetup;
using setup::waitSetupManager;
using namespace std::chrono_literals;

// Expected both when the input closes and when a line is too long for the reader's buffer.
constexpr std::string_view kEnded =
    "setup input ended; nothing further was changed (use --yes with explicit selections for unattended setup)";

// A pipe whose read end feeds a SetupReader and whose write end the test types into.
struct Typist {
  // -1 marks an end that is not open, which close() relies on.
  int fds[2] = {-1, -1};
  Typist() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  // Closes the write end only if the test has not done so already. Tests declare the Typist before
  // the SetupReader, so the reader is destroyed first and never holds a descriptor that is already
  // closed.
  ~Typist() {
    close();
    ::close(fds[0]);
  }
  // Writes into the pipe's own buffer, so a test can type answers before any prompt asks for them.
  // The text has to fit in the pipe, because nobody may be reading yet and the write would block.
  // A failed ASSERT here leaves only this helper, not the calling test.
  void type(const std::string& text) { ASSERT_EQ(::write(fds[1], text.data(), text.size()), (ssize_t)text.size()); }
  void close() {
    if (fds[1] >= 0) ::close(fds[1]);
    // Forgetting the descriptor makes a second call do nothing; otherwise the destructor could
    // close a number that has since been given to another file.
    fds[1] = -1;
  }
};

// What the prompts wrote.
struct Screen {
  // The order of these members matters: open_memstream takes the addresses of data and size, so
  // both must be initialized before file is.
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* file = ::open_memstream(&data, &size);
  ~Screen() {
    // The stream must be closed before its buffer is freed, since fclose may still write to the
    // buffer. The buffer comes from malloc, hence free.
    std::fclose(file);
    std::free(data);
  }
  // Returns everything written since the Screen was created, not just the latest prompt. The flush
  // is needed because data and size are only up to date after a flush or a close.
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }
};

// Several lines that arrive in one write must be handed out one per prompt, with nothing lost
// between calls. This is why the reader, and not the single prompt, has to own the buffer.
TEST(SetupPrompt, ReadsTypedAheadLinesThroughOneBuffer) {
  Typist in;
  SetupReader reader(in.fds[0]);
  Screen out;
  auto bg = core::Context::background();
  // One write holds four answers: a plain word, a value padded with spaces, an empty line and a
  // line of 4095 characters.
  in.type("production\n  8.3 \n\n" + std::string(4095, 'a') + "\n");
  EXPECT_EQ(setupPrompt(bg, reader, out.file, "Mode?", "development").value_or("?"), "production");
  // The spaces around 8.3 are dropped from the answer.
  EXPECT_EQ(setupPrompt(bg, reader, out.file, "PHP?", "stable").value_or("?"), "8.3");
  // The empty line selects the default, here skip.
  EXPECT_EQ(setupPrompt(bg, reader, out.file, "Bun?", "skip").value_or("?"), "skip");
  // 4096 bytes with the line feed fill the buffer exactly.
  EXPECT_EQ(setupPrompt(bg, reader, out.file, "Long?", "x").value_or("?"), std::string(4095, 'a'));
  // Each question is followed by its default in brackets. The answers do not appear, because a
  // pipe echoes nothing.
  EXPECT_EQ(out.text(), "Mode? [development]: PHP? [stable]: Bun? [skip]: Long? [x]: ");

  // 4096 characters and the line feed make 4097 bytes, one more than the buffer takes. The prompt
  // reports ended input instead of returning a shortened answer.
  in.type(std::string(4096, 'b') + "\n");
  EXPECT_EQ(outcome(setupPrompt(bg, reader, out.file, "Longer?", "x")), kEnded);
}

// Text without a closing line feed is not an answer: "half a line" followed by the end of input
// gives the same error as no text at all, and neither falls back to the default "d".
TEST(SetupPrompt, EndOfInputEvenMidLine) {
  for (std::string typed : {"", "half a line"}) {
    Typist in;
    SetupReader reader(in.fds[0]);
    Screen out;
    in.type(typed);
    in.close();
    EXPECT_EQ(outcome(setupPrompt(core::Context::background(), reader, out.file, "Q", "d")), kEnded) << typed;
  }
}

// A prompt waiting for input must return as soon as its context is cancelled, even though the read
// underneath it is still blocked.
TEST(SetupPrompt, CancellationAnswersAtOnceAndDropsTheLateAnswer) {
  Typist in;
  SetupReader reader(in.fds[0]);
  Screen out;
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  // The context is copied into the task, while reader and out are captured by reference and so
  // must outlive it. They do, because pending is declared later and the future of std::async waits
  // for its task when destroyed.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return setupPrompt(ctx, reader, out.file, "Q", "d"); });
  // No answer within 200 ms shows that the prompt is really waiting, so the result below comes
  // from the cancellation.
  ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  cancel();
  // Five seconds is a generous upper limit for slow machines; the prompt is expected back much
  // sooner.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(outcome(pending.get()), "setup cancelled; no further actions were applied");
  // The abandoned reading task takes this line; it is nobody's answer.
  in.type("late\n");
  // A context that is already cancelled wins over input: the prompt reports the cancellation again
  // and does not return "late".
  EXPECT_EQ(outcome(setupPrompt(ctx, reader, out.file, "Q", "d")), "setup cancelled; no further actions were applied");
}

// When no thread can be started for the read, the prompt must return that error without consuming
// any input.
TEST(SetupPrompt, AReadingTaskTheSystemRefusesIsTheAnswer) {
  Typist in;
  SetupReader reader(in.fds[0]);
  Screen out;
  auto bg = core::Context::background();
  in.type("production\n");
  // The prompt fails with the refusal, and the line stays for the next one.
  Result<std::string> refused = "";
  // The prompt runs under the thread limit only inside this lambda, and its result is carried out
  // through refused. The later prompt runs after the helper has returned.
  testing::withNoThreadToSpare([&] { refused = setupPrompt(bg, reader, out.file, "Mode?", "development"); });
  ASSERT_FALSE(refused.has_value());
  // Only the prefix is compared, because the rest is the system's own wording.
  EXPECT_TRUE(refused.error().message.starts_with("cannot start a thread: ")) << refused.error().message;
  // Still receives the line typed before the refusal, which proves that the failed attempt read
  // nothing.
  EXPECT_EQ(setupPrompt(bg, reader, out.file, "Mode?", "development").value_or("?"), "production");
}

// Checks option values without running setup. Each row gives the options and the exact message
// expected, or "ok".
TEST(SetupChoices, OptionsAndServiceLists) {
  struct Case {
    OptionMap options;
    std::string want;
  };
  // Some rows are less obvious. "mysql:" is refused, so an empty port does not mean the default.
  // "minio:9001" fails because the primary port then equals the secondary port minio gets when
  // none is given. "mariaDB,mariadb" counts as a duplicate, because kinds are compared without
  // regard to case. "redis," is refused for its empty last entry. --yes without --mode is an
  // error, while --mode alone passes.
  std::vector<Case> cases = {
      {{}, "ok"},
      {{{"yes", "yes"}, {"mode", "development"}, {"json", "yes"}}, "ok"},
      {{{"name", "x"}}, "--name is not supported by setup"},
      {{{"mode", "staging"}}, "--mode must be production or development"},
      {{{"yes", "yes"}},
       "unattended setup requires --yes --mode production|development; omitted optional selections are skipped"},
      {{{"json", "yes"}, {"mode", "production"}}, "setup --json requires --yes and explicit --mode"},
      {{{"node", "stable"}}, "invalid --node selection; use lts, a numeric version, or skip"},
      {{{"php", "latest"}}, "invalid --php selection; use stable, a numeric version, or skip"},
      {{{"php", "1.2.3.4"}}, "invalid --php selection; use stable, a numeric version, or skip"},
      {{{"bun", "lts"}}, "invalid --bun selection; use stable, a numeric version, or skip"},
      {{{"php", "8"}, {"node", "22.1"}, {"bun", "1.2.3"}}, "ok"},
      {{{"startup", "off"}}, "--startup must be on or skip; setup never disables existing startup"},
      {{{"service", "mysql,mysql"}}, "--service requires unique service kinds, optionally kind:port:secondary-port, "
                                     "separated by commas"},
      {{{"service", "mysql:3306:3307"}}, "this service has no secondary listener"},
      {{{"service", "redis:80"}}, "service ports must be integers from 1024 to 65535"},
      {{{"service", "mysql:"}}, "service ports must be integers from 1024 to 65535"},
      {{{"service", "minio:9001"}}, "primary and secondary service ports must differ"},
      {{{"service", "a:1:2:3"}}, "--service requires unique service kinds, optionally kind:port:secondary-port, "
                                 "separated by commas"},
      {{{"service", "redis,"}}, "--service requires unique service kinds, optionally kind:port:secondary-port, "
                                "separated by commas"},
      {{{"service", "mariaDB,mariadb"}}, "--service requires unique service kinds, optionally kind:port:secondary-port, "
                                         "separated by commas"},
  };
  // The options are printed on failure, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(outcome(setupOptions(c.options)), c.want) << ::testing::PrintToString(c.options);

  // Covers spaces, letter case and defaults together. mariaDB becomes mariadb with port 3306 and 0
  // for "no secondary port"; typesense keeps both given ports; mailpit:8026 changes only the
  // primary port and keeps 1025 as its secondary.
  auto parsed = parseSetupServices(" mariaDB , typesense:9100:9101, mailpit:8026 ");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, (std::vector<SetupService>{{"mariadb", 3306, 0}, {"typesense", 9100, 9101}, {"mailpit", 8026, 1025}}));
  EXPECT_TRUE(parseSetupServices("none").value().empty());
  // "none" is a decision and gives a present but empty list, whereas leaving the option out gives
  // no list at all. The two must stay distinct, so that a choice nobody made can be told from a
  // refusal of all services.
  auto none = setupOptions({{"service", "none"}});
  ASSERT_TRUE(none && none->services);
  EXPECT_TRUE(none->services->empty());
  EXPECT_FALSE(setupOptions({}).value().services.has_value());
}

// Steps that record what they were asked and answer as configured.
struct FakeSteps {
  // Facts about the machine that the snapshot step returns; a test fills them in before the run.
  SetupSnapshot snapshot;
  // Ports the probe reports as in use; other ports count as free.
  std::set<int> busy;
  catalog::Manifest manifest;
  // Answer of the readiness step, ok unless a test replaces it.
  Status ready = core::ok();
  // Runs inside addStart, after the call is recorded and before it reports success. A test uses it
  // to cancel in the middle of a run.
  std::function<void()> onAddStart;
  // One text per step, in the order they were asked. Tests compare the whole list, so an
  // unexpected extra step fails as well as a missing one.
  std::vector<std::string> calls;

  FakeSteps() {
    auto pkg = [](std::string kind, std::string version, std::string line) {
      catalog::Package p;
      p.id = kind + "-" + version;
      p.kind = kind;
      p.version = version;
      p.compatibilityLine = line;
      p.architecture = "amd64";
      return p;
    };
    // The 8.5 line of PHP holds only a release candidate, which lets a test ask for a line that
    // exists but has no stable version. Node.js has two lines, so choosing between 24 and 22 can
    // be seen.
    manifest.packages = {pkg("php", "8.3.9", "8.3"),   pkg("php", "8.4.2", "8.4"), pkg("php", "8.5.0RC1", "8.5"),
                         pkg("node", "24.2.0", "24"), pkg("node", "22.9.0", "22"), pkg("bun", "1.2.3", "1.2")};
  }
  // The returned functions keep a pointer to this object, so it must stay alive and in place while
  // they are used. They read its fields when called, which means that changes made after
  // operations() still take effect.
  SetupOperations operations() {
    SetupOperations ops;
    ops.snapshot = [this]() -> Result<SetupSnapshot> {
      calls.push_back("snapshot");
      return snapshot;
    };
    ops.catalog = [this](const core::Context&) -> Result<catalog::Manifest> {
      calls.push_back("catalog");
      return manifest;
    };
    ops.install = [this](const core::Context&, const catalog::Package& p) -> Status {
      calls.push_back("install " + p.id);
      return core::ok();
    };
    ops.manager = [this](const core::Context&, bool boot) -> Status {
      // The boot flag is part of the recorded text, so a plain start and a start with boot setup
      // cannot be mistaken for each other.
      calls.push_back(boot ? "manager boot" : "manager");
      return core::ok();
    };
    ops.ready = [this](const core::Context&) -> Status {
      calls.push_back("ready");
      return ready;
    };
    ops.addStart = [this](const core::Context&, const SetupService& s) -> Status {
      // Records the primary port only; the secondary port shows up in the probe calls.
      calls.push_back("add " + s.kind + ":" + std::to_string(s.port));
      if (onAddStart) onAddStart();
      return core::ok();
    };
    ops.portAvailable = [this](int port) -> Status {
      // Recorded before the busy check, so that a refused probe appears in the list too.
      calls.push_back("probe " + std::to_string(port));
      if (busy.contains(port)) return core::fail("address in use");
      return core::ok();
    };
    return ops;
  }
};

// Builds a service that is already part of the machine's state. Name and kind are separate
// arguments because setup matches on both, as with a valkey service named redis.
workspace::Service registered(std::string name, std::string kind, int port) {
  return {.id = name + "-id", .name = name, .kind = kind, .packageID = kind + "-pkg", .version = "1.0.0",
          .compatibilityLine = "1", .port = port};
}

// Selections as an unattended run would make them. The service list is set even when it is empty,
// so the services count as decided.
SetupSelections chosen(std::vector<SetupService> services, std::string startup = "skip") {
  SetupSelections s;
  s.mode = "development";
  s.startup = startup;
  s.yes = true;
  s.services = std::move(services);
  return s;
}

// Each row spoils one thing and expects setup to stop there. The calls show how far it got: the
// snapshot comes first, then the port checks, then the catalog, and no row reaches an install,
// manager or add step.
TEST(SetupExecution, RefusalsComeBeforeAnyChangeInOrder) {
  const std::string bootRefused =
      "boot startup would change an existing manager; rerun setup with --startup skip, then schedule vqx startup "
      "enable separately";
  struct Case {
    std::string name;
    std::function<void(FakeSteps&, SetupSelections&)> arrange;
    std::string want;
    std::vector<std::string> calls;
  };
  // arrange changes both the fake machine and the selections, starting from a development setup
  // with no services and startup skipped.
  std::vector<Case> cases = {
      {"valkey named redis",
       [](FakeSteps& f, SetupSelections& s) {
         // The new service would take its kind as its name, and redis is already the name of a
         // valkey service. The ports differ, 6380 and 6379, so only the name can cause the
         // refusal, and it comes before any probe.
         f.snapshot.state.services = {registered("redis", "valkey", 6380)};
         f.snapshot.daemonRunning = true;
         s.services = {{"redis", 6379, 0}};
       },
       "service name redis is already used; configure an additional instance with vqx service add",
       {"snapshot"}},
      {"mysql and mariadb on 3306",
       [](FakeSteps&, SetupSelections& s) { s.services = {{"mysql", 3306, 0}, {"mariadb", 3306, 0}}; },
       "port 3306 is already selected for mysql; choose --service mariadb:OTHER_PORT",
       {"snapshot", "probe 3306"}},
      {"port of a registered service",
       [](FakeSteps& f, SetupSelections& s) {
         // A port that belongs to a registered service is refused from the state alone, without a
         // probe. The message names the service that holds it, cache.
         f.snapshot.state.services = {registered("cache", "memcached", 6390)};
         f.snapshot.daemonRunning = true;
         s.services = {{"redis", 6390, 0}};
       },
       "port 6390 is already selected for cache; choose --service redis:OTHER_PORT",
       {"snapshot"}},
      {"port held elsewhere",
       [](FakeSteps& f, SetupSelections& s) {
         // The primary port 8025 passes and the secondary port 8026 does not, which shows that
         // both ports of a service are probed.
         f.busy = {8026};
         s.services = {{"mailpit", 8025, 8026}};
       },
       "mailpit port 8026 is unavailable; choose another port with --service or skip this service (existing listeners "
       "were left untouched)",
       {"snapshot", "probe 8025", "probe 8026"}},
      {"boot with a running daemon",
       [](FakeSteps& f, SetupSelections& s) {
         // A running daemon, a configured unit and a registered service are each enough to refuse
         // boot startup. This row and the next two set one of them at a time.
         f.snapshot.daemonRunning = true;
         s.startup = "on";
       },
       bootRefused, {"snapshot"}},
      {"boot with a configured unit",
       [](FakeSteps& f, SetupSelections& s) {
         f.snapshot.startupConfigured = true;
         s.startup = "on";
       },
       bootRefused, {"snapshot"}},
      {"boot with a registered service",
       [](FakeSteps& f, SetupSelections& s) {
         f.snapshot.state.services = {registered("redis", "redis", 6379)};
         s.startup = "on";
       },
       bootRefused, {"snapshot"}},
      {"new services beside a stopped manager",
       [](FakeSteps& f, SetupSelections& s) {
         // The daemon is left stopped here. Starting it for the new service would affect the
         // registered one too, so setup refuses, but only after the port of the new service has
         // been probed.
         f.snapshot.state.services = {registered("redis", "redis", 6379)};
         s.services = {{"postgresql", 5432, 0}};
       },
       "existing services have a stopped manager; start it explicitly with vqx daemon start before adding services "
       "through setup",
       {"snapshot", "probe 5432"}},
      {"startup facts unknown",
       [](FakeSteps& f, SetupSelections& s) {
         // If the startup facts could not be read, their error is returned as it is when boot
         // startup is requested.
         f.snapshot.startupError = "systemctl --user failed";
         s.startup = "on";
       },
       "systemctl --user failed", {"snapshot"}},
      {"pre-release selected",
       [](FakeSteps&, SetupSelections& s) { s.php = "8.5"; }, "setup only installs stable runtime versions",
       {"snapshot", "catalog"}},
      {"lts needs Node.js 24",
       [](FakeSteps& f, SetupSelections& s) {
         std::erase_if(f.manifest.packages, [](const catalog::Package& p) { return p.version == "24.2.0"; });
         s.node = "lts";
       },
       "no published Linux node package matches \"24\" for amd64", {"snapshot", "catalog"}},
  };
  // The fake and the selections are built anew for every row, so no row sees the calls or state of
  // another.
  for (auto& c : cases) {
    FakeSteps fake;
    SetupSelections s = chosen({});
    c.arrange(fake, s);
    auto result = performSetup(core::Context::background(), stderr, s, fake.operations());
    EXPECT_EQ(outcome(result.error), c.want) << c.name;
    EXPECT_EQ(fake.calls, c.calls) << c.name;
    // A refused run must report neither completion nor any finished step.
    EXPECT_FALSE(result.report.complete) << c.name;
    EXPECT_TRUE(result.report.completed.empty()) << c.name;
  }
}

// A run on a machine that is partly set up: what already satisfies a selection is kept and listed
// as preserved, and only the rest is installed.
TEST(SetupExecution, KeepsWhatExistsAndAddsTheRest) {
  FakeSteps fake;
  // With the daemon already running, neither the manager step nor the readiness step is called.
  fake.snapshot.daemonRunning = true;
  // The selected mysql on 3306 is matched to this service by its kind, although its name is db. It
  // is therefore kept and does not collide with its own port.
  fake.snapshot.state.services = {registered("db", "mysql", 3306)};
  // An installed 8.3.1 satisfies "stable", even though the catalog offers 8.4.2, so setup does not
  // upgrade it.
  fake.snapshot.state.runtimes = {{"php-8.3.1", "php", "8.3.1", "8.3"}};
  SetupSelections s = chosen({{"mysql", 3306, 0}, {"redis", 6379, 0}}, "skip");
  s.php = "stable";
  s.node = "22";
  s.bun = "skip";
  Screen progress;
  auto result = performSetup(core::Context::background(), progress.file, s, fake.operations());
  ASSERT_EQ(outcome(result.error), "ok");
  EXPECT_EQ(progress.text(),
            "Installing signed node 22.9.0\u2026\nDownloading and initializing redis; this may take a few minutes\u2026\n");
  // Port 3306 is not probed, since that service is kept. The probe for redis comes before the
  // catalog and the install, so a busy port stops the run before anything is changed.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"snapshot", "probe 6379", "catalog", "install node-22.9.0",
                                                  "add redis:6379"}));
  EXPECT_EQ(result.report.completed,
            (std::vector<std::string>{"node 22.9.0", "service redis initialized and started"}));
  // The kept service is listed under its own name, db, rather than its kind.
  EXPECT_EQ(result.report.preserved,
            (std::vector<std::string>{"service db (data, credentials, ports and running state unchanged)",
                                      "php 8.3.1 and existing default"}));
  EXPECT_EQ(result.report.nextSteps,
            (std::vector<std::string>{"vqx doctor", "vqx dashboard", "vqx service info db  # start explicitly if needed",
                                      "vqx service env redis  # intentionally reveals connection credentials",
                                      "vqx web enable --email EMAIL", "vqx park add /absolute/projects",
                                      "vqx startup enable  # explicit boot setup; may restart an existing manager"}));
  EXPECT_TRUE(result.report.complete);

  // A numeric choice keeps only its own line; another line is installed.
  FakeSteps other;
  other.snapshot.state.runtimes = {{"php-8.3.1", "php", "8.3.1", "8.3"}};
  SetupSelections p = chosen({});
  p.php = "8.4";
  auto installed = performSetup(core::Context::background(), stderr, p, other.operations());
  ASSERT_EQ(outcome(installed.error), "ok");
  // With no services selected there is no probe, and the manager is not started for a runtime
  // alone.
  EXPECT_EQ(other.calls, (std::vector<std::string>{"snapshot", "catalog", "install php-8.4.2"}));
  EXPECT_EQ(installed.report.completed, std::vector<std::string>{"php 8.4.2"});
}

// Follows the later half of a run, in separate blocks: starting the manager, waiting for it, and
// what the report says when a run stops part way.
TEST(SetupExecution, ManagerReadinessAndCancellation) {
  {
    FakeSteps fake;
    // The manager step succeeds and only the wait for it fails.
    fake.ready = core::fail("context deadline exceeded");
    auto result = performSetup(core::Context::background(), stderr, chosen({{"redis", 6379, 0}}), fake.operations());
    EXPECT_EQ(outcome(result.error),
              "VQX manager startup was requested but readiness was not confirmed: context deadline exceeded; no new "
              "services were initialized. Inspect vqx startup status and vqx daemon status, then rerun setup; the "
              "manager was left untouched");
    // The start stays in the report because it did happen. The add step is missing from the calls
    // below, as services are added only to a manager confirmed ready.
    EXPECT_EQ(result.report.completed, std::vector<std::string>{"VQX manager started"});
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"snapshot", "probe 6379", "manager", "ready"}));
  }
  {
    // Production with boot startup: the boot line, its own next steps.
    FakeSteps fake;
    SetupSelections s = chosen({}, "on");
    s.mode = "production";
    auto result = performSetup(core::Context::background(), stderr, s, fake.operations());
    ASSERT_EQ(outcome(result.error), "ok");
    // Boot startup calls for the manager and the readiness check even with no service selected.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"snapshot", "manager boot", "ready"}));
    EXPECT_EQ(result.report.completed, std::vector<std::string>{"boot startup enabled"});
    EXPECT_EQ(result.report.nextSteps.back(),
              "vqx --help  # configure encrypted offsite backups before storing important data");
  }
  {
    // Boot already enabled: kept, nothing started, no boot step suggested.
    FakeSteps fake;
    // With boot already enabled, the running daemon is no reason to refuse, unlike in the refusal
    // table: nothing has to change.
    fake.snapshot.bootEnabled = true;
    fake.snapshot.daemonRunning = true;
    auto result = performSetup(core::Context::background(), stderr, chosen({}, "on"), fake.operations());
    ASSERT_EQ(outcome(result.error), "ok");
    EXPECT_EQ(result.report.preserved, std::vector<std::string>{"existing boot startup"});
    EXPECT_EQ(result.report.nextSteps.back(), "vqx park add /absolute/projects");
  }
  {
    // No services and no boot: the daemon is never started.
    FakeSteps fake;
    auto result = performSetup(core::Context::background(), stderr, chosen({}), fake.operations());
    // The catalog is not fetched either, since no runtime was selected.
    EXPECT_EQ(fake.calls, std::vector<std::string>{"snapshot"});
    EXPECT_TRUE(result.report.complete);
  }
  {
    // Cancelled between two services: the first stays, the second is not added.
    auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
    FakeSteps fake;
    fake.snapshot.daemonRunning = true;
    // Cancels while redis is being added. The fake still returns ok, so redis counts as completed,
    // and the cancellation is noticed before postgresql is begun.
    fake.onAddStart = cancel;
    auto result = performSetup(ctx, stderr, chosen({{"redis", 6379, 0}, {"postgresql", 5432, 0}}), fake.operations());
    EXPECT_EQ(outcome(result.error), "context canceled");
    EXPECT_EQ(result.report.completed, std::vector<std::string>{"service redis initialized and started"});
    EXPECT_FALSE(result.report.complete);
  }
  {
    // A run that fails at its first step reports empty lists, never null.
    FakeSteps fake;
    SetupOperations ops = fake.operations();
    // Replaces just this step; it does not record its call.
    ops.snapshot = []() -> Result<SetupSnapshot> { return core::fail("state file is not private to this user"); };
    auto result = performSetup(core::Context::background(), stderr, chosen({}), ops);
    // Compares the raw text, which also fixes the order of the keys. That order is not
    // alphabetical, so toJson has to keep the order of insertion.
    EXPECT_EQ(toJson(result.report).dump(),
              R"({"mode":"development","completed":[],"preserved":[],"nextSteps":["vqx doctor","vqx dashboard"],"complete":false})");
  }
}

// The wait retries a failing probe until its limit and then reports the deadline, not the probe's
// last message.
TEST(SetupExecution, ReadinessWaitEndsWithItsLimitNotAProbeError) {
  int probes = 0;
  auto started = std::chrono::steady_clock::now();
  auto s = waitSetupManager(
      core::Context::background(),
      [&](const core::Context&) -> Status {
        probes++;
        return core::fail("VQX is not running");
      },
      350ms);
  EXPECT_EQ(outcome(s), "context deadline exceeded");
  // At least two probes must fit into 350 ms, which bounds the pause between attempts.
  EXPECT_GE(probes, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  int calls = 0;
  // Two failures followed by a success: the wait ends with the third probe, and the count below
  // shows that no further one is made. No limit is passed, so the default applies.
  EXPECT_EQ(outcome(waitSetupManager(core::Context::background(),
                                     [&](const core::Context&) -> Status { return ++calls < 3 ? core::fail("no") : core::ok(); })),
            "ok");
  EXPECT_EQ(calls, 3);
}

// Goes through the whole dialogue with one registered service and several busy ports, comparing
// every prompt shown.
TEST(SetupDialogue, AsksEachOpenChoiceAndProbesOnlyNewKinds) {
  FakeSteps fake;
  fake.snapshot.state.services = {registered("db", "mysql", 3306)};
  // 6379 and 7000 make the redis question come twice before 7001 is accepted; 9000 makes minio
  // ask, and the test skips it there.
  fake.busy = {6379, 7000, 9000};
  Typist in;
  SetupReader reader(in.fds[0]);
  Screen out;
  // mode, PHP, Node.js, Bun, services, redis 6379 busy → 7000 busy → 7001,
  // minio 9000 busy → skip, startup, confirmation.
  in.type("\n\nskip\n\nmysql, redis, minio\n7000\n7001\nskip\n\ny\n");
  // Nothing is preselected, so every question is asked.
  SetupSelections none;
  auto r = guideSetup(core::Context::background(), reader, out.file, none, fake.snapshot, fake.operations());
  // The last typed answer is "y". Only the full word yes confirms, so the dialogue ends without
  // applying anything.
  EXPECT_EQ(outcome(r), "setup cancelled; no changes applied");
  // In the summary mysql appears only as the kept service db, redis has the port finally accepted,
  // and the skipped minio is gone.
  EXPECT_EQ(out.text(),
            "VQX setup\n"
            "Choose what to install. Existing services, defaults and project settings stay as they are.\n"
            "Use this machine for production or development? [development]: "
            "PHP: stable, version, or skip [stable]: "
            "Node.js: lts (reviewed Node.js 24 LTS), version, or skip [lts]: "
            "Optional Bun: stable, version, or skip [skip]: "
            "Choices: mysql, mariadb, postgresql, redis, valkey, mongodb, memcached, meilisearch, typesense, mailpit, "
            "minio, rustfs\n"
            "Services (comma-separated kinds, or none) [none]: "
            "redis port 6379 is occupied; choose another port or skip this service [skip]: "
            "redis port 7000 is occupied; choose another port or skip this service [skip]: "
            "minio port 9000 is occupied; choose another port or skip this service [skip]: "
            "Start VQX at boot? on or skip (may request administrator approval) [skip]: "
            "\nMode: development; PHP: stable; Node.js: skip; Bun: skip; boot startup: skip\n"
            "  Keep existing service db (mysql), including its port and running state\n"
            "  Service: redis on loopback port 7001\n"
            "Apply these choices? yes or no [no]: ");
  // The registered kind is never probed; a skipped service's other port neither.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"probe 6379", "probe 7000", "probe 7001", "probe 9000"}));

  Typist again;
  SetupReader reader2(again.fds[0]);
  // The empty lines take the defaults for Node.js, Bun and startup. "yes" in full confirms this
  // time.
  again.type("production\n8.4\n\n\nnone\n\nyes\n");
  FakeSteps empty;
  auto yes = guideSetup(core::Context::background(), reader2, out.file, none, empty.snapshot, empty.operations());
  ASSERT_EQ(outcome(yes), "ok");
  EXPECT_EQ(yes->mode, "production");
  EXPECT_EQ(yes->php, "8.4");
  EXPECT_EQ(yes->node, "lts");
  EXPECT_EQ(yes->bun, "skip");
  EXPECT_EQ(yes->startup, "on");  // production on a fresh machine
  // Typing none gives a present, empty list, just as the option does.
  EXPECT_TRUE(yes->services && yes->services->empty());
}

// Typed answers are held to the same rules as options, and an invalid one ends the dialogue with
// its error instead of asking again. The earlier lines in each row only lead to the question under
// test.
TEST(SetupDialogue, TypedValuesFollowTheOptionRules) {
  struct Case {
    std::string typed;
    std::string want;
  };
  std::vector<Case> cases = {
      {"staging\n", "choose production or development"},
      {"development\nlatest\n", "invalid --php selection; use stable, a numeric version, or skip"},
      {"development\nskip\nstable\n", "invalid --node selection; use lts, a numeric version, or skip"},
      {"development\nskip\nskip\nskip\nredis:80\n", "service ports must be integers from 1024 to 65535"},
      {"development\nskip\nskip\nskip\nredis\nabc\n", "choose a port from 1024 to 65535"},
      {"development\nskip\nskip\nskip\nnone\noff\n",
       "--startup must be on or skip; setup never disables existing startup"},
  };
  for (const auto& c : cases) {
    FakeSteps fake;
    // Makes a plain "redis" ask for another port, so that "abc" in its row is read as a port
    // number.
    fake.busy = {6379};
    Typist in;
    SetupReader reader(in.fds[0]);
    Screen out;
    in.type(c.typed);
    EXPECT_EQ(outcome(guideSetup(core::Context::background(), reader, out.file, {}, fake.snapshot, fake.operations())),
              c.want)
        << c.typed;
  }
}

}  // namespace
}  // namespace vqx::cli

namespace vqx::cli {
namespace {

// Uses the real steps on a temporary directory. A missing control socket means a stopped daemon,
// while a socket that cannot be reached must be an error, so that setup does not take an unclear
// state for a stopped one.
TEST(SetupRealSteps, SnapshotTellsAStaleSocketFromAStoppedDaemon) {
  testing::TempDir dir;
  const std::string root = dir.sub("data");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  Screen progress;
  SetupOperations ops = setupRealOperations(root, progress.file);
  auto stopped = ops.snapshot();
  ASSERT_TRUE(stopped) << stopped.error().message;
  // An empty data directory is a valid start: the snapshot succeeds, with no daemon and no
  // services.
  EXPECT_FALSE(stopped->daemonRunning);
  EXPECT_TRUE(stopped->state.services.empty());

  // A socket file nobody listens on: not "not running", but its error.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Zeroing the structure supplies the terminator after the path, which is copied below without
  // one.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket = root + "/control.sock";
  // Strictly less, so that at least one zero byte remains after the path.
  ASSERT_LT(socket.size(), sizeof addr.sun_path);
  std::copy(socket.begin(), socket.end(), addr.sun_path);
  // bind creates the socket file, and closing the descriptor does not remove it. With no listener
  // behind it, a connection is refused, which is the stale state this test needs.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto stale = ops.snapshot();
  ASSERT_FALSE(stale);
  EXPECT_FALSE(stale.error().message.empty());

  // The port probe binds and lets go at once.
  EXPECT_EQ(outcome(ops.portAvailable(testing::freePort())), "ok");
}

}  // namespace
}  // namespace vqx::cli
